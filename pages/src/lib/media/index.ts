// The media service as the tool pages see it: records, requests, routes and clients.
export * from './types';
export * from './requests';
export * from './client';
