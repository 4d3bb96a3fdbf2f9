// The text-file commands the page files (task tables, notations) are read and written through.
import { invoke } from '../native';

export interface TextFiles {
  readTextFile(path: string): Promise<string>;
  /** Creates missing parent folders and writes the text, replacing a file at `path`. */
  writeTextFile(path: string, text: string): Promise<void>;
  exists(path: string): Promise<boolean>;
}

export const nativeTextFiles: TextFiles = {
  readTextFile: (path) => invoke<string>('plugin:fs|read_text_file', { path }),
  writeTextFile: async (path, text) => {
    await invoke('write_text_file', { path, text });
  },
  exists: async (path) => (await invoke<boolean>('file_exists', { path })) === true
};

export interface FileIo {
  files?: TextFiles;
  /** The cipher's pass phrase (the configured one by default). */
  passPhrase?: string;
}
