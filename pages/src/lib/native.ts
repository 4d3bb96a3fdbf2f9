// The pages' only door to the native side of the desktop application.
//
// The application injects `window.__MORVANE__` into its own pages before any page script
// runs: `invoke(cmd, args)` answers a promise with the command's JSON value or rejects
// with its error text; `listen(event, handler)` / `unlisten(...)` subscribe to events that
// the native side emits; `assetBase` is the address prefix of the local-file asset
// server; `platform` is the operating system's name ("linux").
//
// Every page goes through this module, never through the global, so tests can hand in
// a fake native side with `setNativeSide`.

/** What the native side offers (window.__MORVANE__ or a test double). */
export interface NativeSide {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Subscribes; the handler gets {event, id, payload} for each delivery. Returns the id
   * for `unlisten` (a returned function is taken as the way to unsubscribe).
   */
  listen?(event: string, handler: (delivery: { event: string; id?: unknown; payload: unknown }) => void): unknown;
  unlisten?(id: unknown): void;
  assetBase?: string;
  platform?: string;
  [key: string]: unknown;
}

/** An event as handlers receive it. */
export interface NativeEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: NativeEvent<T>) => void;
export type UnlistenFn = () => void;

/** Thrown by `invoke` outside the desktop application (a plain browser, a test without a fake). */
export class NoNativeSideError extends Error {
  constructor(cmd: string) {
    super(`no native side for "${cmd}": the page is not running inside the application`);
    this.name = 'NoNativeSideError';
  }
}

let override: NativeSide | null = null;

/** Test seam: use `side` instead of window.__MORVANE__ (null goes back to the real one). */
export function setNativeSide(side: NativeSide | null): void {
  override = side;
}

function nativeSide(): NativeSide | undefined {
  if (override) return override;
  const w = (globalThis as { __MORVANE__?: NativeSide }).__MORVANE__;
  return w && typeof w.invoke === 'function' ? w : undefined;
}

/** True when the page runs inside the desktop application (or a test gave a fake). */
export function isNative(): boolean {
  return nativeSide() !== undefined;
}

/** The error text of a rejected call, as the native side gave it. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && 'message' in err) return String((err as { message: unknown }).message);
  return String(err);
}

/**
 * Calls a native command: the application's own by name ("probe_media") or a plug-in's as
 * "plugin:<plugin>|<command>" ("plugin:fs|exists"). `args` keys are camelCase.
 * Resolves with the command's JSON value; rejects with an Error whose message is the
 * native side's error text.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const side = nativeSide();
  if (!side) throw new NoNativeSideError(cmd);
  try {
    return (await side.invoke(cmd, args)) as T;
  } catch (err) {
    throw err instanceof Error ? err : new Error(errorText(err));
  }
}

/**
 * Subscribes to a native event ("download://progress", ...). Resolves with the function
 * that unsubscribes. Outside the application nothing is ever delivered.
 */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const side = nativeSide();
  if (!side || typeof side.listen !== 'function') return () => {};
  let active = true;
  const handle = side.listen(event, (delivery) => {
    if (active) handler({ event, payload: delivery?.payload as T });
  });
  return () => {
    if (!active) return;
    active = false;
    if (typeof handle === 'function') (handle as () => void)();
    else if (typeof side.unlisten === 'function') side.unlisten(handle);
  };
}

/** Unsubscribes a handler returned by `listen`. Calling it twice does nothing. */
export function unlisten(fn: UnlistenFn): void {
  fn();
}

/** Subscribes for one delivery only. */
export async function once<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let off: UnlistenFn | null = null;
  let done = false;
  off = await listen<T>(event, (e) => {
    if (done) return;
    done = true;
    off?.();
    handler(e);
  });
  if (done) off();
  return off;
}

/**
 * The address under which the web view loads a local file through the asset server
 * (for <video>, <audio>, <img> and fetch()). The file must lie in the asset scope
 * (see the `allow_asset_scope` command); outside the application the path is returned
 * unchanged.
 */
export function convertFileSrc(path: string): string {
  const base = nativeSide()?.assetBase;
  if (typeof base !== 'string' || base === '') return path;
  return (base.endsWith('/') ? base : base + '/') + encodeURIComponent(path);
}

/** The operating system's name: "linux", "macos", "windows", or "" outside the application. */
export function platform(): string {
  const p = nativeSide()?.platform;
  return typeof p === 'string' ? p : '';
}

/**
 * A value the native side hands the pages at start-up besides the fixed ones (for
 * example settings of the application); undefined outside the application or when the
 * native side does not offer it.
 */
export function bridgeProperty<T = unknown>(name: string): T | undefined {
  const side = nativeSide();
  if (!side || name === 'invoke' || name === 'listen' || name === 'unlisten') return undefined;
  return side[name] as T | undefined;
}
