import { describe, expect, it } from 'vitest';
import {
  buildUploadForm,
  createSubtitleClient,
  dedupeFileNames,
  isAllowedServiceUrl,
  serviceMessage,
  templateFromService,
  type AccountPort
} from './client';
import type { UploadGrant } from './types';

type Call = [string, string, unknown?];

/** An account port that records calls and answers from a queue (default: 200 "{}"). */
function fakeApi(answers: Array<Response | (() => Response)> = []) {
  const calls: Call[] = [];
  const next = () => {
    const a = answers.shift();
    return typeof a === 'function' ? a() : (a ?? new Response('{}'));
  };
  const api: AccountPort = {
    get: async (path, query) => (calls.push(['GET', path, query]), next()),
    post: async (path, body) => (calls.push(['POST', path, body]), next()),
    patch: async (path, body) => (calls.push(['PATCH', path, body]), next()),
    delete: async (path) => (calls.push(['DELETE', path]), next())
  };
  return { api, calls };
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });
const grant: UploadGrant = {
  host: 'https://bucket.example-oss.com',
  dir: 'user/7/',
  policy: 'cG9saWN5',
  ossAccessKeyId: 'STS.key',
  signature: 'c2ln'
};

describe('error texts', () => {
  it.each([
    ['{"message":"文件过大"}', '文件过大'],
    ['{"message":""}', 'fallback'],
    ['{"error":"x"}', 'fallback'],
    ['<html>bad gateway</html>', 'fallback'],
    ['', 'fallback'],
    ['"just a string"', 'fallback'],
    ['null', 'fallback']
  ])('body %j gives %j', async (body, text) => {
    expect(await serviceMessage(new Response(body, { status: 400 }), 'fallback')).toBe(text);
  });

  it.each([
    ['renameSubtitleTemplate', ['t1', 'n'], '重命名模板失败'],
    ['removeSubtitleTemplate', ['t1'], '删除模板失败'],
    ['deleteSubtitleJob', ['j1'], '删除任务失败'],
    ['deleteFinishedSubtitleJobs', [], '删除任务失败'],
    ['fetchSubtitleTemplates', [], '加载模板失败'],
    ['createSubtitleTemplate', ['n', { w: 16, h: 9 }, []], '保存模板失败'],
    ['checkDuplicateFileNames', [['a.mp4']], '检查重复任务失败']
  ] as const)('%s with an empty failed body fails with its own text', async (op, args, text) => {
    const { api } = fakeApi([new Response('', { status: 500 })]);
    const client = createSubtitleClient(api) as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;
    await expect(client[op](...args)).rejects.toThrow(text);
  });

  it.each([
    ['fetchSubtitleJobs', [], '获取任务失败，无法连接服务器，请检查网络后重试'],
    ['fetchDownloadUrl', ['j1'], '下载失败，无法连接服务器，请检查网络后重试'],
    ['fetchSubtitleTemplates', [], '加载模板失败，无法连接服务器，请检查网络后重试'],
    ['deleteSubtitleJob', ['j1'], '删除任务失败，无法连接服务器，请检查网络后重试']
  ] as const)('%s that cannot reach the server says so in the page\'s words, not "Load failed"', async (op, args, text) => {
    const down = async () => {
      throw new TypeError('Load failed');
    };
    const client = createSubtitleClient({ get: down, post: down, patch: down, delete: down });
    const call = (client as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[op];
    await expect(call(...args)).rejects.toThrow(new Error(text));
  });

  it('a failed call with a message fails with the service message', async () => {
    const { api } = fakeApi([json({ message: 'template already exists' }, 400)]);
    await expect(createSubtitleClient(api).createSubtitleTemplate('n', { w: 1, h: 1 }, [])).rejects.toThrow(
      /^template already exists$/
    );
  });

  it('the grant and the job list fail with fixed texts, whatever the body', async () => {
    const { api } = fakeApi([json({ message: 'no' }, 401), json({ message: 'no' }, 500)]);
    const client = createSubtitleClient(api);
    await expect(client.fetchUploadGrant()).rejects.toThrow(/^获取OSS token失败$/);
    await expect(client.fetchSubtitleJobs()).rejects.toThrow(/^获取任务失败$/);
  });

  it('a failed download address carries the service message; a body that is not JSON raises the parser error', async () => {
    const { api } = fakeApi([json({ message: '任务已过期' }, 410), new Response('oops', { status: 502 })]);
    const client = createSubtitleClient(api);
    await expect(client.fetchDownloadUrl('j1')).rejects.toThrow(/^下载失败：任务已过期$/);
    await expect(client.fetchDownloadUrl('j1')).rejects.toBeInstanceOf(SyntaxError);
  });
});

describe('requests', () => {
  it('each operation sends its one request', async () => {
    const { api, calls } = fakeApi([
      json(grant),
      json({}),
      json({ duplicates: [] }),
      json({ items: [], total: 0 }),
      json({}),
      json({}),
      json({ url: 'https://cdn.example.com/r.mp4' }),
      json({ templates: [] }),
      json({ id: 't', name: 'n', ratio: [16, 9], areas: [], createdAt: '' }),
      json({}),
      json({})
    ]);
    const c = createSubtitleClient(api);
    await c.fetchUploadGrant();
    await c.createSubtitleJob([[0.1, 0.2, 0.3, 0.4]], 12.5, 'a.mp4');
    await c.checkDuplicateFileNames(['a.mp4']);
    await c.fetchSubtitleJobs(3);
    await c.deleteSubtitleJob('j/1');
    await c.deleteFinishedSubtitleJobs();
    await c.fetchDownloadUrl(42);
    await c.fetchSubtitleTemplates();
    await c.createSubtitleTemplate('底部', { w: 16, h: 9 }, [{ x: 0.12345, y: 1.2, width: 0.5, height: -0.00049 }]);
    await c.renameSubtitleTemplate(7, '新名');
    await c.removeSubtitleTemplate(7);
    expect(calls).toEqual([
      ['GET', '/remove-subtitle/oss-token', undefined],
      ['POST', '/remove-subtitle/job', { areas: [[0.1, 0.2, 0.3, 0.4]], duration: 12.5, fileName: 'a.mp4' }],
      ['POST', '/remove-subtitle/jobs/check-duplicates', { fileNames: ['a.mp4'] }],
      ['GET', '/remove-subtitle/jobs', { page: 3, pageSize: 20 }],
      ['DELETE', '/remove-subtitle/jobs/j%2F1'],
      ['DELETE', '/remove-subtitle/jobs/finished'],
      ['GET', '/remove-subtitle/download/42', undefined],
      ['GET', '/remove-subtitle/templates', undefined],
      ['POST', '/remove-subtitle/templates', { name: '底部', ratio: { w: 16, h: 9 }, areas: [[0.123, 1.2, 0.5, 0]] }],
      ['PATCH', '/remove-subtitle/templates/7', { name: '新名' }],
      ['DELETE', '/remove-subtitle/templates/7']
    ]);
    expect(Object.keys(calls[3][2] as object)).toEqual(['page', 'pageSize']);
  });

  it('createSubtitleJob answers whether the job was created', async () => {
    const { api } = fakeApi([json({}), json({ message: 'x' }, 500)]);
    const c = createSubtitleClient(api);
    expect(await c.createSubtitleJob([], 1, 'a')).toBe(true);
    expect(await c.createSubtitleJob([], 1, 'a')).toBe(false);
  });
});

describe('duplicate check', () => {
  it.each([
    [[], null],
    [['', ''], null],
    [['a.mp4', 'a.mp4', 'b.mp4'], ['a.mp4', 'b.mp4']],
    [['b', '', 'a', 'b', 'a'], ['b', 'a']]
  ])('%j is sent as %j', async (names, sent) => {
    const { api, calls } = fakeApi([json({ duplicates: ['a.mp4'] })]);
    const answer = await createSubtitleClient(api).checkDuplicateFileNames(names);
    if (sent === null) {
      expect(calls).toEqual([]);
      expect(answer).toEqual([]);
    } else {
      expect(calls).toEqual([['POST', '/remove-subtitle/jobs/check-duplicates', { fileNames: sent }]]);
      expect(answer).toEqual(['a.mp4']);
    }
  });

  it('an answer without duplicates is an empty list', async () => {
    const { api } = fakeApi([json({})]);
    expect(await createSubtitleClient(api).checkDuplicateFileNames(['x'])).toEqual([]);
  });

  it('dedupeFileNames keeps first occurrences in order', () => {
    expect(dedupeFileNames(['c', 'a', '', 'c', 'b', 'a'])).toEqual(['c', 'a', 'b']);
  });
});

describe('templates', () => {
  it('the service form becomes the pages form', () => {
    expect(
      templateFromService({ id: 't1', name: '底部', ratio: [16, 9], areas: [[100, 770, 800, 180]], createdAt: '2024-01-01' })
    ).toEqual({
      id: 't1',
      name: '底部',
      ratio: { w: 16, h: 9 },
      areas: [{ x: 0.1, y: 0.77, width: 0.8, height: 0.18 }],
      createdAt: '2024-01-01'
    });
  });

  it('two areas in thousandths, listed and saved, come back as fractions', async () => {
    const t = { id: 5, name: 'x', ratio: [9, 16], areas: [[0, 0, 1000, 1000], [750, 50, 200, 120]], createdAt: 'c' };
    const { api } = fakeApi([json({ templates: [t] }), json(t)]);
    const c = createSubtitleClient(api);
    const listed = await c.fetchSubtitleTemplates();
    const saved = await c.createSubtitleTemplate('x', { w: 9, h: 16 }, []);
    for (const got of [listed[0], saved]) {
      expect(got.ratio).toEqual({ w: 9, h: 16 });
      expect(got.areas).toEqual([
        { x: 0, y: 0, width: 1, height: 1 },
        { x: 0.75, y: 0.05, width: 0.2, height: 0.12 }
      ]);
    }
  });
});

describe('upload', () => {
  it('builds the form fields in order, the key as prefix + name, the part named percent-encoded', async () => {
    const form = buildUploadForm(new Blob(['abc']), '我的 视频 1.mp4', { ...grant, dir: 'user/7' });
    const entries = [...form.entries()];
    expect(entries.map(([k]) => k)).toEqual([
      'name',
      'policy',
      'OSSAccessKeyId',
      'success_action_status',
      'signature',
      'key',
      'file'
    ]);
    expect(entries.slice(0, 6).map(([, v]) => v)).toEqual([
      '我的 视频 1.mp4',
      'cG9saWN5',
      'STS.key',
      '200',
      'c2ln',
      'user/7我的 视频 1.mp4'
    ]);
    const file = entries[6][1] as File;
    expect(file.name).toBe('%E6%88%91%E7%9A%84%20%E8%A7%86%E9%A2%91%201.mp4');
    expect(await file.text()).toBe('abc');
  });

  it('posts the form to the grant host without further headers; a failed answer fails with the name', async () => {
    const sent: Array<[string, RequestInit | undefined]> = [];
    let status = 200;
    const fetchFn = async (url: string, init?: RequestInit) => (sent.push([url, init]), new Response('', { status }));
    const c = createSubtitleClient(fakeApi().api, fetchFn);
    await c.uploadToObjectStorage(new Blob(['x']), 'a.mp4', grant);
    expect(sent[0][0]).toBe(grant.host);
    expect(sent[0][1]?.method).toBe('POST');
    expect(sent[0][1]?.headers).toBeUndefined();
    expect(sent[0][1]?.body).toBeInstanceOf(FormData);
    status = 403;
    await expect(c.uploadToObjectStorage(new Blob(['x']), 'a.mp4', grant)).rejects.toThrow(/^a\.mp4上传失败$/);
  });
});

describe('addresses from the service', () => {
  it.each([
    ['https://oss.example.com/x', true],
    ['http://127.0.0.1:8080/oss', true],
    ['http://localhost:9/x', true],
    ['http://[::1]:9/x', true],
    ['http://oss.example.com/x', false],
    ['http://127.0.0.1.evil.com/x', false],
    ['ftp://127.0.0.1/x', false],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['not a url', false]
  ])('%s allowed: %s', (url, ok) => {
    expect(isAllowedServiceUrl(url)).toBe(ok);
  });

  it('a grant for a plain-http host, or an incomplete one, is refused before any upload', async () => {
    const { api } = fakeApi([json({ ...grant, host: 'http://oss.example.com' }), json({ host: grant.host })]);
    const c = createSubtitleClient(api);
    await expect(c.fetchUploadGrant()).rejects.toThrow('获取OSS token失败');
    await expect(c.fetchUploadGrant()).rejects.toThrow('获取OSS token失败');
  });

  it('a download address over plain http elsewhere is refused', async () => {
    const { api } = fakeApi([json({ url: 'http://cdn.example.com/r.mp4' }), json({})]);
    const c = createSubtitleClient(api);
    await expect(c.fetchDownloadUrl('j')).rejects.toThrow(/^下载失败：/);
    await expect(c.fetchDownloadUrl('j')).rejects.toThrow(/^下载失败：/);
  });
});
