import { describe, expect, it } from 'vitest';
import {
  collectAllJobs,
  createQueueState,
  deleteFinishedJobs,
  deleteOneJob,
  downloadableJobs,
  downloadAll,
  refusedNamesText,
  downloadOne,
  jobRow,
  loadQueue,
  pageCount,
  pager,
  resultFileName,
  summaryText,
  type DownloadPorts,
  type DownloadProgress
} from './queue';
import { formatLocalTime } from './time';
import type { SubtitleJob, SubtitleJobPage, SubtitleJobStatus } from './types';

const job = (id: number, status: SubtitleJobStatus = 'Success', downloadTimes = 0): SubtitleJob => ({
  jobId: `j${id}`,
  fileName: `${id}.mp4`,
  status,
  createdAt: '2024-01-01T00:00:00Z',
  finishedAt: '2024-01-01T00:05:00Z',
  expiredAt: '2024-01-02T00:05:00Z',
  downloadTimes
});

/** A service holding `jobs`, answering pages of them. */
function service(jobs: SubtitleJob[]) {
  const asked: Array<[number, number]> = [];
  const fetchPage = async (page: number, pageSize: number): Promise<SubtitleJobPage> => {
    asked.push([page, pageSize]);
    return {
      items: jobs.slice((page - 1) * pageSize, page * pageSize),
      total: jobs.length,
      page,
      pageSize,
      pendingCount: jobs.filter((j) => j.status === 'Queuing' || j.status === 'Analysing').length,
      successCount: jobs.filter((j) => j.status === 'Success').length,
      failCount: jobs.filter((j) => j.status === 'Fail').length
    };
  };
  return { fetchPage, asked };
}

describe('pages', () => {
  it.each([
    [0, 1],
    [1, 1],
    [20, 1],
    [21, 2],
    [41, 3]
  ])('%d jobs make %d pages', (total, pages) => {
    expect(pageCount(total, 20)).toBe(pages);
  });

  it('with 41 jobs page 3 is the last; after its job is deleted elsewhere, page 3 shows page 2', async () => {
    const jobs = Array.from({ length: 41 }, (_, i) => job(i + 1));
    const s = service(jobs);
    const q = createQueueState();
    await loadQueue(q, s.fetchPage, 3);
    expect(q.page).toBe(3);
    expect(pager(q.page, q.data!)).toMatchObject({ text: '第 3 / 3 页', prevDisabled: false, nextDisabled: true });
    jobs.pop();
    s.asked.length = 0;
    await loadQueue(q, s.fetchPage, 3);
    expect(s.asked).toEqual([
      [3, 20],
      [2, 20]
    ]);
    expect(q.page).toBe(2);
    expect(q.data!.items[0].jobId).toBe('j21');
  });

  it('page 1 of an empty queue is not corrected; a request below 1 does nothing', async () => {
    const s = service([]);
    const q = createQueueState();
    await loadQueue(q, s.fetchPage, 1);
    await loadQueue(q, s.fetchPage, 0);
    expect(s.asked).toEqual([[1, 20]]);
    expect(pager(1, q.data!)).toMatchObject({ text: '第 1 / 1 页', prevDisabled: true, nextDisabled: true });
  });

  it('a failed load shows its text; a late answer of an earlier load is dropped', async () => {
    const q = createQueueState();
    await loadQueue(q, async () => Promise.reject(new Error('获取任务失败')), 1);
    expect(q).toMatchObject({ status: 'failed', error: '获取任务失败' });
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    const s = service([job(1)]);
    const first = loadQueue(q, async (p, n) => (await slow, { ...(await s.fetchPage(p, n)), total: 99 }), 1);
    await loadQueue(q, s.fetchPage, 1);
    release();
    await first;
    expect(q.data!.total).toBe(1);
  });

  it('summary text', () => {
    expect(
      summaryText({ items: [], total: 5, page: 1, pageSize: 20, pendingCount: 2, successCount: 2, failCount: 1 })
    ).toBe('共 5 个任务，处理中 2，已完成 2，失败 1');
  });
});

describe('rows', () => {
  const time = (v: unknown) => `T(${v})`;
  it.each([
    ['Queuing', 0, ['-', '-', '排队中', '-'], null, false],
    ['Analysing', 0, ['T(c)', '-', '处理中', '-'], null, false],
    ['Fail', 0, ['T(c)', 'T(f)', '失败', '-'], null, true],
    ['Success', 0, ['T(c)', 'T(f)', '成功', 'T(e)'], '下载', true],
    ['Success', 2, ['T(c)', 'T(f)', '成功', 'T(e)'], '重新下载', true]
  ] as const)('%s downloaded %d times', (status, times, cells, download, deletable) => {
    const j = { ...job(1, status, times), createdAt: 'c', finishedAt: 'f', expiredAt: 'e' };
    const r = jobRow(j, 4, 3, 20, time);
    expect(r.serial).toBe(45);
    expect([r.createdAt, r.finishedAt, r.status, r.expiredAt]).toEqual(cells);
    expect(r.download).toBe(download);
    expect(r.deletable).toBe(deletable);
    expect(r.grey).toBe(times > 0);
  });
});

describe('local time', () => {
  it.each([
    [new Date(2024, 0, 5, 7, 3, 59).toISOString(), '2024-01-05 07:03'],
    [new Date(2023, 11, 31, 23, 59).getTime(), '2023-12-31 23:59'],
    [new Date(2024, 9, 10, 0, 0).toISOString(), '2024-10-10 00:00'],
    ['2024-02-29 13:45:10', '2024-02-29 13:45'],
    [null, '-'],
    ['', '-'],
    ['soon', 'soon']
  ])('%s reads %s', (v, text) => {
    expect(formatLocalTime(v)).toBe(text);
  });
});

describe('"下载全部" and file names', () => {
  it.each([
    [[job(1), job(2, 'Analysing'), job(3, 'Queuing')], '有2个任务尚未完成，请稍后再试'],
    [[job(1, 'Fail')], '没有可下载的任务'],
    [[], '没有可下载的任务']
  ])('refuses %#', (jobs, text) => {
    expect(() => downloadableJobs(jobs)).toThrow(text);
  });

  it('downloads the successful ones among failed ones', () => {
    expect(downloadableJobs([job(1, 'Fail'), job(2), job(3)]).map((j) => j.jobId)).toEqual(['j2', 'j3']);
  });

  it.each(['a/b.mp4', 'a\\b.mp4', 'a\0.mp4', '.', '..', ''])('the name %j is refused', (name) => {
    expect(() => resultFileName(name)).toThrow(/不能用作本地文件名/);
  });

  it.each([
    ['a.mp4', 'mrv_a.mp4'],
    ['..a.mp4', 'mrv_..a.mp4'],
    ['我的 视频.mp4', 'mrv_我的 视频.mp4']
  ])('%j is saved as %j', (name, local) => {
    expect(resultFileName(name)).toBe(local);
  });

  it('collects the shown page first, then the others, each job once', async () => {
    const jobs = Array.from({ length: 45 }, (_, i) => job(i + 1));
    const s = service(jobs);
    const shown = await s.fetchPage(2, 20);
    s.asked.length = 0;
    const all = await collectAllJobs(shown, 2, s.fetchPage);
    expect(s.asked).toEqual([
      [1, 20],
      [3, 20]
    ]);
    expect(all.slice(0, 2).map((j) => j.jobId)).toEqual(['j21', 'j22']);
    expect(all).toHaveLength(45);
  });
});

/** Download ports over a folder's entries, recording what happens. */
function downloadPorts(jobs: SubtitleJob[], entries: string[] = [], o: { folder?: string | null; failUrl?: string } = {}) {
  const log: string[] = [];
  const handlers = new Set<(p: DownloadProgress) => void>();
  let n = 0;
  const s = service(jobs);
  const p: DownloadPorts = {
    client: {
      fetchSubtitleJobs: s.fetchPage,
      fetchDownloadUrl: async (id) => {
        if (id === o.failUrl) throw new Error('下载失败：任务已过期');
        return `https://cdn/${id}`;
      }
    },
    pickFolder: async (title) => (log.push('pick ' + title), o.folder === undefined ? '/dl' : o.folder),
    listEntryNames: async () => entries,
    downloadFile: async (a) => {
      log.push(`download ${a.url} ${a.destDirPath} ${a.fileName}`);
      for (const h of handlers) {
        h({ sessionId: 'other', progress: 0.9 });
        h({ sessionId: a.sessionId, progress: 0.5 });
      }
    },
    onDownloadProgress: async (h) => (handlers.add(h), () => handlers.delete(h)),
    progress: {
      update: (u) => log.push(`${u.name} ${u.count}/${u.totalCount} ${u.progress} ${u.totalProgress}`),
      close: () => log.push('close')
    },
    newId: () => `s${++n}`
  };
  return { p, log, handlers, s };
}

describe('downloads', () => {
  it('one result: folder, progress of its own session only, "mrv_" name', async () => {
    const d = downloadPorts([]);
    expect(await downloadOne(job(1), d.p)).toBe('/dl');
    expect(d.log).toEqual([
      'pick 请选择下载文件夹',
      '准备下载 0/1 0 0',
      'download https://cdn/j1 /dl mrv_1.mp4',
      '下载中 1/1 0.5 0.5',
      'close'
    ]);
    expect(d.handlers.size).toBe(0);
  });

  it('one result already in the folder is refused before any request; a cancelled pick ends quietly', async () => {
    const d = downloadPorts([], ['x', 'mrv_1.mp4']);
    await expect(downloadOne(job(1), d.p)).rejects.toThrow('该文件已存在于目标文件夹，请确认是否已下载。');
    expect(d.log).toEqual(['pick 请选择下载文件夹']);
    expect(await downloadOne(job(1), downloadPorts([], [], { folder: null }).p)).toBeNull();
  });

  it('all results one after another with the total progress', async () => {
    const jobs = [job(1), job(2, 'Fail'), job(3)];
    const d = downloadPorts(jobs);
    const shown = await d.s.fetchPage(1, 20);
    expect(await downloadAll(shown, 1, d.p)).toEqual({ folder: '/dl', refused: [] });
    expect(d.log).toEqual([
      'pick 请选择下载文件夹',
      '准备下载 0/2 0 0',
      'download https://cdn/j1 /dl mrv_1.mp4',
      '下载中 1/2 0.5 0.25',
      '下载中 1/2 1 0.5',
      'download https://cdn/j3 /dl mrv_3.mp4',
      '下载中 2/2 0.5 0.75',
      '下载中 2/2 1 1',
      'close'
    ]);
  });

  it('"下载全部" with a job still processing refuses before asking for a folder', async () => {
    const d = downloadPorts([job(1), job(2, 'Analysing')]);
    await expect(downloadAll(await d.s.fetchPage(1, 20), 1, d.p)).rejects.toThrow('有1个任务尚未完成，请稍后再试');
    expect(d.log).toEqual([]);
  });

  it('"下载全部" names the result files already in the folder, in its listing order', async () => {
    const d = downloadPorts([job(1), job(2)], ['mrv_2.mp4', 'other', 'mrv_1.mp4']);
    await expect(downloadAll(await d.s.fetchPage(1, 20), 1, d.p)).rejects.toThrow(
      '以下文件名已存在于目标文件夹，请确认是否已下载。\nmrv_2.mp4\nmrv_1.mp4'
    );
  });

  it.each([
    ['"..": the others are downloaded, the refused one named at the end', ['..'], ['download https://cdn/j1 /dl mrv_1.mp4', 'download https://cdn/j3 /dl mrv_3.mp4']],
    ['two unusable names', ['a/b.mp4', '.'], ['download https://cdn/j1 /dl mrv_1.mp4', 'download https://cdn/j3 /dl mrv_3.mp4']]
  ])('"下载全部" with %s', async (_what, bad, downloads) => {
    const jobs = [job(1), ...bad.map((name, i) => ({ ...job(10 + i), fileName: name })), job(3)];
    const d = downloadPorts(jobs);
    expect(await downloadAll(await d.s.fetchPage(1, 20), 1, d.p)).toEqual({ folder: '/dl', refused: bad });
    expect(d.log.filter((l) => l.startsWith('download'))).toEqual(downloads);
    expect(refusedNamesText(bad)).toContain(`「${bad[0]}」`);
  });

  it('"下载全部" with only unusable names refuses before asking for a folder, naming them', async () => {
    const d = downloadPorts([{ ...job(1), fileName: '..' }]);
    await expect(downloadAll(await d.s.fetchPage(1, 20), 1, d.p)).rejects.toThrow(refusedNamesText(['..']));
    expect(d.log).toEqual([]);
  });

  it.each([
    ['stalls and ends with the download\'s error', 'download_file: the transfer stalled (no data for 30 s); the partial file was removed'],
    ['is dropped', 'download_file: the connection was closed after 1048576 of 3145728 bytes']
  ])('a download that %s: the error reaches the page, the dialog closes and no late progress opens it again', async (_what, error) => {
    const d = downloadPorts([job(1), job(2)]);
    let late: ((p: DownloadProgress) => void) | null = null;
    d.p.onDownloadProgress = async (h) => {
      late = h;
      d.handlers.add(h);
      return () => d.handlers.delete(h);
    };
    d.p.downloadFile = async (a) => {
      d.log.push('download ' + a.fileName);
      for (const h of d.handlers) h({ sessionId: a.sessionId, progress: 0.33 });
      throw new Error(error);
    };
    await expect(downloadAll(await d.s.fetchPage(1, 20), 1, d.p)).rejects.toThrow(error);
    expect(d.log.at(-1)).toBe('close');
    expect(d.handlers.size).toBe(0);
    // A progress event of that download that comes after its end changes nothing.
    late!({ sessionId: 's1', progress: 0.34 });
    expect(d.log.at(-1)).toBe('close');
    expect(d.log.filter((l) => l.startsWith('download'))).toEqual(['download mrv_1.mp4']);
  });

  it('a failed address ends the run; the results fetched before stay', async () => {
    const d = downloadPorts([job(1), job(2)], [], { failUrl: 'j2' });
    await expect(downloadAll(await d.s.fetchPage(1, 20), 1, d.p)).rejects.toThrow('下载失败：任务已过期');
    expect(d.log.filter((l) => l.startsWith('download'))).toEqual(['download https://cdn/j1 /dl mrv_1.mp4']);
    expect(d.log.at(-1)).toBe('close');
  });
});

describe('deletions', () => {
  function alerts(answers: boolean[]) {
    const shown: string[] = [];
    return {
      shown,
      confirm: async (o: { title: string }) => (shown.push('? ' + o.title), answers.shift() ?? false),
      success: async (o: { title: string; content: string }) => (shown.push(`ok ${o.title} ${o.content}`), true),
      error: async (o: { title: string; content: string }) => (shown.push(`error ${o.title} ${o.content}`), true)
    };
  }

  it('one job after two confirmations, marked while it runs, then the page reloads', async () => {
    const q = createQueueState();
    const a = alerts([true, true]);
    const seen: unknown[] = [];
    const client = { deleteSubtitleJob: async (id: unknown) => void seen.push(id, q.deletingJobId) };
    let reloads = 0;
    await deleteOneJob(q, job(1), { client, alerts: a, reload: async () => void reloads++ });
    expect(seen).toEqual(['j1', 'j1']);
    expect(q.deletingJobId).toBeNull();
    expect(a.shown).toEqual(['? 删除任务', '? 请再次确认', 'ok 已删除 任务已删除。']);
    expect(reloads).toBe(1);
  });

  it('declining the second question sends nothing; unfinished jobs are ignored; failures show a dialog', async () => {
    const q = createQueueState();
    let sent = 0;
    const client = { deleteSubtitleJob: async () => void sent++ };
    await deleteOneJob(q, job(1), { client, alerts: alerts([true, false]), reload: async () => {} });
    await deleteOneJob(q, job(2, 'Queuing'), { client, alerts: alerts([true, true]), reload: async () => {} });
    expect(sent).toBe(0);
    const a = alerts([true, true]);
    const failing = { deleteSubtitleJob: async () => Promise.reject(new Error('任务不存在')) };
    await deleteOneJob(q, job(1), { client: failing, alerts: a, reload: async () => {} });
    expect(a.shown.at(-1)).toBe('error 删除任务失败 任务不存在');
    expect(q.deletingJobId).toBeNull();
  });

  it('all finished jobs: flag while running, then page 1', async () => {
    const q = createQueueState();
    const a = alerts([true, true]);
    let flagged = false;
    let loaded = 0;
    const client = { deleteFinishedSubtitleJobs: async () => void (flagged = q.deletingFinished) };
    await deleteFinishedJobs(q, { client, alerts: a, loadFirstPage: async () => void loaded++ });
    expect(flagged).toBe(true);
    expect(q.deletingFinished).toBe(false);
    expect(a.shown).toEqual(['? 删除全部已完成任务', '? 请再次确认', 'ok 清理完成 已删除所有已完成任务。']);
    expect(loaded).toBe(1);
  });
});
