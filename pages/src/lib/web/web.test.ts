import { writable } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import configuration from '../../../../configuration/settings.json';
import { setNativeSide } from '../native';
import { isNightly } from './app';
import { alerts, stack } from '../ui/alerts';
import { get } from 'svelte/store';
import { apiUrl, createAccountApi, NOT_SIGNED_IN, queryText, SESSION_EXPIRED } from './api';
import { hasEmoji } from '../storage';

function fakeFetch(status: number) {
  const sent: Array<{ url: string; init?: RequestInit }> = [];
  const fetchFn = async (url: string, init?: RequestInit) => {
    sent.push({ url, init });
    return new Response('{}', { status });
  };
  return { sent, fetchFn };
}

describe('accountApi', () => {
  const url = (p: string) => 'http://127.0.0.1:9/api' + p;

  it('sends the token, JSON bodies and the query', async () => {
    const f = fakeFetch(200);
    const api = createAccountApi(f.fetchFn, writable('tok'), url);
    await api.get('/jobs', { page: 2, q: 'a b' });
    await api.post('/jobs', { a: 1 });
    await api.patch('/jobs/1');
    await api.delete('/jobs/1');
    expect(f.sent.map((s) => [s.init?.method, s.url, s.init?.body])).toEqual([
      ['GET', 'http://127.0.0.1:9/api/jobs?page=2&q=a+b', undefined],
      ['POST', 'http://127.0.0.1:9/api/jobs', '{"a":1}'],
      ['PATCH', 'http://127.0.0.1:9/api/jobs/1', '{}'],
      ['DELETE', 'http://127.0.0.1:9/api/jobs/1', undefined]
    ]);
    for (const s of f.sent) expect((s.init?.headers as Record<string, string>).Authorization).toBe('Bearer tok');
    expect((f.sent[1].init?.headers as Record<string, string>)['Content-Type']).toBe('application/json');
  });

  it('without a token fails before sending', async () => {
    const f = fakeFetch(200);
    const api = createAccountApi(f.fetchFn, writable(''), url);
    await expect(api.get('/x')).rejects.toThrow(NOT_SIGNED_IN);
    expect(f.sent).toEqual([]);
  });

  it('a 401 to a changing call forgets the token; a 401 to get is answered', async () => {
    const f = fakeFetch(401);
    const token = writable('tok');
    const api = createAccountApi(f.fetchFn, token, url);
    expect((await api.get('/x')).status).toBe(401);
    expect(get(token)).toBe('tok');
    await expect(api.post('/x', {})).rejects.toThrow(SESSION_EXPIRED);
    expect(get(token)).toBe('');
  });

  it('writes no "?" for an empty query', () => {
    expect(queryText({})).toBe('');
    expect(queryText({ app: 'davinci_resolve', none: undefined })).toBe('?app=davinci_resolve');
  });
});

describe('alerts', () => {
  it('fill in their defaults and answer through the stack', async () => {
    const c = alerts.confirm({ title: 'T' });
    const e = alerts.error();
    const list = get(stack);
    expect(list.map(({ type, title, confirmText, cancelText }) => ({ type, title, confirmText, cancelText }))).toEqual([
      { type: 'confirm', title: 'T', confirmText: '确定', cancelText: '关闭' },
      { type: 'error', title: '发生错误', confirmText: undefined, cancelText: '关闭' }
    ]);
    list[1].answer(false);
    list[0].answer(true);
    expect(await c).toBe(true);
    expect(await e).toBe(false);
    expect(get(stack)).toEqual([]);
  });
});

describe('hasEmoji', () => {
  it.each([
    ['普通文字 abc', false],
    ['好😀', true],
    ['❤', true],
    ['123 #', false]
  ])('%s → %s', (t, v) => expect(hasEmoji(t)).toBe(v));
});

describe('web service address', () => {
  afterEach(() => {
    setNativeSide(null);
    isNightly.set(false);
  });

  it('comes from the configuration unless the native side names one', () => {
    expect(apiUrl('/news')).toBe('https://' + configuration.webServiceHost + '/api/news');
    setNativeSide({ invoke: async () => null, webServiceBase: 'http://127.0.0.1:8123/', previewWebServiceBase: 'http://127.0.0.1:8124' });
    expect(apiUrl('/news')).toBe('http://127.0.0.1:8123/api/news');
    isNightly.set(true);
    expect(apiUrl('/news')).toBe('http://127.0.0.1:8124/api/news');
  });
});
