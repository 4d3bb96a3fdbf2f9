import { describe, expect, it } from 'vitest';
import type { ExportResult, Progress } from '../../buses';
import type { Media } from '../../media/types';
import { batchProgress, runBatch, type BatchPorts, type BatchStep } from './batch';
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

function step(dir: string, ok: boolean, calls: string[]): BatchStep {
  return {
    sourceDir: dir,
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
      expect(summary).toEqual({ started: true, total: 3, failed: 0, published: true });
      expect(published).toEqual([['Media', { outputPath: '/exports', text: '' }]]);
      expect(updates.map((u) => [u.count, u.totalCount, u.totalProgress])).toEqual([[1, 3, 0.5 / 3], [2, 3, 1.5 / 3], [3, 3, 2.5 / 3]]);
      expect(log).toEqual(['open', 'close']);
    }
  });

  it('goes on after a failed file and says how many failed', async () => {
    const { ports, published } = fakeBatchPorts();
    const calls: string[] = [];
    const summary = await runBatch(
      { sourceDirs: ['/a'], steps: () => [step('/a', true, calls), step('/b', false, calls), step('/c', true, calls)], resultEvent: 'Clips' },
      ports
    );
    expect(calls).toHaveLength(3);
    expect(summary.failed).toBe(1);
    expect(published).toEqual([['Clips', { outputPath: '/exports', text: '共 3 个文件，其中 1 个导出失败。' }]]);
  });

  it('opens no success dialog when every file failed', async () => {
    const { ports, published, log } = fakeBatchPorts();
    const summary = await runBatch({ sourceDirs: [], steps: () => [step('/a', false, []), step('/b', false, [])], resultEvent: 'Media' }, ports);
    expect(summary).toEqual({ started: true, total: 2, failed: 2, published: false });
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
