// Types of the stand-in's shared pieces for the pages' tests.
export const DEFAULT_ACCOUNT_TOKEN: string;
export function accountToken(): string;
