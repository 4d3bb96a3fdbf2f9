// @vitest-environment happy-dom
import { createRawSnippet, flushSync, mount, tick, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { resultBus } from './buses';
import { exportSettings } from './export/settings.svelte';
import ExportSuccessDialog from './export/ExportSuccessDialog.svelte';
import OutputModeChooser from './export/OutputModeChooser.svelte';
import ErrorDialogs from './job/ErrorDialogs.svelte';
import { handleJobError } from './job/handleJobError';
import StartupGate from './startup/StartupGate.svelte';
import { resetStartForTests } from './startup/start';
import { wsOrigin } from './startup/stores';
import { FakeBridge, FakeClock, flush } from './testing/fakes';
import ProgressDialog from './ui/ProgressDialog.svelte';
import Modal from './ui/Modal.svelte';
import { progressDialog } from './ui/progress';
import { toast, toasts } from './ui/toast';

const mounted: Array<Record<string, unknown>> = [];
// eslint-disable-next-line @typescript-eslint/no-explicit-any
function render(Component: any, props: Record<string, unknown> = {}) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  const app = mount(Component, { target, props });
  mounted.push(app);
  flushSync();
  return target;
}

afterEach(() => {
  for (const app of mounted.splice(0)) unmount(app);
  document.body.innerHTML = '';
  exportSettings.mode = 'beside_asset';
  vi.useRealTimers();
});

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();

describe('error dialogs', () => {
  it('the duration dialog shows both limits and only the non-empty list', () => {
    const t = render(ErrorDialogs);
    handleJobError({ name: 'DurationError', tooLongPaths: ['/long.mp4'], tooShortPaths: [], min: 1, max: 72000 });
    flushSync();
    const d = t.querySelector('#error-duration');
    expect(text(d)).toContain('每个素材的时长应在00:00:01到 20:00:00之间。');
    expect(text(d)).toContain('以下素材时长过长：');
    expect(text(d)).not.toContain('以下素材时长过短');
    expect([...d!.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['/long.mp4']);
  });

  it('an open dialog stays open for the next error and shows it as text', () => {
    const t = render(ErrorDialogs);
    handleJobError({ message: 'first' });
    flushSync();
    handleJobError({ message: '<img src=x onerror=alert(1)>second' });
    flushSync();
    const d = t.querySelector('#error-simple');
    expect(d).not.toBeNull();
    expect(d!.querySelector('pre')?.textContent).toBe('<img src=x onerror=alert(1)>second');
    expect(d!.querySelector('img')).toBeNull();
    expect(text(d)).toContain('点击“立即反馈”联系微信客服，发送错误截图。');
    // "关闭" closes it.
    [...d!.querySelectorAll('button')].find((b) => b.textContent === '关闭')!.click();
    flushSync();
    expect(t.querySelector('#error-simple')).toBeNull();
  });

  it.each([
    [{ name: 'MediaTypeError', invalidPaths: ['/v.mp4'], supportedType: 'audio' }, '#error-media-type', '本功能仅支持音频，以下文件不是音频，无法导入。'],
    [{ name: 'FileNotExistsError', path: '/a.mp4' }, '#error-file-not-exists', '文件不存在。请在本机打开/a.mp4，检查文件是否存在。'],
    [{ name: 'SameDimensionError', dimensionGroups: [{ width: 1920, height: 1080, paths: ['/a'] }] }, '#error-same-dimension', '以下文件的分辨率是1920 x 1080：'],
    [{ name: 'NVDriverError', args: [], output: 'old driver' }, '#error-nv-driver', '错误日志：old driver']
  ])('%j shows its text', (payload, id, expected) => {
    const t = render(ErrorDialogs);
    handleJobError(payload);
    flushSync();
    expect(text(t.querySelector(id))).toContain(expected);
  });
});

describe('Modal', () => {
  it('suppresses Escape while mounted and does not close', () => {
    const t = render(Modal, { showModal: true, header: 'H' });
    const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    flushSync();
    expect(e.defaultPrevented).toBe(true);
    expect(t.querySelector('[role="dialog"]')).not.toBeNull();
    for (const app of mounted.splice(0)) unmount(app);
    const after = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    document.body.dispatchEvent(after);
    expect(after.defaultPrevented).toBe(false);
  });
});

describe('progress and export dialogs', () => {
  it('open shows the default name and empty counts', () => {
    const t = render(ProgressDialog);
    progressDialog.open();
    flushSync();
    expect(text(t.querySelector('[data-progress-name]'))).toBe('正在处理');
    expect(text(t.querySelector('[data-progress-count]'))).toBe('0 / 0');
    progressDialog.close();
    flushSync();
    expect(t.querySelector('#progress-dialog')).toBeNull();
  });

  it('shows a burst of progress reports as its newest, at most every 100 ms', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    try {
      const t = render(ProgressDialog);
      const report = (name: string) => progressDialog.update({ name, count: 1, progress: 0.5, totalCount: 2, totalProgress: 0.25 });
      const shown = () => (flushSync(), text(t.querySelector('[data-progress-name]')));
      report('a');
      expect(shown()).toBe('a'); // the first at once
      vi.advanceTimersByTime(10);
      report('b');
      report('c');
      expect(shown()).toBe('a');
      vi.advanceTimersByTime(100);
      expect(shown()).toBe('c'); // then the newest
      vi.advanceTimersByTime(10);
      report('d');
      progressDialog.close(); // nothing waiting survives the close
      vi.advanceTimersByTime(200);
      flushSync();
      expect(t.querySelector('#progress-dialog')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['beside_asset', ['关闭']],
    ['flat', ['关闭', '打开导出文件夹']]
  ] as const)('export success in mode %s offers %j', (mode, buttons) => {
    exportSettings.mode = mode;
    const t = render(ExportSuccessDialog);
    resultBus.emit('Media', { outputPath: '/out', text: '共3个' });
    flushSync();
    const d = t.querySelector('#export-success');
    expect(text(d)).toContain('可继续选择其他格式导出。');
    expect(text(d)).toContain('共3个');
    expect([...d!.querySelectorAll('button')].map((b) => b.textContent)).toEqual(buttons);
  });

  it('the chooser without the beside choice switches the mode to flat', () => {
    const t = render(OutputModeChooser, { besideAssetAvailable: false });
    expect(exportSettings.mode).toBe('flat');
    expect(text(t)).not.toContain('与素材放在一起');
    expect(text(t)).toContain('请选择导出位置');
  });
});

describe('toasts', () => {
  it('each disappears 3000 ms after it was raised, newest first', () => {
    vi.useFakeTimers();
    toast.success('a');
    vi.advanceTimersByTime(1000);
    toast.error('b');
    expect(get(toasts).map((t) => t.message)).toEqual(['b', 'a']);
    vi.advanceTimersByTime(2000);
    expect(get(toasts).map((t) => t.message)).toEqual(['b']);
    vi.advanceTimersByTime(1000);
    expect(get(toasts)).toEqual([]);
  });
});

describe('StartupGate', () => {
  it('shows the start log until the service runs, then the home content', async () => {
    resetStartForTests();
    wsOrigin.set('');
    const bridge = new FakeBridge({
      'plugin:updater|check': () => null,
      'plugin:shell|spawn': () => ({ pid: 1 }),
      allow_asset_scope: () => null,
      allow_dir: () => null
    });
    const children = createRawSnippet(() => ({ render: () => '<p id="home">home</p>' }));
    const t = render(StartupGate, {
      children,
      title: 'Morvane',
      deps: { bridge, clock: new FakeClock(), native: () => true, log: () => {}, report: () => {} }
    });
    await flush();
    expect(text(t.querySelector('h1'))).toBe('Morvane');
    const ch = String(bridge.argsOf('plugin:shell|spawn')?.onEvent);
    bridge.send(ch, 'Stdout', '检测显卡');
    flushSync();
    expect(text(t.querySelector('#start-log'))).toBe('检测显卡');
    expect(t.querySelector('#home')).toBeNull();
    bridge.send(ch, 'Stdout', 'Secret ' + 'ab'.repeat(32));
    bridge.send(ch, 'Stdout', 'Running on [::]:3000');
    await flush();
    await tick();
    expect(t.querySelector('#home')).not.toBeNull();
    expect(t.querySelector('#start-screen')).toBeNull();
    wsOrigin.set('');
    resetStartForTests();
  });

  it('three failed checks show the failure dialog', async () => {
    resetStartForTests();
    const clock = new FakeClock();
    const bridge = new FakeBridge({ 'plugin:process|exit': () => null });
    const t = render(StartupGate, {
      deps: { bridge, clock, native: () => true, log: () => {}, report: () => {} }
    });
    await clock.advance(5000);
    flushSync();
    const d = t.querySelector('#update-check-failed');
    expect(text(d)).toContain('检查更新失败');
    expect(text(d)).toContain('请确保网络通畅，建议关闭网络代理软件，并确保设备不处于政企内网环境中。');
    expect([...d!.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['已排查问题，仍无法启动', '关闭软件']);
    [...d!.querySelectorAll('button')][1].click();
    expect(bridge.calls.at(-1)).toEqual(['plugin:process|exit', { code: 0 }]);
    expect(bridge.commands()).not.toContain('plugin:shell|spawn');
    resetStartForTests();
  });
});
