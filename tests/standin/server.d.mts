// Types of the stand-in for the pages' tests that start it.
export function startStandin(port?: number): Promise<{ port: number; base: string; close(): Promise<unknown> }>;
