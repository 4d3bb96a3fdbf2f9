// @vitest-environment happy-dom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Media } from '../media/types';
import NumberField from './NumberField.svelte';
import RadioGroup from './RadioGroup.svelte';
import TaskListPanel from './TaskListPanel.svelte';
import PlaybackControls from './player/PlaybackControls.svelte';
import DeliverModeDialog from './variant/DeliverModeDialog.svelte';

const mounted: Array<Record<string, unknown>> = [];
// eslint-disable-next-line @typescript-eslint/no-explicit-any
function render(Component: any, props: Record<string, unknown> = {}) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  mounted.push(mount(Component, { target, props }));
  flushSync();
  return target;
}

afterEach(() => {
  for (const app of mounted.splice(0)) unmount(app);
  document.body.innerHTML = '';
});

const asset = (id: string, base: string) => ({ id, asset: { id, original: { base } } as unknown as Media });

describe('TaskListPanel', () => {
  it('lists the names as text, selects by click and by Enter, and deletes a row without selecting it', () => {
    const onChange = vi.fn();
    const onDelete = vi.fn();
    const target = render(TaskListPanel, {
      tasks: [asset('a', '<b>粗体</b>.mp4'), asset('b', 'b.mp4')],
      currentId: 'a',
      onAdd: () => {},
      onChange,
      onDelete
    });
    const rows = target.querySelectorAll<HTMLElement>('[data-task-id]');
    expect(rows[0].querySelector('span')!.textContent).toBe('<b>粗体</b>.mp4');
    expect(target.querySelector('b')).toBeNull();
    expect(rows[0].getAttribute('aria-current')).toBe('true');
    rows[1].querySelector<HTMLElement>('[data-delete-task]')!.click();
    expect(onDelete).toHaveBeenCalledWith('b');
    expect(onChange).not.toHaveBeenCalled();
    rows[1].dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    rows[0].click();
    expect(onChange.mock.calls).toEqual([['b'], ['a']]);
  });

  it("shows the page's own names and tags where it gives them", () => {
    const tasks = [
      { id: 'a', asset: { original: { base: 'a.mp4' } }, shown: 'a (1).mp4', templated: true },
      { id: 'b', asset: { original: { base: 'b.mp4' } }, shown: 'b.mp4', templated: false }
    ];
    const target = render(TaskListPanel, {
      tasks,
      onAdd: () => {},
      onChange: () => {},
      onDelete: () => {},
      label: (t: (typeof tasks)[number]) => t.shown,
      tag: (t: (typeof tasks)[number]) => (t.templated ? '模板' : null)
    });
    const rows = target.querySelectorAll<HTMLElement>('[data-task-id]');
    expect(rows[0].querySelector('span[title]')!.textContent).toBe('a (1).mp4');
    expect(rows[0].querySelector('span[title]')!.getAttribute('title')).toBe('a (1).mp4');
    expect(rows[0].querySelector('[data-task-tag]')!.textContent).toBe('模板');
    expect(rows[1].querySelector('[data-task-tag]')).toBeNull();
  });
});

describe('NumberField', () => {
  function field(props: Record<string, unknown>) {
    let value = props.value as number;
    const target = render(NumberField, {
      ...props,
      get value() {
        return value;
      },
      set value(v: number) {
        value = v;
      }
    });
    const input = target.querySelector('input')!;
    const commit = (text: string) => {
      input.value = text;
      input.dispatchEvent(new Event('change', { bubbles: true }));
      flushSync();
    };
    return { input, commit, value: () => value };
  }

  it('shows the step decimals and takes a typed value unchanged, also outside the limits', () => {
    const f = field({ value: 3, step: 0.01 });
    expect(f.input.value).toBe('3.00');
    f.commit('150');
    expect(f.value()).toBe(150);
  });

  it('gives NaN for an emptied field', () => {
    const f = field({ value: 5, max: 99 });
    f.commit('');
    expect(f.value()).toBeNaN();
    expect(f.input.required).toBe(true);
  });
});

describe('RadioGroup', () => {
  it('uses the wide spacing for all options once one has a description', () => {
    const plain = render(RadioGroup, { options: [{ value: 'a', name: 'A' }, { value: 'b', name: 'B' }], value: 'a' });
    expect(plain.querySelector('[data-radio-list]')!.className).toContain('gap-y-1.5');
    const described = render(RadioGroup, {
      name: '导出格式',
      options: [{ value: 'a', name: 'A', description: '说明' }, { value: 'b', name: 'B', disabled: true }],
      value: 'a'
    });
    expect(described.querySelector('[data-radio-list]')!.className).toContain('gap-y-3');
    expect(described.querySelector('h2')!.textContent).toBe('导出格式');
    expect(described.querySelector<HTMLInputElement>('[data-radio-value="b"] input')!.disabled).toBe(true);
  });
});

describe('PlaybackControls', () => {
  it('stop pauses at 0; the second button plays and pauses', () => {
    let paused = false;
    let currentTime = 12;
    const calls: string[] = [];
    const target = render(PlaybackControls, {
      get paused() {
        return paused;
      },
      set paused(v: boolean) {
        paused = v;
      },
      get currentTime() {
        return currentTime;
      },
      set currentTime(v: number) {
        currentTime = v;
      },
      onPlay: () => calls.push('play'),
      onPause: () => calls.push('pause'),
      onStop: () => calls.push('stop')
    });
    target.querySelector<HTMLElement>('[data-stop]')!.click();
    expect([paused, currentTime]).toEqual([true, 0]);
    target.querySelector<HTMLElement>('[data-play-pause]')!.click();
    flushSync();
    target.querySelector<HTMLElement>('[data-play-pause]')!.click();
    expect(calls).toEqual(['stop', 'play', 'pause']);
  });
});

describe('DeliverModeDialog', () => {
  it('refuses "下一步" with an equal count and goes on with a smaller one', () => {
    const settings = {
      deliverMode: 'random_for_each_video' as const,
      deliverCount: 3,
      videoCount: 1,
      variantCount: 3,
      wording: {
        all: (m: number) => `每个视频与每个图片依次匹配，将导出${m}个作品`,
        perVideo: (t: number) => `个图片匹配，将导出${t}个作品`,
        forAllOpening: '随机匹配视频与图片，直到导出',
        equalResult: '相同'
      }
    };
    const onNext = vi.fn();
    const target = render(DeliverModeDialog, { showModal: true, settings, onNext });
    expect(target.querySelector('[data-max-deliver-count]')!.textContent).toBe('3');
    expect(() => target.querySelector<HTMLElement>('[data-next]')!.click()).toThrow('相同');
    expect(onNext).not.toHaveBeenCalled();
    settings.deliverCount = 2;
    target.querySelector<HTMLElement>('[data-next]')!.click();
    expect(onNext).toHaveBeenCalledTimes(1);
  });
});
