// @vitest-environment happy-dom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import AlertStack from './AlertStack.svelte';
import BriefProgressDialog from './BriefProgressDialog.svelte';
import ProgressDialog from './ProgressDialog.svelte';
import { alerts, stack } from './alerts';
import { dialogWidthClasses, setsWidth } from './dialogSize';
import { nextInCycle } from './focusTrap';
import { briefProgressDialog, progressDialog } from './progress';

const mounted: Array<Record<string, unknown>> = [];
// eslint-disable-next-line @typescript-eslint/no-explicit-any
function render(Component: any) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  mounted.push(mount(Component, { target, props: {} }));
  flushSync();
  return target;
}

afterEach(() => {
  progressDialog.close();
  briefProgressDialog.close();
  stack.set([]);
  flushSync();
  for (const app of mounted.splice(0)) unmount(app);
  document.body.innerHTML = '';
});

/** The z-index of the layer that holds a dialog panel. */
const layerOf = (panel: Element | null) => Number((panel?.parentElement as HTMLElement | null)?.style.zIndex);

describe('dialog widths', () => {
  it.each([
    ['w-[448px]', true],
    ['max-w-lg', false],
    ['max-w-5xl', false],
    ['sm:w-96', true],
    ['min-w-0 max-w-md', false]
  ])('%s sets a width: %s', (classes, own) => {
    expect(setsWidth(classes)).toBe(own);
    const panel = dialogWidthClasses(classes).split(' ');
    // Never two widths on one panel: which one wins would depend on the style sheet's order.
    expect(panel.includes('w-full')).toBe(!own);
    expect(panel).toEqual(expect.arrayContaining(classes.split(' ')));
  });

  it('both progress dialogs have their own width of 448 px, not the full width', () => {
    const t = render(ProgressDialog);
    render(BriefProgressDialog);
    progressDialog.open();
    briefProgressDialog.open();
    flushSync();
    for (const id of ['#progress-dialog', '#brief-progress-dialog']) {
      const classes = document.querySelector(id)!.classList;
      expect(classes.contains('w-[448px]'), id).toBe(true);
      expect(classes.contains('w-full'), id).toBe(false);
    }
    expect(t.querySelector('#progress-dialog')).not.toBeNull();
  });
});

describe('dialog stacking', () => {
  it('a dialog that opens later lies above one that opened earlier, wherever it sits in the page', () => {
    // The progress dialog comes first in the page, the brief one after it.
    render(ProgressDialog);
    render(BriefProgressDialog);
    briefProgressDialog.open();
    flushSync();
    progressDialog.open();
    flushSync();
    const progress = () => layerOf(document.querySelector('#progress-dialog'));
    const brief = () => layerOf(document.querySelector('#brief-progress-dialog'));
    expect(progress()).toBeGreaterThan(brief());

    // Closed and opened again, the brief one is the newest.
    briefProgressDialog.close();
    flushSync();
    briefProgressDialog.open();
    flushSync();
    expect(brief()).toBeGreaterThan(progress());

    // An update of an open dialog does not reorder.
    progressDialog.update({ name: 'x', count: 1, progress: 0.5, totalCount: 2, totalProgress: 0.25 });
    flushSync();
    expect(brief()).toBeGreaterThan(progress());
  });

  it('each alert lies above the ones before it, and above a dialog opened before them', () => {
    render(AlertStack);
    render(ProgressDialog); // later in the page than the alerts
    progressDialog.open();
    flushSync();
    void alerts.error({ title: 'first' });
    void alerts.confirm({ title: 'second' });
    flushSync();
    const [first, second] = [...document.querySelectorAll('[role="dialog"][id^="alert-"]')];
    expect(layerOf(second)).toBeGreaterThan(layerOf(first));
    expect(layerOf(first)).toBeGreaterThan(layerOf(document.querySelector('#progress-dialog')));
  });

  it('dialogs stay below the notices (z-index 100)', () => {
    render(ProgressDialog);
    progressDialog.open();
    flushSync();
    const z = layerOf(document.querySelector('#progress-dialog'));
    expect(z).toBeGreaterThanOrEqual(50);
    expect(z).toBeLessThan(100);
  });
});

describe('keyboard focus of dialogs', () => {
  it.each([
    // items, from, back, to
    [['a', 'b', 'c'], 'a', false, 'b'],
    [['a', 'b', 'c'], 'c', false, 'a'],
    [['a', 'b', 'c'], 'a', true, 'c'],
    [['a', 'b', 'c'], null, false, 'a'],
    [['a', 'b', 'c'], null, true, 'c'],
    [['a', 'b', 'c'], 'outside', false, 'a'],
    [['a'], 'a', false, 'a'],
    [[], null, false, null]
  ])('Tab in %j from %s (back: %s) goes to %s', (items, from, back, to) => {
    expect(nextInCycle(items, from, back)).toBe(to);
  });

  const tab = (shiftKey = false) =>
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true }));

  it('an open dialog keeps Tab inside itself and gives the focus back when it closes', async () => {
    const page = document.createElement('button');
    page.textContent = '导出';
    document.body.appendChild(page);
    render(AlertStack);
    page.focus();
    const answer = alerts.confirm({ title: 'leave?' });
    flushSync();
    const dialog = document.querySelector('[role="dialog"]')!;
    const [close, ok] = [...dialog.querySelectorAll('button')];
    expect(document.activeElement).toBe(close);
    tab();
    expect(document.activeElement).toBe(ok);
    tab();
    expect(document.activeElement).toBe(close);
    tab(true);
    expect(document.activeElement).toBe(ok);

    // A focus that lands behind the dialog is taken back.
    page.focus();
    expect(dialog.contains(document.activeElement)).toBe(true);

    ok.click();
    expect(await answer).toBe(true);
    flushSync();
    expect(document.activeElement).toBe(page);
  });

  it('a dialog without controls holds the focus on itself; the one above it holds it while open', () => {
    const page = document.createElement('button');
    document.body.appendChild(page);
    render(ProgressDialog);
    render(AlertStack);
    page.focus();
    progressDialog.open();
    flushSync();
    const progress = document.querySelector<HTMLElement>('#progress-dialog')!;
    expect(document.activeElement).toBe(progress);
    tab();
    expect(document.activeElement).toBe(progress);

    void alerts.error({ title: 'failed' });
    flushSync();
    const alert = document.querySelector('#alert-error')!;
    expect(document.activeElement).toBe(alert.querySelector('button'));
    progress.focus();
    expect(alert.contains(document.activeElement)).toBe(true);

    stack.set([]);
    flushSync();
    expect(document.activeElement).toBe(progress);
    progressDialog.close();
    flushSync();
    expect(document.activeElement).toBe(page);
  });
});
