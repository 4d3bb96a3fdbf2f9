// The text-file commands the page files (task tables, notations) are read and written through.
import { invoke } from '../native';

export interface TextFiles {
  readTextFile(path: string): Promise<string>;
  /** Creates missing parent folders and writes the text, replacing a file at `path`. */
  writeTextFile(path: string, text: string): Promise<void>;
  exists(path: string): Promise<boolean>;
  /** The file's size in bytes (read before a file whose size is bounded). */
  fileSize?(path: string): Promise<number>;
}

export const nativeTextFiles: TextFiles = {
  readTextFile: (path) => invoke<string>('plugin:fs|read_text_file', { path }),
  writeTextFile: async (path, text) => {
    await invoke('write_text_file', { path, text });
  },
  exists: async (path) => (await invoke<boolean>('file_exists', { path })) === true,
  fileSize: async (path) => {
    const info = await invoke<{ size?: unknown }>('plugin:fs|stat', { path });
    const size = Number(info?.size);
    if (!Number.isFinite(size)) throw new Error(`no size for ${path}`);
    return size;
  }
};

export interface FileIo {
  files?: TextFiles;
  /** The cipher's pass phrase (the configured one by default). */
  passPhrase?: string;
  /** The largest file read (task tables: `TASK_TABLE_MAX_BYTES`). */
  maxBytes?: number;
}
