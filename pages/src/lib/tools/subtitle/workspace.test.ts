import { describe, expect, it } from 'vitest';
import { record } from './testRecords';
import {
  applyTemplate,
  applyTemplateToAll,
  applyToAllReport,
  changeAreaCount,
  createWorkspace,
  currentTask,
  deleteTask,
  forgetDeletedTemplate,
  getActiveAreas,
  newTask,
  ratioMismatchText,
  setCurrentTask,
  settleArea,
  videoLoaded,
  type SubtitleWorkspace
} from './workspace';
import {
  checkTemplateName,
  createTemplateList,
  deleteTemplate,
  deleteTemplateQuestion,
  loadTemplates,
  renameTemplate,
  saveFailureView,
  saveTemplate,
  TEMPLATE_LIMIT
} from './templates';
import type { Ratio, SubtitleTemplate } from './types';

function workspace(ratios: Ratio[]): SubtitleWorkspace {
  const ws = createWorkspace();
  ws.tasks = ratios.map((r, i) => newTask(`t${i + 1}`, record(`/v/${i + 1}.mp4`), `${i + 1}.mp4`, r));
  ws.ratio = ratios[0] ?? ws.ratio;
  return ws;
}
const W169 = { w: 16, h: 9 };
const primary = { x: 0.1, y: 0.77, width: 0.8, height: 0.18 };
const secondary = { x: 0.75, y: 0.05, width: 0.2, height: 0.12 };
const empty = { x: 0, y: 0, width: 0, height: 0 };

describe('current task and areas', () => {
  it('a loaded video gives empty areas their defaults and keeps edits across switches', () => {
    const ws = workspace([W169, W169]);
    setCurrentTask(ws, 't1');
    videoLoaded(ws, 1920, 1080);
    expect(ws.subtitleAreas).toEqual([primary, secondary]);
    expect(getActiveAreas(ws)).toEqual([primary]);
    settleArea(ws, 0, { x: 1800, y: 0, width: 192, height: 108 });
    expect(ws.subtitleAreas[0]).toEqual({ x: 0.9, y: 0, width: 0.1, height: 0.1 });
    setCurrentTask(ws, 't2');
    expect(ws.subtitleAreas).toEqual([empty, empty]);
    setCurrentTask(ws, 't1');
    expect(ws.subtitleAreas[0]).toEqual({ x: 0.9, y: 0, width: 0.1, height: 0.1 });
    expect(ws.tasks[1].areas).toEqual([empty, empty]);
  });

  it('an unknown id fails; an empty id leaves none current', () => {
    const ws = workspace([W169]);
    expect(() => setCurrentTask(ws, 'nope')).toThrow('no task with id nope');
    setCurrentTask(ws, 't1');
    setCurrentTask(ws, '');
    expect(currentTask(ws)).toBeNull();
  });

  it('switching to one area and back gives the second area its default again', () => {
    const ws = workspace([W169]);
    setCurrentTask(ws, 't1');
    videoLoaded(ws, 1920, 1080);
    changeAreaCount(ws, 2);
    settleArea(ws, 1, { x: 0, y: 0, width: 100, height: 100 });
    changeAreaCount(ws, 1);
    expect(ws.subtitleAreas[1]).toEqual(empty);
    changeAreaCount(ws, 2);
    expect(ws.subtitleAreas[1]).toEqual(secondary);
    expect(ws.tasks[0].areaCount).toBe(2);
    expect(getActiveAreas(ws)).toHaveLength(2);
  });

  it('deleting the current task makes the first remaining one current', () => {
    const ws = workspace([W169, W169, W169]);
    setCurrentTask(ws, 't2');
    deleteTask(ws, 't2');
    expect(ws.currentTaskId).toBe('t1');
    deleteTask(ws, 't3');
    expect(ws.currentTaskId).toBe('t1');
    deleteTask(ws, 't1');
    expect(ws.currentTaskId).toBeNull();
  });
});

describe('templates on tasks', () => {
  const two: SubtitleTemplate = { id: 'T', name: 'x', ratio: W169, areas: [primary, secondary], createdAt: '' };

  it('applying sets areas, count and template; a manual change forgets the template', () => {
    const ws = workspace([W169]);
    setCurrentTask(ws, 't1');
    applyTemplate(ws, two.id, two.areas);
    expect(ws.tasks[0]).toMatchObject({ areaCount: 2, templateId: 'T', areas: [primary, secondary] });
    expect(ws.areaCount).toBe(2);
    changeAreaCount(ws, 2);
    expect(ws.tasks[0].templateId).toBeNull();
    applyTemplate(ws, 'U', [primary]);
    expect(ws.tasks[0]).toMatchObject({ areaCount: 1, templateId: 'U', areas: [primary, empty] });
    settleArea(ws, 0, { x: 0, y: 0, width: 10, height: 10 }); // no video yet: nothing settles
    expect(ws.tasks[0].templateId).toBe('U');
    videoLoaded(ws, 1920, 1080);
    settleArea(ws, 0, { x: 0, y: 0, width: 10, height: 10 });
    expect(ws.tasks[0].templateId).toBeNull();
  });

  it('deleting the template of the current task forgets it there', () => {
    const ws = workspace([W169]);
    setCurrentTask(ws, 't1');
    applyTemplate(ws, 'T', [primary]);
    forgetDeletedTemplate(ws, 'U');
    expect(ws.tasks[0].templateId).toBe('T');
    forgetDeletedTemplate(ws, 'T');
    expect(ws.tasks[0].templateId).toBeNull();
  });

  it('a template of another ratio does not apply', () => {
    expect(ratioMismatchText({ w: 9, h: 16 }, W169)).toBe('当前素材比例为 9:16，模板比例为 16:9，无法应用。');
    expect(ratioMismatchText(W169, { w: 16, h: 9 })).toBeNull();
  });

  it('applies to all of its ratio and reports at most five skipped', () => {
    const ws = workspace([W169, ...Array(6).fill({ w: 4, h: 3 }), W169]);
    setCurrentTask(ws, 't1');
    const r = applyTemplateToAll(ws, two.id, two.areas, two.ratio);
    expect(r.appliedCount).toBe(2);
    expect(ws.tasks.filter((t) => t.templateId === 'T').map((t) => t.id)).toEqual(['t1', 't8']);
    expect(ws.subtitleAreas).toEqual([primary, secondary]);
    expect(applyToAllReport(r)).toEqual({
      ok: true,
      title: '批量应用模板',
      text:
        '成功应用到 2 个素材。\n\n以下素材比例不匹配，已跳过：\n' +
        '2.mp4（4:3）\n3.mp4（4:3）\n4.mp4（4:3）\n5.mp4（4:3）\n6.mp4（4:3）\n…'
    });
  });

  it('applying to all with nothing of its ratio is an error report', () => {
    const ws = workspace([{ w: 4, h: 3 }]);
    expect(applyToAllReport(applyTemplateToAll(ws, 'T', [primary], W169))).toEqual({
      ok: false,
      title: '未应用模板',
      text: '以下素材比例不匹配，已跳过：\n1.mp4（4:3）'
    });
    expect(applyToAllReport({ appliedCount: 0, skipped: [] }).text).toBe('没有可应用的素材。');
  });
});

describe('template list', () => {
  const made = (id: string): SubtitleTemplate => ({ id, name: id, ratio: W169, areas: [primary], createdAt: '' });
  const client = () => {
    const calls: string[] = [];
    return {
      calls,
      fetchSubtitleTemplates: async () => (calls.push('list'), [made('a')]),
      createSubtitleTemplate: async (name: string) => (calls.push('create ' + name), made(name)),
      renameSubtitleTemplate: async (id: unknown, name: string) => void calls.push(`rename ${id} ${name}`),
      removeSubtitleTemplate: async (id: unknown) => void calls.push(`remove ${id}`)
    };
  };

  it('loads, saves at the front, renames and deletes in step with the service', async () => {
    const store = createTemplateList();
    const c = client();
    await loadTemplates(store, c);
    expect(store.loaded).toBe(true);
    await saveTemplate(store, c, { name: 'b', ratio: W169, areas: [primary] });
    await renameTemplate(store, c, 'a', 'A');
    expect(store.list.map((t) => t.name)).toEqual(['b', 'A']);
    expect(deleteTemplateQuestion(store, 'a')).toBe('确定删除模板「A」吗？');
    await deleteTemplate(store, c, 'a');
    expect(deleteTemplateQuestion(store, 'a')).toBe('确定删除该模板吗？');
    expect(c.calls).toEqual(['list', 'create b', 'rename a A', 'remove a']);
  });

  it('with 200 templates saving is refused without a request', async () => {
    const store = createTemplateList();
    store.list = Array.from({ length: TEMPLATE_LIMIT }, (_, i) => made(String(i)));
    const c = client();
    await expect(saveTemplate(store, c, { name: 'x', ratio: W169, areas: [] })).rejects.toThrow('template limit reached');
    expect(c.calls).toEqual([]);
  });

  it.each([
    ['template already exists', '已存在相同布局的模板', null],
    ['template limit reached', '', '模板数量已满'],
    ['名称太长', '名称太长', '保存模板失败'],
    ['', '保存模板失败', '保存模板失败']
  ])('a failed save with %j shows %j under the field and dialog %j', (text, field, title) => {
    const v = saveFailureView(new Error(text));
    expect(v.fieldError).toBe(field);
    expect(v.dialog?.title ?? null).toBe(title);
  });

  it('template names are trimmed; an empty one is refused', () => {
    expect(checkTemplateName('  底部 ')).toEqual({ name: '底部', error: '' });
    expect(checkTemplateName('   ')).toEqual({ name: '', error: '请输入模板名称' });
  });
});
