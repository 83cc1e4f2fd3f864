// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount, createRawSnippet } from 'svelte';
import { BreadcrumbBar, ConfirmModal, EmptyState, LoadingBlock, PageHeader, ToggleSwitch } from '$lib/shared/kit';

const mounted: Record<string, unknown>[] = [];
function render<P extends Record<string, unknown>>(component: unknown, props: P) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  const c = mount(component as never, { target, props: props as never });
  mounted.push(c as Record<string, unknown>);
  flushSync();
  return target;
}
afterEach(() => {
  while (mounted.length) unmount(mounted.pop()!);
  document.body.innerHTML = '';
});

const HOSTILE = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

describe('service text is shown as text', () => {
  it.each([
    ['PageHeader', PageHeader, { eyebrow: HOSTILE, title: HOSTILE, subtitle: HOSTILE }],
    ['EmptyState', EmptyState, { eyebrow: HOSTILE, title: HOSTILE, body: HOSTILE }],
    ['BreadcrumbBar', BreadcrumbBar, { crumbs: [{ label: HOSTILE, href: '/a' }, { label: HOSTILE }] }],
    ['ConfirmModal', ConfirmModal, { open: true, title: HOSTILE, description: HOSTILE, confirmLabel: HOSTILE }],
    ['LoadingBlock', LoadingBlock, { label: HOSTILE }]
  ])('%s', (_name, component, props) => {
    const el = render(component, props);
    expect(el.querySelector('img, b')).toBeNull();
    expect(el.textContent).toContain(HOSTILE);
  });
});

describe('ConfirmModal', () => {
  it('is absent while closed', () => {
    const el = render(ConfirmModal, { open: false, title: 'Delete?' });
    expect(el.querySelector('dialog')).toBeNull();
  });

  it('a click on the backdrop cancels, one inside the dialog does not', () => {
    const onCancel = vi.fn();
    const el = render(ConfirmModal, { open: true, title: 'Delete?', onCancel });
    const dialog = el.querySelector('dialog')!;
    expect(dialog.open).toBe(true);
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)?.textContent).toBe('Delete?');
    (el.querySelector('.lv-dialog') as HTMLElement).click();
    expect(onCancel).not.toHaveBeenCalled();
    (el.querySelector('[data-testid=confirm-backdrop]') as HTMLElement).click();
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it.each([
    [false, 1],
    [true, 0]
  ])('Esc with busy %s cancels %i times and leaves the dialog open', (busy, calls) => {
    const onCancel = vi.fn();
    const el = render(ConfirmModal, { open: true, title: 'Delete?', busy, onCancel });
    const dialog = el.querySelector('dialog')!;
    const from = document.activeElement && dialog.contains(document.activeElement) ? document.activeElement : dialog;
    from.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    expect(onCancel).toHaveBeenCalledTimes(calls);
    expect(dialog.open).toBe(true);
  });

  it('while busy: "Working…", both buttons disabled, the backdrop does nothing', () => {
    const onCancel = vi.fn();
    const el = render(ConfirmModal, { open: true, title: 'Delete?', busy: true, tone: 'danger', onCancel });
    const [cancel, confirm] = [...el.querySelectorAll('button')];
    expect(confirm.textContent?.trim()).toBe('Working…');
    expect(cancel.disabled && confirm.disabled).toBe(true);
    expect(confirm.className).toContain('lv-btn-danger');
    (el.querySelector('[data-testid=confirm-backdrop]') as HTMLElement).click();
    expect(onCancel).not.toHaveBeenCalled();
  });

  it('defaults, confirmDisabled and the extra content', () => {
    const onConfirm = vi.fn();
    const children = createRawSnippet(() => ({ render: () => '<p class="extra">Also removes 3 POVs</p>' }));
    const el = render(ConfirmModal, { open: true, title: 'Go?', onConfirm, children });
    const [cancel, confirm] = [...el.querySelectorAll('button')];
    expect([cancel.textContent?.trim(), confirm.textContent?.trim()]).toEqual(['Cancel', 'Confirm']);
    expect(el.querySelector('.extra')?.textContent).toBe('Also removes 3 POVs');
    confirm.click();
    expect(onConfirm).toHaveBeenCalledTimes(1);
    const el2 = render(ConfirmModal, { open: true, title: 'Go?', confirmDisabled: true, onConfirm });
    expect(el2.querySelectorAll('button')[1].disabled).toBe(true);
  });
});

describe('ToggleSwitch', () => {
  it('reports the opposite of checked and keeps its own state', () => {
    const onchange = vi.fn();
    const el = render(ToggleSwitch, { checked: true, onchange });
    const b = el.querySelector('button')!;
    expect(b.getAttribute('role')).toBe('switch');
    expect(b.getAttribute('aria-checked')).toBe('true');
    expect(b.getAttribute('aria-label')).toBe('Toggle');
    b.click();
    flushSync();
    expect(onchange).toHaveBeenCalledWith(false);
    expect(b.getAttribute('aria-checked')).toBe('true');
  });
});

describe('BreadcrumbBar and EmptyState', () => {
  it('crumbs with an address are links, the last is plain, separated by ›', () => {
    const el = render(BreadcrumbBar, { crumbs: [{ label: 'Rosters', href: '/' }, { label: 'Night 4' }] });
    expect([...el.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(['/']);
    expect(el.textContent?.replace(/\s+/g, '')).toBe('Rosters›Night4');
  });

  it('an empty body is left out', () => {
    const el = render(EmptyState, { title: 'No nights yet', body: '' });
    expect(el.querySelectorAll('p')).toHaveLength(1);
  });
});
