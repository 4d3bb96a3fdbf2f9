import { describe, expect, it } from 'vitest';
import { isBlockedKey } from './blockers';
import { matchServiceLine, NO_GPU_MESSAGE, parseGpuModels, REFUSED_CACHE_MESSAGE, WEAK_GPU_MESSAGE } from './lines';

describe('media service output lines', () => {
  it.each([
    ['Running on [::]:54321', [{ kind: 'running', origin: 'ws://localhost:54321' }]],
    ['Running on 0.0.0.0:4100', [{ kind: 'running', origin: 'ws://localhost:4100' }]],
    ['Running on 127.0.0.1:4100', [{ kind: 'running', origin: 'ws://localhost:4100' }]],
    ['Running on [::1]:65535', [{ kind: 'running', origin: 'ws://localhost:65535' }]],
    ['Running on :4100', [{ kind: 'running', origin: 'ws://localhost:4100' }]],
    // Only a whole line of the service's own shape names the address.
    ['2026/01/02 10:00:00 Running on [::]:7 (ready)', []],
    ['Running on [::]:7 ', []],
    [' Running on [::]:7', []],
    ['Running on [::]:65536', []],
    ['Running on [::]:0', []],
    ['Running on [::]:04100', []],
    ['Running on 10.0.0.5:4100', []],
    ['Running on evil.example:4100', []],
    ['Running on [::]:4444\nUsing cache /', []],
    // A second start without an address file prints no address: not a start.
    ['Running on ', []],
    ['Running on [::]:', []],
    // The run's secret: a whole line of lower-case hex digits (128 to 512 bits).
    ['Secret ' + 'a1'.repeat(32), [{ kind: 'secret', secret: 'a1'.repeat(32) }]],
    ['Secret ' + '0f'.repeat(16), [{ kind: 'secret', secret: '0f'.repeat(16) }]],
    ['Secret ' + 'a'.repeat(31), []],
    ['Secret ' + 'a'.repeat(129), []],
    ['Secret ' + 'A1'.repeat(32), []],
    ['Secret ' + 'a1'.repeat(32) + ' ', []],
    [' Secret ' + 'a1'.repeat(32), []],
    ['Secret ' + 'a1'.repeat(16) + 'Running on [::]:7', []],
    ['Secret ', []],
    ['Using cache /tmp/mrv123', [{ kind: 'cache', path: '/tmp/mrv123' }]],
    ['Using cache /home/李 明/tmp/mrv9', [{ kind: 'cache', path: '/home/李 明/tmp/mrv9' }]],
    ['Using cache /var/tmp/mrv1', [{ kind: 'cache', path: '/var/tmp/mrv1' }]],
    ['Using cache /run/user/1000/mrv1', [{ kind: 'cache', path: '/run/user/1000/mrv1' }]],
    // Anything else in a cache line is refused and said so, never admitted.
    ...[
      '/',
      '/tmp',
      '/mrv1',
      '/etc/mrv1',
      '/usr/share/mrv1',
      '/var/mrv1',
      '/run/mrv1',
      '/proc/self/mrv1',
      '/tmp/../etc/mrv1',
      '/tmp/./mrv1',
      '/tmp//mrv1',
      '/tmp/mrv1/',
      '/tmp/mrvx',
      '/tmp/a b/Running on [::]:1',
      'tmp/mrv1'
    ].map((path) => [
      'Using cache ' + path,
      path.startsWith('/') ? [{ kind: 'failure', message: REFUSED_CACHE_MESSAGE + path }] : []
    ]),
    ['x Using cache /tmp/mrv1', []],
    ['Using cache ', []],
    ['Failed to get GPU: none', [{ kind: 'failure', message: NO_GPU_MESSAGE }]],
    ['Failed to get GPU', []],
    ['warning: nv driver too low (470)', [{ kind: 'driverTooLow' }]],
    ['nv hardware incompetent', [{ kind: 'failure', message: WEAK_GPU_MESSAGE }]],
    ['GPU Models: ["NVIDIA GeForce RTX 3060","Intel UHD"]', [{ kind: 'gpuModels', json: '["NVIDIA GeForce RTX 3060","Intel UHD"]' }]],
    ['GPU Models: ', []],
    ['初始化缓存', []],
    ['', []]
  ] as [string, unknown[]][])('%j', (line, actions) => {
    expect(matchServiceLine(line)).toEqual(actions);
  });

  it('reads the adapter list and refuses anything else', () => {
    expect(parseGpuModels('["A","B"]')).toEqual(['A', 'B']);
    expect(parseGpuModels('[]')).toEqual([]);
    for (const bad of ['not json', '{"a":1}', '[1,2]', 'null']) expect(() => parseGpuModels(bad)).toThrow();
  });
});

describe('input blockers', () => {
  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey', boolean>> = {}, keyCode = 0) => ({
    key: k,
    keyCode,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    ...mods
  });
  it.each([
    [key('r', { ctrlKey: true }), true],
    [key('R', { metaKey: true }), true],
    [key('к', { ctrlKey: true }, 82), true], // another keyboard layout: the key code counts
    [key('p', { ctrlKey: true }), true],
    [key('F5'), true],
    [key('ArrowLeft', { altKey: true }), true],
    [key('ArrowRight', { metaKey: true }), true],
    [key('r'), false],
    [key('ArrowLeft'), false],
    [key('c', { ctrlKey: true }), false],
    [key('Escape'), false]
  ])('%j blocked: %s', (e, blocked) => {
    expect(isBlockedKey(e)).toBe(blocked);
  });
});
