// What the start-up needs of the native side, passed in so tests can fake it.
import { invoke, listen, type UnlistenFn } from '../native';

/** A delivery on a plug-in's event channel: {event: kind, data}. */
export interface ChannelMessage {
  event: string;
  data?: unknown;
}

export interface StartBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a named native event; resolves with the unsubscribe function. */
  listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn>;
}

export const realBridge: StartBridge = {
  invoke: (cmd, args) => invoke(cmd, args ?? {}),
  listen: (event, handler) => listen(event, (e) => handler(e.payload))
};

let counter = 0;
/** A fresh event-channel name for one plug-in call. */
export function channelName(prefix: string): string {
  const id =
    typeof globalThis.crypto?.randomUUID === 'function'
      ? globalThis.crypto.randomUUID()
      : `${Date.now()}-${++counter}-${Math.floor(Math.random() * 1e9)}`;
  return `${prefix}:${id}`;
}

export function asChannelMessage(payload: unknown): ChannelMessage | null {
  if (!payload || typeof payload !== 'object') return null;
  const m = payload as { event?: unknown; data?: unknown };
  return typeof m.event === 'string' ? { event: m.event, data: m.data } : null;
}
