// Files in memory behind the automation's and the task tables' file commands.
import type { TextFiles } from '../../../files/textFiles';
import type { ResolveFiles } from '../resolve';

export class MemoryFiles implements ResolveFiles, TextFiles {
  files = new Map<string, string>();
  dirs = new Set<string>(['/exports', '/run']);
  copies: Array<[string, string]> = [];
  resource = '/app/utils.lua';
  constructor() {
    this.files.set(this.resource, '-- utils');
  }
  async readTextFile(p: string) {
    const text = this.files.get(p);
    if (text === undefined) throw new Error('failed to read file ' + p);
    return text;
  }
  async exists(p: string) {
    return this.files.has(p) || this.dirs.has(p);
  }
  async mkdir(p: string) {
    this.dirs.add(p);
  }
  async writeTextFile(p: string, text: string) {
    this.files.set(p, text);
  }
  async copyFile(from: string, to: string) {
    this.copies.push([from, to]);
    this.files.set(to, this.files.get(from)!);
  }
  async resourcePath(name: string) {
    return '/app/' + name;
  }
  scripts() {
    return [...this.files.keys()].filter((p) => p.startsWith('/run/') && p.endsWith('.lua') && !p.endsWith('utils.lua'));
  }
}
