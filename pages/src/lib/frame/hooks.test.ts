import { describe, expect, it } from 'vitest';
import { pagePath, routePath } from '../../hooks';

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

describe('the path a route is matched with', () => {
  it.each([
    // a first segment naming a language of the catalogue is dropped
    ['/zh', '/'],
    ['/en', '/'],
    ['/zh/', '/'],
    ['/en/clone-browsers', '/clone-browsers'],
    ['/en/remove/silence', '/remove/silence'],
    ['/zh/index.html', '/'],
    ['/en/clone-browsers.html', '/clone-browsers'],
    // only a whole first segment, only those two, only once
    ['/zhx', undefined],
    ['/english/clone-browsers', undefined],
    ['/ZH', undefined],
    ['/foo/clone-browsers', undefined],
    ['/remove/zh', undefined],
    ['/en/zh', '/zh'],
    // built file names as before
    ['/index.html', '/'],
    ['/clone-browsers.html', '/clone-browsers'],
    ['/', undefined]
  ])('%s → %s', (path, route) => {
    expect(routePath(path)).toBe(route);
  });
});
