// Facts about the running application, read once when the pages load.
import { get, writable } from 'svelte/store';
import { errorText, invoke, isNative } from '../native';

/** "web" outside the application; inside it the operating system's name ("linux", ...). */
export const platform = writable('web');
/** True once the application's name shows a preview ("Nightly") build. */
export const isNightly = writable(false);
/** The application's version as the framework reports it; empty until read. */
export const appVersion = writable('');

let loading: Promise<void> | null = null;

/** Reads the platform, name and version (once; later calls share the first). */
export function loadAppInfo(): Promise<void> {
  if (!isNative()) return Promise.resolve();
  loading ??= (async () => {
    const [os, name, version] = await Promise.allSettled([
      invoke<string>('plugin:os|platform'),
      invoke<string>('plugin:app|name'),
      invoke<string>('plugin:app|version')
    ]);
    if (os.status === 'fulfilled' && typeof os.value === 'string' && os.value) platform.set(os.value);
    if (name.status === 'fulfilled' && typeof name.value === 'string') isNightly.set(name.value.includes('Nightly'));
    if (version.status === 'fulfilled' && typeof version.value === 'string') appVersion.set(version.value);
    for (const r of [os, name, version])
      if (r.status === 'rejected') console.error('application facts:', errorText(r.reason));
  })();
  return loading;
}

export function currentPlatform(): string {
  return get(platform);
}

loadAppInfo();
