// See https://svelte.dev/docs/kit/types#app.d.ts
import type { NativeSide } from '$lib/native';

declare global {
	interface Window {
		__MORVANE__?: NativeSide;
	}
	namespace App {}
}

export {};
