// Short notices: each shows for 3000 ms, newest first.
import { writable } from 'svelte/store';

export interface Toast {
  id: string;
  type: 'success' | 'error';
  message: string;
}

export const TOAST_MS = 3000;

export const toasts = writable<Toast[]>([]);

let counter = 0;
function newId(): string {
  return typeof globalThis.crypto?.randomUUID === 'function'
    ? globalThis.crypto.randomUUID()
    : `toast-${Date.now()}-${++counter}`;
}

function add(type: Toast['type'], message: string): void {
  const id = newId();
  toasts.update((list) => [{ id, type, message }, ...list]);
  setTimeout(() => toasts.update((list) => list.filter((t) => t.id !== id)), TOAST_MS);
}

export const toast = {
  success: (message: string) => add('success', message),
  error: (message: string) => add('error', message)
};
