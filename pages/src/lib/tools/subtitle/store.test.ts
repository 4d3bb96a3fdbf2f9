// The tool's store with fake ports: which video the editor gets after each operation that
// can change the current task, and the dialogs of the template operations.
import { describe, expect, it } from 'vitest';
import { FakeVideoElement } from '../../testing/fakes';
import type { SubtitleClient } from './client';
import { SubtitleStore, type SubtitlePorts } from './store.svelte';
import { createTemplateList } from './templates';
import { record } from './testRecords';
import type { SubtitleTemplate } from './types';


const template = (id: string, w: number, h: number, areas = [{ x: 0.1, y: 0.2, width: 0.3, height: 0.1 }]): SubtitleTemplate => ({
  id,
  name: 'tpl ' + id,
  ratio: { w, h },
  areas,
  createdAt: ''
});

function setup(o: { files?: Array<ReturnType<typeof record>>; confirm?: boolean; refuse?: string[]; templatesFail?: boolean } = {}) {
  const videos: FakeVideoElement[] = [];
  const dialogs: string[] = [];
  const requests: string[] = [];
  const files = o.files ?? [record('/m/a.mp4'), record('/m/b.mp4')];
  let ids = 0;
  const client = {
    checkDuplicateFileNames: async () => [],
    fetchUploadGrant: async () => ({ host: 'https://oss', dir: 'd/', policy: 'p', ossAccessKeyId: 'k', signature: 's' }),
    uploadToObjectStorage: async () => {},
    createSubtitleJob: async (_a, _d, fileName) => !o.refuse?.includes(fileName),
    fetchSubtitleTemplates: async () => {
      requests.push('load');
      if (o.templatesFail) throw new Error('请登录');
      return [template('t1', 16, 9)];
    },
    createSubtitleTemplate: async (name, ratio, areas) => {
      requests.push('create ' + name);
      return { id: 'new', name, ratio, areas, createdAt: '' };
    },
    renameSubtitleTemplate: async () => {},
    removeSubtitleTemplate: async (id) => {
      requests.push('remove ' + id);
    }
  } as Partial<SubtitleClient> as SubtitleClient;
  const ports: SubtitlePorts = {
    client,
    listDeepFiles: async () => files.map((f) => f.original.path),
    probe: async (path) => files.find((f) => f.original.path === path)!,
    readFile: async () => new Blob(['x']),
    alerts: {
      confirm: async (q) => (dialogs.push(`confirm ${q?.title}`), o.confirm ?? true),
      success: async (q) => (dialogs.push(`success ${q?.title}: ${q?.content}`), false),
      error: async (q) => (dialogs.push(`error ${q?.title}: ${q?.content}`), false)
    },
    briefProgress: { open() {}, update() {}, close() {} },
    newId: () => `id${++ids}`,
    toSrc: (p) => 'asset://' + p,
    createVideo: () => {
      const v = new FakeVideoElement();
      videos.push(v);
      return v as unknown as HTMLVideoElement;
    }
  };
  const store = new SubtitleStore(ports, createTemplateList());
  return { store, videos, dialogs, requests };
}

describe('the current task and its video', () => {
  it('an import makes the first task current and loads its file; its size gives the empty areas their defaults', async () => {
    const { store, videos } = setup();
    await store.importAssets(['/m']);
    expect(store.tasks.map((t) => t.fileName)).toEqual(['a.mp4', 'b.mp4']);
    expect(videos).toHaveLength(1);
    expect(videos[0].src).toBe('asset:///m/a.mp4');
    expect(videos[0].crossOrigin).toBe('anonymous');
    expect(store.ws.subtitleAreas[0].width).toBe(0);
    videos[0].loaded();
    expect(videos[0].currentTime).toBe(0);
    expect(store.ws.videoPos).toEqual({ width: 1920, height: 1080 });
    expect(store.currentTask!.areas[0]).toEqual({ x: 0.1, y: 0.77, width: 0.8, height: 0.18 });
  });

  it('a second import keeps the current video; deleting the current task loads the next one and releases the old', async () => {
    const { store, videos } = setup({ files: [record('/m/a.mp4')] });
    await store.importAssets(['/m/a.mp4']);
    videos[0].loaded();
    const more = setup({ files: [record('/n/b.mp4')] });
    store.ports.listDeepFiles = more.store.ports.listDeepFiles;
    store.ports.probe = more.store.ports.probe;
    await store.importAssets(['/n/b.mp4']);
    expect(videos).toHaveLength(1);
    store.deleteTask(store.tasks[0].id);
    expect(videos).toHaveLength(2);
    expect(videos[0].released).toBe(true);
    expect(videos[1].src).toBe('asset:///n/b.mp4');
    store.deleteTask(store.tasks[0].id);
    expect(store.videoElement).toBeNull();
    expect(videos[1].released).toBe(true);
  });

  it('a late metadata event of a replaced video changes nothing', async () => {
    const { store, videos } = setup();
    await store.importAssets(['/m']);
    store.setCurrentTask(store.tasks[1].id);
    videos[0].loaded();
    expect(store.ws.videoPos.width).toBe(0);
    videos[1].loaded();
    expect(store.ws.videoPos.width).toBe(1920);
  });

  it('after a submission with one refused job that task is current with a fresh video', async () => {
    const { store, videos } = setup({ refuse: ['b.mp4'] });
    await store.importAssets(['/m']);
    videos[0].loaded();
    await expect(store.createJobs()).rejects.toThrow('1个素材提交失败');
    expect(store.tasks.map((t) => t.fileName)).toEqual(['b.mp4']);
    expect(videos.at(-1)!.src).toBe('asset:///m/b.mp4');
    expect(store.videoElement).toBe(videos.at(-1));
  });
});

describe('templates', () => {
  it('a template of another ratio is refused with its dialog; one of the same ratio is applied', async () => {
    const { store, videos, dialogs } = setup();
    await store.importAssets(['/m']);
    videos[0].loaded();
    store.applyTemplate(template('x', 9, 16));
    expect(dialogs).toEqual(['error 比例不匹配: 当前素材比例为 16:9，模板比例为 9:16，无法应用。']);
    expect(store.currentTask!.templateId).toBeNull();
    store.applyTemplate(template('y', 16, 9));
    expect(store.currentTask!.templateId).toBe('y');
    expect(store.ws.subtitleAreas[0]).toEqual({ x: 0.1, y: 0.2, width: 0.3, height: 0.1 });
  });

  it('applying to all reports in a success dialog, or in "未应用模板" when nothing matched', async () => {
    const { store, dialogs } = setup();
    await store.importAssets(['/m']);
    store.applyTemplateToAll(template('y', 16, 9));
    store.applyTemplateToAll(template('z', 4, 3));
    expect(dialogs[0]).toBe('success 批量应用模板: 成功应用到 2 个素材。');
    expect(dialogs[1]).toBe('error 未应用模板: 以下素材比例不匹配，已跳过：\na.mp4（16:9）\nb.mp4（16:9）');
    expect(store.tasks.map((t) => t.templateId)).toEqual(['y', 'y']);
  });

  it('a saved template is followed by the current task; its deletion asks first and then forgets it', async () => {
    const { store, videos, dialogs, requests } = setup();
    await store.importAssets(['/m']);
    videos[0].loaded();
    const saved = await store.saveTemplate('底部');
    expect(requests).toEqual(['create 底部']);
    expect(saved.areas).toEqual([{ x: 0.1, y: 0.77, width: 0.8, height: 0.18 }]);
    expect(store.currentTask!.templateId).toBe('new');
    await store.deleteTemplate('new');
    expect(dialogs).toEqual(['confirm 删除模板']);
    expect(requests).toEqual(['create 底部', 'remove new']);
    expect(store.currentTask!.templateId).toBeNull();
    expect(store.templates.list).toEqual([]);
  });

  it('a declined deletion sends nothing', async () => {
    const { store, requests } = setup({ confirm: false });
    await store.loadTemplates();
    await store.deleteTemplate('t1');
    expect(requests).toEqual(['load']);
    expect(store.templates.list).toHaveLength(1);
  });

  it('a failed load shows "加载模板失败" and is tried again at the next opening', async () => {
    const { store, dialogs, requests } = setup({ templatesFail: true });
    await store.loadTemplates();
    await store.loadTemplates();
    expect(dialogs).toEqual(['error 加载模板失败: 请登录', 'error 加载模板失败: 请登录']);
    expect(requests).toEqual(['load', 'load']);
    expect(store.templates.loaded).toBe(false);
  });
});
