import { describe, expect, it } from 'vitest';
import { NOT_SIGNED_IN } from '../../web/api';
import { createJobs, emptyAreaText, type SubmissionPorts } from './submission';
import { record } from './testRecords';
import {
  applyTemplateToTaskInstance,
  changeAreaCount,
  createWorkspace,
  newTask,
  setCurrentTask,
  settleArea,
  videoLoaded,
  type SubtitleWorkspace
} from './workspace';
import type { AreaTuple, UploadGrant } from './types';

const grant: UploadGrant = { host: 'https://h', dir: 'd/', policy: 'p', ossAccessKeyId: 'k', signature: 's' };

function workspace(n: number): SubtitleWorkspace {
  const ws = createWorkspace();
  ws.tasks = Array.from({ length: n }, (_, i) =>
    newTask(`t${i + 1}`, record(`/v/${i + 1}.mp4`, { duration: 10 + i }), `${i + 1}.mp4`, { w: 16, h: 9 })
  );
  return ws;
}

/** Ports whose job creation and upload outcomes come from tables keyed by file name. */
function ports(o: { refuse?: string[]; uploadFails?: string; grantError?: Error } = {}) {
  const log: string[] = [];
  const jobs: Array<{ areas: AreaTuple[]; duration: number; fileName: string }> = [];
  const p: SubmissionPorts = {
    client: {
      fetchUploadGrant: async () => {
        log.push('grant');
        if (o.grantError) throw o.grantError;
        return grant;
      },
      uploadToObjectStorage: async (_b, fileName, g) => {
        log.push('upload ' + fileName);
        expect(g).toBe(grant);
        if (fileName === o.uploadFails) throw new Error(fileName + '上传失败');
      },
      createSubtitleJob: async (areas, duration, fileName) => {
        log.push('job ' + fileName);
        if (o.refuse?.includes(fileName)) return false;
        jobs.push({ areas, duration, fileName });
        return true;
      }
    },
    readFile: async (path) => (log.push('read ' + path), new Blob(['x'])),
    progress: {
      open: () => log.push('open'),
      update: (u) => log.push(`${u.name} ${u.count}/${u.totalCount}`),
      close: () => log.push('close')
    }
  };
  return { p, log, jobs };
}

describe('createJobs', () => {
  it('uploads and creates one job per task in order; the tasks leave the list', async () => {
    const ws = workspace(2);
    setCurrentTask(ws, 't1');
    videoLoaded(ws, 1920, 1080);
    const { p, log, jobs } = ports();
    expect(await createJobs(ws, p)).toBe(2);
    expect(log).toEqual([
      'open',
      '正在创建任务 0/2',
      'grant',
      'read /v/1.mp4',
      'upload 1.mp4',
      'job 1.mp4',
      '正在创建任务 1/2',
      'read /v/2.mp4',
      'upload 2.mp4',
      'job 2.mp4',
      '正在创建任务 2/2',
      'close'
    ]);
    // The current task carries its default area; the other, never shown, the shared one.
    expect(jobs).toEqual([
      { areas: [[0.1, 0.77, 0.8, 0.18]], duration: 10, fileName: '1.mp4' },
      { areas: [[0.1, 0.77, 0.8, 0.18]], duration: 11, fileName: '2.mp4' }
    ]);
    expect(ws.tasks).toEqual([]);
    expect(ws.currentTaskId).toBeNull();
  });

  it('a refused job creation keeps exactly that task and reports the count', async () => {
    const ws = workspace(3);
    const { p } = ports({ refuse: ['2.mp4'] });
    await expect(createJobs(ws, p)).rejects.toThrow(/^1个素材提交失败，请检查网络后重试。如开启了网络代理，请暂时关闭。$/);
    expect(ws.tasks.map((t) => t.id)).toEqual(['t2']);
    expect(ws.currentTaskId).toBe('t2');
  });

  it('a failed upload stops at once; tasks whose jobs exist are gone, so submitting again sends only the rest', async () => {
    const ws = workspace(3);
    setCurrentTask(ws, 't1');
    const first = ports({ uploadFails: '2.mp4' });
    await expect(createJobs(ws, first.p)).rejects.toThrow('2.mp4上传失败');
    expect(first.jobs.map((j) => j.fileName)).toEqual(['1.mp4']);
    expect(ws.tasks.map((t) => t.id)).toEqual(['t2', 't3']);
    expect(ws.currentTaskId).toBe('t2');
    expect(first.log.at(-1)).toBe('close');

    const again = ports();
    await createJobs(ws, again.p);
    expect(again.jobs.map((j) => j.fileName)).toEqual(['2.mp4', '3.mp4']);
  });

  it('a failed grant ends before any upload with its own text; without a token the sign-in text stays', async () => {
    const ws = workspace(1);
    const a = ports({ grantError: new TypeError('Load failed') });
    await expect(createJobs(ws, a.p)).rejects.toThrow(/^获取OSS token失败$/);
    expect(a.log.some((l) => l.startsWith('upload'))).toBe(false);
    expect(ws.tasks).toHaveLength(1);
    await expect(createJobs(ws, ports({ grantError: new Error(NOT_SIGNED_IN) }).p)).rejects.toThrow(NOT_SIGNED_IN);
  });

  it('without tasks it fails', async () => {
    await expect(createJobs(createWorkspace(), ports().p)).rejects.toThrow('尚未导入素材');
  });

  // What each of three tasks is submitted with, after what the user did in the editor.
  const BAND: AreaTuple = [0.1, 0.77, 0.8, 0.18];
  const CORNER: AreaTuple = [0.75, 0.05, 0.2, 0.12];
  const MOVED: AreaTuple = [0.1, 0.5, 0.8, 0.2];
  it.each([
    ['none shown: every task the default band', () => {}, [[BAND], [BAND], [BAND]]],
    ['the first shown with its default: all take it', (ws: SubtitleWorkspace) => (setCurrentTask(ws, 't1'), videoLoaded(ws, 1920, 1080)), [[BAND], [BAND], [BAND]]],
    [
      'the first moved: the never-shown ones share the moved area',
      (ws: SubtitleWorkspace) => {
        setCurrentTask(ws, 't1');
        videoLoaded(ws, 1000, 1000);
        settleArea(ws, 0, { x: 100, y: 500, width: 800, height: 200 });
      },
      [[MOVED], [MOVED], [MOVED]]
    ],
    [
      'the first with two areas: the never-shown ones take both',
      (ws: SubtitleWorkspace) => (setCurrentTask(ws, 't1'), videoLoaded(ws, 1920, 1080), changeAreaCount(ws, 2)),
      [[BAND, CORNER], [BAND, CORNER], [BAND, CORNER]]
    ],
    [
      'a template on the third keeps its own areas',
      (ws: SubtitleWorkspace) => {
        setCurrentTask(ws, 't1');
        videoLoaded(ws, 1920, 1080);
        applyTemplateToTaskInstance(ws.tasks[2], 7, [{ x: 0, y: 0.9, width: 1, height: 0.1 }]);
      },
      [[BAND], [BAND], [[0, 0.9, 1, 0.1]]]
    ],
    [
      'the current task shown but not loaded yet: the defaults',
      (ws: SubtitleWorkspace) => setCurrentTask(ws, 't2'),
      [[BAND], [BAND], [BAND]]
    ]
  ] as const)('areas: %s', async (_what, act, expected) => {
    const ws = workspace(3);
    act(ws);
    const { p, jobs } = ports();
    expect(await createJobs(ws, p)).toBe(3);
    expect(jobs.map((j) => j.areas)).toEqual(expected);
    for (const j of jobs) for (const [, , w, h] of j.areas) expect(w > 0 && h > 0).toBe(true);
  });

  it.each([
    ['a width of 0', { x: 0.2, y: 0.5, width: 0, height: 0.2 }],
    ['a height that rounds to 0', { x: 0.2, y: 0.5, width: 0.5, height: 0.0004 }],
    ['a height below 0', { x: 0.2, y: 0.5, width: 0.5, height: -0.1 }]
  ])('an area of %s is never submitted: refused before any upload, naming the task', async (_what, area) => {
    const ws = workspace(2);
    applyTemplateToTaskInstance(ws.tasks[1], 3, [area]);
    const { p, log } = ports();
    await expect(createJobs(ws, p)).rejects.toThrow(emptyAreaText('2.mp4'));
    expect(log).toEqual([]);
    expect(ws.tasks).toHaveLength(2);
  });
});
