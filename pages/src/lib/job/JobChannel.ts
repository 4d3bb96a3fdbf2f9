// One job of the media service: one WebSocket to the service's origin + the job's route,
// offering the service's secret as its subprotocol ("vellmark.<secret>"), one JSON
// request, then JSON events {event, payload} until "success" or "error".
import { get } from 'svelte/store';
import { Emitter } from '../emitter';
import { secretProtocols } from '../startup/lines';
import { wsOrigin, wsSecret } from '../startup/stores';

export type JobEventKind = 'progress' | 'success' | 'error';

/** A message of the service as the listeners get it. */
export interface JobMessage<P = unknown> {
  event: string;
  payload?: P;
}

export type JobEvents = { [K in JobEventKind]: JobMessage } & Record<string, JobMessage>;

/** What the channel needs of a WebSocket (the browser's WebSocket has it). */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: Event) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
  onerror: ((ev: Event) => unknown) | null;
  onclose: ((ev: CloseEvent) => unknown) | null;
}

/** Makes a socket to `url` offering the subprotocols `protocols`. */
export type SocketFactory = (url: string, protocols: string[]) => SocketLike;

const defaultFactory: SocketFactory = (url, protocols) => new WebSocket(url, protocols) as unknown as SocketLike;

export const CONNECTION_ERROR = '与媒体服务的连接出错';
export const CONNECTION_LOST = '与媒体服务的连接意外中断';

export function connectFailureText(route: string): string {
  return `无法连接媒体服务（${route}）`;
}

export class JobChannel extends Emitter<JobEvents> {
  /** The open socket once `connect` succeeded. */
  socket: SocketLike | null = null;
  /** The media service's origin when the channel was made. */
  readonly origin: string;
  /** The media service's secret when the channel was made. */
  readonly #secret: string;
  #factory: SocketFactory;
  #finished = false;
  #closing = false;

  constructor(options: { origin?: string; secret?: string; createSocket?: SocketFactory } = {}) {
    super();
    this.origin = options.origin ?? get(wsOrigin);
    this.#secret = options.secret ?? get(wsSecret);
    this.#factory = options.createSocket ?? defaultFactory;
  }

  /** Opens the socket to origin + route; resolves with true once it is open. */
  connect(route: string): Promise<true> {
    return new Promise<true>((resolve, reject) => {
      let opened = false;
      let socket: SocketLike;
      try {
        socket = this.#factory(this.origin + route, secretProtocols(this.#secret));
      } catch (err) {
        reject(new Error(connectFailureText(route) + '：' + (err instanceof Error ? err.message : String(err))));
        return;
      }
      const failBeforeOpen = () => {
        if (opened) return;
        opened = true; // settled
        socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
        try {
          socket.close();
        } catch {
          /* already closed */
        }
        reject(new Error(connectFailureText(route)));
      };
      socket.onopen = () => {
        if (opened) return;
        opened = true;
        this.socket = socket;
        resolve(true);
      };
      socket.onerror = () => {
        if (!opened) return failBeforeOpen();
        this.#fail(CONNECTION_ERROR);
      };
      socket.onclose = () => {
        if (!opened) return failBeforeOpen();
        // The service closes after its final event; a close before it is a lost job.
        if (!this.#finished && !this.#closing) this.#fail(CONNECTION_LOST);
      };
      socket.onmessage = (ev: MessageEvent) => this.#receive(ev.data);
    });
  }

  /** Sends the request as one JSON text frame. */
  request(message: unknown): void {
    if (!this.socket) throw new Error('the job channel is not connected');
    this.socket.send(JSON.stringify(message));
  }

  /** Closes the socket; no event follows. */
  disconnect(): void {
    this.#closing = true;
    const s = this.socket;
    if (s) {
      try {
        s.close();
      } catch {
        /* already closed */
      }
    }
  }

  #receive(data: unknown): void {
    if (this.#closing) return;
    let message: unknown;
    const text = typeof data === 'string' ? data : '';
    try {
      message = JSON.parse(text);
    } catch {
      // The service's bare text frames are failures it could not put as JSON.
      this.#fail(text || CONNECTION_ERROR);
      return;
    }
    if (!message || typeof message !== 'object' || typeof (message as JobMessage).event !== 'string') {
      this.#fail(text);
      return;
    }
    const m = message as JobMessage;
    if (m.event === 'success' || m.event === 'error') this.#finished = true;
    this.emit(m.event, m);
  }

  // An "error" event with a plain message, so the user is told.
  #fail(message: string): void {
    if (this.#finished || this.#closing) return;
    this.#finished = true;
    this.emit('error', { event: 'error', payload: { message } });
  }
}
