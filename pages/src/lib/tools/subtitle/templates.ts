// The user's erase-area templates: one list for the whole run of the application, kept
// in step with the service. The functions change the state object they are given (a page
// wraps it in `$state`).
import { TEMPLATE_EXISTS, type SubtitleClient } from './client';
import type { Ratio, ServiceId, SubtitleArea, SubtitleTemplate } from './types';

export const TEMPLATE_LIMIT = 200;
/** The error of a save refused because the list is full (no request is sent). */
export const TEMPLATE_LIMIT_REACHED = 'template limit reached';

export interface TemplateList {
  list: SubtitleTemplate[];
  loaded: boolean;
}

type Client = Pick<
  SubtitleClient,
  'fetchSubtitleTemplates' | 'createSubtitleTemplate' | 'renameSubtitleTemplate' | 'removeSubtitleTemplate'
>;

export function createTemplateList(): TemplateList {
  return { list: [], loaded: false };
}

export async function loadTemplates(store: TemplateList, client: Client): Promise<void> {
  store.list = await client.fetchSubtitleTemplates();
  store.loaded = true;
}

/** Saves a template and puts it first; with 200 templates it fails without a request. */
export async function saveTemplate(
  store: TemplateList,
  client: Client,
  t: { name: string; ratio: Ratio; areas: SubtitleArea[] }
): Promise<SubtitleTemplate> {
  if (store.list.length >= TEMPLATE_LIMIT) throw new Error(TEMPLATE_LIMIT_REACHED);
  const created = await client.createSubtitleTemplate(t.name, t.ratio, t.areas);
  store.list = [created, ...store.list];
  return created;
}

export async function renameTemplate(store: TemplateList, client: Client, id: ServiceId, name: string): Promise<void> {
  await client.renameSubtitleTemplate(id, name);
  store.list = store.list.map((t) => (t.id === id ? { ...t, name } : t));
}

export async function deleteTemplate(store: TemplateList, client: Client, id: ServiceId): Promise<void> {
  await client.removeSubtitleTemplate(id);
  store.list = store.list.filter((t) => t.id !== id);
}

/** The question before deleting a template. */
export function deleteTemplateQuestion(store: TemplateList, id: ServiceId): string {
  const t = store.list.find((x) => x.id === id);
  return t ? `确定删除模板「${t.name}」吗？` : '确定删除该模板吗？';
}

/**
 * What the save dialog shows for a failed save: a text under the name field and/or an
 * error dialog.
 */
export function saveFailureView(err: unknown): { fieldError: string; dialog: { title: string; content: string } | null } {
  const text = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  if (text === TEMPLATE_EXISTS) return { fieldError: '已存在相同布局的模板', dialog: null };
  if (text === TEMPLATE_LIMIT_REACHED)
    return {
      fieldError: '',
      dialog: { title: '模板数量已满', content: `最多可保存 ${TEMPLATE_LIMIT} 个模板，请删除不需要的模板后再试。` }
    };
  const shown = text || '保存模板失败';
  return { fieldError: shown, dialog: { title: '保存模板失败', content: shown } };
}

/** The trimmed template name, or the field's error when nothing is left. */
export function checkTemplateName(name: string): { name: string; error: string } {
  const trimmed = name.trim();
  return trimmed ? { name: trimmed, error: '' } : { name: '', error: '请输入模板名称' };
}
