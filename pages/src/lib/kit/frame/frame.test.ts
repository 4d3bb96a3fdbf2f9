import { describe, expect, it } from 'vitest';
import type { ExportResult, Progress } from '../../buses';
import type { Media } from '../../media/types';
import { get } from 'svelte/store';
import { CLOSE_REQUESTED, listenCloseRequests, runWindowOp } from '../../frame/window';
import { setNativeSide } from '../../native';
import { stack } from '../../ui/alerts';
import { BATCH_RUNNING_TEXT, batchProgress, batchRunning, runBatch, type BatchPorts, type BatchStep } from './batch';
import { heldNames, numberedPath, pictureStem, splitName, videoOutputKey } from './outputNames';
import { DRAG_DROP, DRAG_ENTER, dropAreaAt, dropPosition, listenDrops } from './drop';
import { SerialQueue } from './queue';
import { ToolPageStore } from './toolStore.svelte';
import type { ToolPagePorts } from './ports';

const flush = async (n = 10) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};

function fakeBatchPorts(over: Partial<BatchPorts> = {}) {
  const log: string[] = [];
  const updates: Progress[] = [];
  const published: Array<[string, ExportResult]> = [];
  const made: string[] = [];
  const ports: BatchPorts = {
    exportFolder: () => '/exports',
    outputMode: () => 'flat',
    checkExportFolder: async () => true,
    makeFolder: async (path: string) => void made.push(path),
    progress: {
      open: () => log.push('open'),
      update: (p) => updates.push(p),
      close: () => log.push('close')
    },
    publish: (e, r) => published.push([e, r]),
    ...over
  };
  return { ports, log, updates, published, made };
}

function step(dir: string, ok: boolean, calls: string[], subject?: string): BatchStep {
  return {
    sourceDir: dir,
    subject,
    deliver: async (out, onProgress) => {
      calls.push(out);
      onProgress({ name: dir, count: 1, totalCount: 1, progress: 0.5, totalProgress: 0.5 });
      return { ok, payload: ok ? { outputPath: out } : { name: 'FileCorruptionError' } };
    }
  };
}

describe('batch delivery', () => {
  it('maps each job progress onto the batch', () => {
    expect(batchProgress({ name: 'a.mp4', progress: 0.5, count: 1, totalCount: 1, totalProgress: 0.5 }, 1, 4)).toEqual({
      name: 'a.mp4', progress: 0.5, count: 2, totalCount: 4, totalProgress: 0.375
    });
    expect(batchProgress(null, 0, 2)).toEqual({ name: '', progress: 0, count: 1, totalCount: 2, totalProgress: 0 });
  });

  it('delivers in list order into the output folders of the mode and publishes the export folder', async () => {
    for (const [mode, expected] of [
      ['flat', ['/exports', '/exports', '/exports']],
      ['hierarchy', ['/exports/a', '/exports/b/c', '/exports']],
      ['beside_asset', ['/m/a', '/m/b/c', '/m']]
    ] as const) {
      const { ports, published, updates, log, made } = fakeBatchPorts({ outputMode: () => mode });
      const calls: string[] = [];
      const summary = await runBatch(
        { sourceDirs: ['/m/a', '/m/b/c', '/m'], steps: () => ['/m/a', '/m/b/c', '/m'].map((d) => step(d, true, calls)), resultEvent: 'Media' },
        ports
      );
      expect(calls).toEqual(expected);
      // Folders below the export folder are made before their delivery.
      expect(made).toEqual(mode === 'hierarchy' ? ['/exports/a', '/exports/b/c'] : []);
      expect(summary).toEqual({ started: true, total: 3, failed: 0, failures: [], published: true });
      expect(published).toEqual([['Media', { outputPath: '/exports', text: '' }]]);
      expect(updates.map((u) => [u.count, u.totalCount, u.totalProgress])).toEqual([[1, 3, 0.5 / 3], [2, 3, 1.5 / 3], [3, 3, 2.5 / 3]]);
      expect(log).toEqual(['open', 'close']);
    }
  });

  it('goes on after a failed file and says how many failed, which and why', async () => {
    const { ports, published } = fakeBatchPorts();
    const calls: string[] = [];
    const summary = await runBatch(
      {
        sourceDirs: ['/a'],
        steps: () => [step('/a', true, calls, '/a/片头.mp4'), step('/b', false, calls, '/b/采访 二.mts'), step('/c', true, calls, '/c/x.mov')],
        resultEvent: 'Clips'
      },
      ports
    );
    expect(calls).toHaveLength(3);
    expect(summary.failed).toBe(1);
    expect(summary.failures).toEqual([{ name: '采访 二.mts', reason: '素材文件已损坏' }]);
    expect(published).toEqual([['Clips', { outputPath: '/exports', text: '共 3 个文件，其中 1 个导出失败。\n采访 二.mts：素材文件已损坏' }]]);
  });

  it.each([
    [{ message: 'cut failed: start time is 1.000000, duration is 2.000000. boom' }, 'cut failed: start time is 1.000000, duration is 2.000000. boom'],
    [{ name: 'NoSpaceError', path: '/o' }, '导出文件夹或暂存盘已满'],
    [{ name: 'SomeNewError' }, 'SomeNewError'],
    [undefined, '原因不明']
  ])('a failed job\'s reason: %j', async (payload, reason) => {
    const { ports, published } = fakeBatchPorts();
    const failing: BatchStep = { sourceDir: '/b', subject: '/b/b.mp4', deliver: async () => ({ ok: false, payload }) };
    await runBatch({ sourceDirs: ['/a'], steps: () => [step('/a', true, [], '/a/a.mp4'), failing], resultEvent: 'Media' }, ports);
    expect(published[0][1].text).toBe(`共 2 个文件，其中 1 个导出失败。\nb.mp4：${reason}`);
  });

  it('opens no success dialog when every file failed', async () => {
    const { ports, published, log } = fakeBatchPorts();
    const summary = await runBatch({ sourceDirs: [], steps: () => [step('/a', false, []), step('/b', false, [])], resultEvent: 'Media' }, ports);
    expect(summary).toEqual({
      started: true,
      total: 2,
      failed: 2,
      failures: [
        { name: '第 1 个文件', reason: '素材文件已损坏' },
        { name: '第 2 个文件', reason: '素材文件已损坏' }
      ],
      published: false
    });
    expect(published).toEqual([]);
    expect(log.at(-1)).toBe('close');
  });

  it('delivers nothing when the export folder check fails', async () => {
    const { ports, published, log } = fakeBatchPorts({ checkExportFolder: async () => false });
    let made = false;
    const summary = await runBatch({ sourceDirs: ['/a'], steps: () => ((made = true), []), resultEvent: 'Media' }, ports);
    expect(summary.started).toBe(false);
    expect(made).toBe(false);
    expect(published).toEqual([]);
    expect(log).toEqual(['open', 'close']);
  });

  it('stops at the first failure when asked, and ends when a job cannot start', async () => {
    const { ports, published } = fakeBatchPorts();
    const calls: string[] = [];
    const s = await runBatch({ sourceDirs: [], steps: () => [step('/a', false, calls), step('/b', true, calls)], resultEvent: 'Media', stopOnError: true }, ports);
    expect([calls.length, s.published, published.length]).toEqual([1, false, 0]);

    const unreachable: BatchStep = { sourceDir: '/a', deliver: () => Promise.reject(new Error('无法连接媒体服务（/x）')) };
    const f = fakeBatchPorts();
    await expect(runBatch({ sourceDirs: [], steps: () => [unreachable, step('/b', true, calls)], resultEvent: 'Media' }, f.ports)).rejects.toThrow('无法连接媒体服务');
    expect(f.log).toEqual(['open', 'close']);
  });
});

describe('one batch at a time', () => {
  it('a second batch started while one runs delivers nothing; after the first ends one can start', async () => {
    let release!: () => void;
    const slow: BatchStep = {
      sourceDir: '/a',
      deliver: () => new Promise((r) => (release = () => r({ ok: true, payload: { outputPath: '/exports/a.mp4' } })))
    };
    const first = fakeBatchPorts();
    const running = runBatch({ sourceDirs: ['/a'], steps: () => [slow], resultEvent: 'Media' }, first.ports);
    await flush();
    expect(batchRunning()).toBe(true);
    const second = fakeBatchPorts();
    const calls: string[] = [];
    const refused = await runBatch({ sourceDirs: ['/a'], steps: () => [step('/a', true, calls)], resultEvent: 'Media' }, second.ports);
    expect(refused.started).toBe(false);
    expect([calls, second.log, second.published]).toEqual([[], [], []]);
    // The window's close button refuses meanwhile.
    runWindowOp('close');
    expect(get(stack).map((a) => a.title)).toEqual([BATCH_RUNNING_TEXT]);
    stack.set([]);
    release();
    expect((await running).published).toBe(true);
    expect(batchRunning()).toBe(false);
    expect((await runBatch({ sourceDirs: ['/a'], steps: () => [step('/a', true, calls)], resultEvent: 'Media' }, second.ports)).started).toBe(true);
  });

  it('a close request of the window manager is refused while a batch runs and closes the window otherwise', async () => {
    const handlers = new Map<unknown, (d: { event: string; payload: unknown }) => void>();
    const calls: string[] = [];
    setNativeSide({
      invoke: async (cmd) => void calls.push(cmd),
      listen: (event, handler) => {
        const id = handlers.size + 1;
        if (event === CLOSE_REQUESTED) handlers.set(id, handler);
        return id;
      },
      unlisten: (id) => void handlers.delete(id)
    });
    try {
      const off = await listenCloseRequests();
      expect(handlers.size).toBe(1);
      const request = () => handlers.forEach((h) => h({ event: CLOSE_REQUESTED, payload: null }));

      let release!: () => void;
      const slow: BatchStep = {
        sourceDir: '/a',
        deliver: () => new Promise((r) => (release = () => r({ ok: true, payload: { outputPath: '/exports/a.mp4' } })))
      };
      const running = runBatch({ sourceDirs: ['/a'], steps: () => [slow], resultEvent: 'Media' }, fakeBatchPorts().ports);
      await flush();
      request();
      await flush();
      expect(get(stack).map((a) => a.title)).toEqual([BATCH_RUNNING_TEXT]);
      expect(calls).toEqual([]);
      stack.set([]);
      release();
      await running;

      request();
      await flush();
      expect(calls).toEqual(['plugin:window|close']);
      expect(get(stack)).toEqual([]);
      off();
      expect(handlers.size).toBe(0);
    } finally {
      setNativeSide(null);
    }
  });

  it('a batch that fails to start a job lets the next one run', async () => {
    const f = fakeBatchPorts();
    const broken: BatchStep = { sourceDir: '/a', deliver: () => Promise.reject(new Error('x')) };
    await expect(runBatch({ sourceDirs: [], steps: () => [broken], resultEvent: 'Media' }, f.ports)).rejects.toThrow('x');
    expect(batchRunning()).toBe(false);
  });
});

describe('result names within a batch', () => {
  it.each([
    [['a', 'b', 'a', 'a'], [true, false, true, false]],
    [['a', null, 'a'], [true, false, false]],
    [[null, null], [false, false]],
    [[], []]
  ])('keys %j: held %j', (keys, held) => {
    expect(heldNames(keys)).toEqual(held);
  });

  it.each([
    ['/o/mrv_bg_png+v.mp4', { dir: '/o/', stem: 'mrv_bg_png+v', ext: '.mp4' }],
    ['/o/片段 1.tar.mov', { dir: '/o/', stem: '片段 1.tar', ext: '.mov' }],
    ['/o/.hidden', { dir: '/o/', stem: '.hidden', ext: '' }],
    ['noext', { dir: '', stem: 'noext', ext: '' }]
  ])('splits %s', (path, parts) => {
    expect(splitName(path)).toEqual(parts);
  });

  it('numbers past the names that are taken', async () => {
    const taken = new Set(['/o/a (1).mp4', '/o/a (2).mp4']);
    expect(await numberedPath('/o/a.mp4', async (p) => taken.has(p))).toBe('/o/a (3).mp4');
  });

  it.each([
    ['v', '.MOV', 'v.mov'],
    ['v', '.webm', 'v.webm'],
    ['v', '.avi', 'v.mp4'],
    ['a/b', '.mp4', 'ab.mp4']
  ])('the service names %s%s as %s', (stem, ext, key) => {
    expect(videoOutputKey(stem, ext)).toBe(key);
  });

  it('pictures are named with their dots as underscores', () => {
    expect(pictureStem('/a/bg.png')).toBe('bg_png');
    expect(pictureStem('/b/my.bg.jpeg')).toBe('my_bg_jpeg');
  });

  /** A folder of files: a delivery writes its key's name over whatever is there. */
  function disk() {
    const files = new Map<string, string>();
    const steps = (items: Array<[string, string, string]>): BatchStep[] =>
      items.map(([sourceDir, key, content]) => ({
        sourceDir,
        outputKey: key,
        deliver: async (out) => {
          const path = `${out}/mrv_${key}`;
          files.set(path, content);
          return { ok: true, payload: { outputPath: path } };
        }
      }));
    const ports = {
      copyFile: async (from: string, to: string) => void files.set(to, files.get(from)!),
      exists: async (p: string) => files.has(p)
    };
    return { files, steps, ports };
  }

  it('two results of one name in one flat folder are both kept, the later under the plain name', async () => {
    const d = disk();
    d.files.set('/exports/mrv_bg_png+v (1).mp4', 'from an earlier export');
    const f = fakeBatchPorts(d.ports);
    const summary = await runBatch(
      {
        sourceDirs: ['/m/a', '/m/b'],
        steps: () =>
          d.steps([
            ['/m/a', 'bg_png+v.mp4', 'a/bg.png'],
            ['/m/b', 'bg_png+v.mp4', 'b/bg.png'],
            ['/m/a', 'bg_png+w.mp4', 'a/bg.png + w'],
            ['/m/b', 'bg_png+v.mp4', 'b/bg.png again']
          ]),
        resultEvent: 'Media'
      },
      f.ports
    );
    expect(Object.fromEntries(d.files)).toEqual({
      '/exports/mrv_bg_png+v (1).mp4': 'from an earlier export',
      '/exports/mrv_bg_png+v (2).mp4': 'a/bg.png',
      '/exports/mrv_bg_png+v (3).mp4': 'b/bg.png',
      '/exports/mrv_bg_png+w.mp4': 'a/bg.png + w',
      '/exports/mrv_bg_png+v.mp4': 'b/bg.png again'
    });
    expect(summary).toEqual({ started: true, total: 4, failed: 0, failures: [], published: true });
    expect(f.published[0][1].text).toBe('');
  });

  it('in separate folders the same name is no clash', async () => {
    const d = disk();
    const f = fakeBatchPorts({ ...d.ports, outputMode: () => 'beside_asset' });
    await runBatch({ sourceDirs: ['/m/a', '/m/b'], steps: () => d.steps([['/m/a', 'v.mp4', 'a'], ['/m/b', 'v.mp4', 'b']]), resultEvent: 'Media' }, f.ports);
    expect(Object.fromEntries(d.files)).toEqual({ '/m/a/mrv_v.mp4': 'a', '/m/b/mrv_v.mp4': 'b' });
  });

  it('a result written over all the same is not counted as delivered', async () => {
    const d = disk();
    const f = fakeBatchPorts(d.ports);
    // The keys differ, the service's names do not: the page could not tell ahead.
    const steps = d.steps([['/m/a', 'v.mp4', 'a'], ['/m/b', 'v.mp4', 'b']]);
    steps[1].outputKey = 'other';
    const summary = await runBatch({ sourceDirs: ['/m/a', '/m/b'], steps: () => steps, resultEvent: 'Media' }, f.ports);
    expect(d.files.size).toBe(1);
    expect(summary.failed).toBe(1);
    expect(f.published[0][1].text).toBe('共 2 个文件，其中 1 个导出失败。\n第 1 个文件：导出的 mrv_v.mp4 被 第 2 个文件 的导出结果覆盖');
  });
});

describe('SerialQueue', () => {
  it('runs a job handed in while another runs after it', async () => {
    const q = new SerialQueue();
    const order: string[] = [];
    let release!: () => void;
    const first = q.run(async () => {
      order.push('first start');
      await new Promise<void>((r) => (release = r));
      order.push('first end');
    });
    const second = q.run(async () => order.push('second'));
    await flush();
    expect(order).toEqual(['first start']);
    expect(q.pending).toBe(2);
    release();
    await Promise.all([first, second]);
    expect(order).toEqual(['first start', 'first end', 'second']);
    expect(q.pending).toBe(0);
  });

  it('goes on after a failed job', async () => {
    const q = new SerialQueue();
    await expect(q.run(async () => Promise.reject(new Error('x')))).rejects.toThrow('x');
    expect(await q.run(async () => 2)).toBe(2);
  });
});

function media(id: string, dir = '/m'): Media {
  return {
    id, type: 'video', infoSum: '', audioCount: 1, videoCount: 1, audioCaches: null,
    original: { absPath: `${dir}/${id}.mp4`, dir, base: `${id}.mp4`, ext: '.mp4', name: id, size: 1 },
    info: { format: { duration: 1 }, audioStreams: [], videoStreams: [] }
  };
}

function storeWith(answers: Array<Media[] | Promise<Media[]>>) {
  const imports: Array<{ paths: readonly string[]; held: readonly string[] }> = [];
  const log: string[] = [];
  const ports: Partial<ToolPagePorts> = {
    media: {
      createAssets: (async (_route: string, paths: readonly string[], held: readonly string[]) => {
        imports.push({ paths, held: [...held] });
        return answers.shift() ?? [];
      }) as ToolPagePorts['media']['createAssets']
    },
    progress: { open: () => log.push('open'), update: () => {}, close: () => log.push('close') },
    toSrc: (p) => 'asset://' + p
  };
  return { store: new ToolPageStore('/modify/dimension/create-assets', ports), imports, log };
}

describe('ToolPageStore', () => {
  it('appends imported tasks, makes the first current and keeps the current one on later imports', async () => {
    const { store, log } = storeWith([[media('a'), media('b')], [media('c')]]);
    await store.importAssets(['/m']);
    expect(store.tasks.map((t) => t.id)).toEqual(['a', 'b']);
    expect(store.currentTask?.id).toBe('a');
    expect(store.tasks[0].playerPath).toBe('asset:///m/a.mp4');
    expect(store.tasks[0].videoSupported).toBe(true);
    store.setCurrentTask('b');
    await store.importAssets(['/n']);
    expect(store.tasks.map((t) => t.id)).toEqual(['a', 'b', 'c']);
    expect(store.currentTask?.id).toBe('b');
    expect(log).toEqual(['open', 'close', 'open', 'close']);
  });

  it('queues a drop during an import, so the second sends the first one ids', async () => {
    let finish!: (v: Media[]) => void;
    const { store, imports } = storeWith([new Promise<Media[]>((r) => (finish = r)), [media('b')]]);
    const first = store.importAssets(['/first']);
    const second = store.importAssets(['/second']);
    await flush();
    expect(imports).toHaveLength(1);
    expect(store.importsPending).toBe(2);
    finish([media('a')]);
    await Promise.all([first, second]);
    expect(imports.map((i) => i.held)).toEqual([[], ['a']]);
    expect(store.importsPending).toBe(0);
  });

  it('adds nothing after a failed import and still closes the progress dialog', async () => {
    const { store, log } = storeWith([[]]);
    await store.importAssets(['/x.mp3']);
    expect(store.tasks).toEqual([]);
    expect(store.currentTask).toBeNull();
    expect(log).toEqual(['open', 'close']);
  });

  it('deletes: the current task hands over to the first left; another stays current', async () => {
    const { store } = storeWith([[media('a'), media('b'), media('c')]]);
    await store.importAssets(['/m']);
    store.setCurrentTask('b');
    store.deleteTask('c');
    expect(store.currentTask?.id).toBe('b');
    store.deleteTask('b');
    expect(store.currentTask?.id).toBe('a');
    store.deleteTask('a');
    expect([store.tasks.length, store.currentTask]).toEqual([0, null]);
  });

  it('refuses an unknown id and clears with an empty one', async () => {
    const { store } = storeWith([[media('a')]]);
    await store.importAssets(['/m']);
    expect(() => store.setCurrentTask('zz')).toThrow('no task with id zz');
    store.setCurrentTask('');
    expect(store.currentTask).toBeNull();
  });

  it('finds the common ancestor of the sources and resets', async () => {
    const { store } = storeWith([[media('a', '/m/x'), media('b', '/m/y/z')]]);
    await store.importAssets(['/m']);
    expect(store.calculateCommonAncestor()).toBe('/m');
    store.reset();
    expect([store.tasks.length, store.currentTask]).toEqual([0, null]);
  });
});

describe('drops', () => {
  it('hands the paths and the position of a drop to the handler; a drop without paths is a leave', async () => {
    const listeners = new Map<string, (e: { payload: unknown }) => void>();
    const listenFn = (async (event: string, fn: (e: { payload: unknown }) => void) => {
      listeners.set(event, fn);
      return () => listeners.delete(event);
    }) as unknown as Parameters<typeof listenDrops>[1];
    const log: unknown[] = [];
    const stop = listenDrops({ enter: () => log.push('enter'), drop: (paths, at) => log.push([paths, at]), leave: () => log.push('leave') }, listenFn);
    await Promise.resolve();
    listeners.get(DRAG_ENTER)!({ payload: {} });
    listeners.get(DRAG_DROP)!({ payload: { paths: ['/a', 7, ''], position: { x: 10, y: 20 } } });
    listeners.get(DRAG_DROP)!({ payload: { paths: ['/b'], position: { x: 'x' } } });
    listeners.get(DRAG_DROP)!({ payload: { paths: [] } });
    expect(log).toEqual(['enter', [['/a'], { x: 10, y: 20 }], [['/b'], null], 'leave']);
    stop();
    expect(listeners.size).toBe(0);
  });

  it('finds the drop area under a position by the nearest element that carries the attribute', () => {
    const inner = { closest: () => ({ getAttribute: () => 'bgm' }) };
    expect(dropAreaAt({ x: 1, y: 2 }, { elementFromPoint: () => inner as unknown as Element })).toBe('bgm');
    expect(dropAreaAt({ x: 1, y: 2 }, { elementFromPoint: () => ({ closest: () => null }) as unknown as Element })).toBeNull();
    expect(dropAreaAt(null, { elementFromPoint: () => inner as unknown as Element })).toBeNull();
    expect(dropPosition({ position: { x: 3, y: Infinity } })).toBeNull();
  });
});
