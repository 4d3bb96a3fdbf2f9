// An in-memory working folder behind the loader's native commands, with watches that tests
// fire by hand and gates that hold a listing back (to overlap loads).
import type { MediaRecord } from '../../../files/notation';
import type { ComposeNative, DubGroup, FolderEntry } from '../loader';

type Node = { dir: true } | { dir: false; record?: MediaRecord; text?: string };

export class FakeDisk implements ComposeNative {
  nodes = new Map<string, Node>();
  allowed: string[] = [];
  watches: Array<{ path: string; onEvent: (kind: string, path?: string, isDir?: boolean) => void; active: boolean }> = [];
  calls: string[] = [];
  #gates = new Map<string, Promise<void>>();

  dir(path: string): this {
    this.nodes.set(path, { dir: true });
    return this;
  }

  /** A media file that probes as `record` (or fails to probe without one). */
  file(path: string, record?: MediaRecord): this {
    this.nodes.set(path, { dir: false, record });
    return this;
  }

  text(path: string, text: string): this {
    this.nodes.set(path, { dir: false, text });
    return this;
  }

  remove(path: string): this {
    for (const p of [...this.nodes.keys()]) if (p === path || p.startsWith(path + '/')) this.nodes.delete(p);
    return this;
  }

  /** Holds the next folder listing of `path` until the answered function is called. */
  hold(path: string): () => void {
    let open!: () => void;
    this.#gates.set(path, new Promise<void>((r) => (open = r)));
    return open;
  }

  #children(path: string, dirs: boolean): string[] {
    const out: string[] = [];
    for (const [p, n] of this.nodes) {
      const parent = p.slice(0, p.lastIndexOf('/'));
      if (parent === path && n.dir === dirs) out.push(p);
    }
    return out;
  }

  async #gate(path: string) {
    const g = this.#gates.get(path);
    if (g) {
      this.#gates.delete(path);
      await g;
    }
  }

  async listDirectFiles(path: string) {
    this.calls.push('files ' + path);
    await this.#gate(path);
    return this.#children(path, false);
  }

  async listDirectFolders(path: string): Promise<FolderEntry[]> {
    this.calls.push('folders ' + path);
    await this.#gate(path);
    return this.#children(path, true).map((p) => ({ name: p.slice(p.lastIndexOf('/') + 1), path: p }));
  }

  async buildSharedDubMap(path: string): Promise<DubGroup[]> {
    const groups: DubGroup[] = [{ name: '_direct', files: this.#children(path, false) }];
    for (const d of this.#children(path, true)) {
      const files = this.#children(d, false);
      if (files.length) groups.push({ name: d.slice(d.lastIndexOf('/') + 1), files });
    }
    return groups;
  }

  async probeMedia(path: string): Promise<MediaRecord> {
    const n = this.nodes.get(path);
    if (!n || n.dir || !n.record) throw new Error('ffprobe execution failed: ' + path);
    return n.record;
  }

  async fileExists(path: string) {
    return this.nodes.has(path);
  }

  async readTextFile(path: string) {
    const n = this.nodes.get(path);
    if (!n || n.dir || n.text === undefined) throw new Error('failed to read file ' + path);
    return n.text;
  }

  async allowDir(path: string) {
    this.allowed.push(path);
  }

  async watch(path: string, onEvent: (kind: string, path?: string, isDir?: boolean) => void) {
    const w = { path, onEvent, active: true };
    this.watches.push(w);
    return () => {
      w.active = false;
    };
  }

  /** Delivers a file-system event about `path` (a folder when it is one here) to the active watches covering it. */
  event(path: string, kind = 'modify', isDir = this.nodes.get(path)?.dir === true) {
    for (const w of this.watches) if (w.active && (path === w.path || path.startsWith(w.path + '/'))) w.onEvent(kind, path, isDir);
  }

  get activeWatches(): string[] {
    return this.watches.filter((w) => w.active).map((w) => w.path);
  }
}
