// Types of the subtitle-removal stand-in for the pages' tests.
import type { IncomingMessage, ServerResponse } from 'node:http';
export function subtitleService(
  base: () => string,
  options?: { token?: string; jobMs?: number; ffmpeg?: string }
): { handle(req: IncomingMessage, res: ServerResponse, url: URL): boolean };
