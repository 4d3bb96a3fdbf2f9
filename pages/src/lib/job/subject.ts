// The file a job is about. A delivery names its source file in no field of its failures
// (the media service's "input not found", "no space", "out of memory" and plain messages
// carry no path): the batch sets the step's file while it starts the step's job, the job
// keeps it from its start, and its failure dialog names that file.
let current = '';

/** The file of the job being started now ("" when none was set). */
export function jobSubject(): string {
  return current;
}

/** Starts `start` (synchronously) with `path` as the file its jobs are about. */
export function withJobSubject<T>(path: string, start: () => T): T {
  const before = current;
  current = path;
  try {
    return start();
  } finally {
    current = before;
  }
}
