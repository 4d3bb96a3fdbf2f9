import { describe, expect, it } from 'vitest';
import { pagePath } from '../../hooks';

describe('built file names as routes', () => {
  it.each([
    ['/index.html', '/'],
    ['/clone-browsers.html', '/clone-browsers'],
    ['/remove/silence.html', '/remove/silence'],
    ['/compose/strict/index.html', '/compose/strict'],
    ['/', undefined],
    ['/clone-browsers', undefined]
  ])('%s → %s', (path, route) => {
    expect(pagePath(path)).toBe(route);
  });
});
