// Modal questions and notices: each call adds an entry to `stack`, which the root
// layout's <AlertStack> draws, and answers true (confirmed) or false once the user
// answers it.
import { writable } from 'svelte/store';

export type AlertType = 'error' | 'confirm' | 'success';

export interface AlertOptions {
  title?: string;
  content?: string;
  confirmText?: string;
  cancelText?: string;
}

export interface AlertEntry extends AlertOptions {
  id: string;
  type: AlertType;
  answer: (value: boolean) => void;
}

/** The open alert dialogs, oldest first. */
export const stack = writable<AlertEntry[]>([]);

let counter = 0;
function newId(): string {
  return typeof globalThis.crypto?.randomUUID === 'function'
    ? globalThis.crypto.randomUUID()
    : `alert-${Date.now()}-${++counter}`;
}

const DEFAULTS: Record<AlertType, AlertOptions> = {
  error: { title: '发生错误', cancelText: '关闭' },
  confirm: { cancelText: '关闭', confirmText: '确定' },
  success: { cancelText: '关闭' }
};

function show(type: AlertType, options: AlertOptions = {}): Promise<boolean> {
  return new Promise<boolean>((resolve) => {
    const id = newId();
    const given = Object.fromEntries(Object.entries(options).filter(([, v]) => v !== undefined));
    const entry: AlertEntry = {
      ...DEFAULTS[type],
      ...given,
      type,
      id,
      answer: (value) => {
        stack.update((list) => list.filter((e) => e.id !== id));
        resolve(value);
      }
    };
    stack.update((list) => [...list, entry]);
  });
}

export const alerts = {
  error: (options?: AlertOptions) => show('error', options),
  confirm: (options?: AlertOptions) => show('confirm', options),
  success: (options?: AlertOptions) => show('success', options)
};
