// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import { mount, tick, unmount } from 'svelte';
import Page from './+page.svelte';
import { setNativeSide, type NativeSide } from '$lib/native';

async function render(side: NativeSide | null) {
  setNativeSide(side);
  const target = document.createElement('div');
  document.body.appendChild(target);
  const app = mount(Page, { target });
  for (let i = 0; i < 5; i++) await tick();
  const status = target.querySelector('#bridge-status') as HTMLElement;
  return { app, target, status };
}

afterEach(() => {
  setNativeSide(null);
  document.body.innerHTML = '';
});

describe('home page (bridge check)', () => {
  it.each([
    ['answered', async () => '2.23.1', 'ok', '2.23.1'],
    [
      'refused',
      async () => {
        throw 'Command plugin:app|version not allowed by ACL';
      },
      'error',
      'Command plugin:app|version not allowed by ACL'
    ]
  ])('shows the product and the version call %s', async (_name, answer, state, text) => {
    const calls: string[] = [];
    const { app, target, status } = await render({
      invoke: (cmd) => {
        calls.push(cmd);
        return answer();
      }
    });
    expect(target.querySelector('#product-name')?.textContent).toBe('Morvane');
    expect(calls).toEqual(['plugin:app|version']);
    expect(status.dataset.state).toBe(state);
    expect(status.textContent).toContain(text);
    unmount(app);
  });

  it('outside the application makes no call', async () => {
    const { app, status } = await render(null);
    expect(status.dataset.state).toBe('unavailable');
    unmount(app);
  });
});
