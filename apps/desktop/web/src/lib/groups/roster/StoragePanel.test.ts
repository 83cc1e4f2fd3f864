// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { api } from '$lib/shared/api';
import StoragePanel from './StoragePanel.svelte';
import DeleteSessionSheet from '$lib/shared/sessions/DeleteSessionSheet.svelte';

const mounted: Record<string, unknown>[] = [];
function render(component: unknown, props: Record<string, unknown>) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  mounted.push(mount(component as never, { target, props: props as never }) as Record<string, unknown>);
  flushSync();
  return target;
}
// The local adapter answers in microtasks only: one macrotask later every reply has landed.
const settle = async () => {
  await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

type Answer = (path: string) => Promise<unknown>;
let answer: Answer;
const asked: string[] = [];
beforeEach(() => {
  asked.length = 0;
  api.setLocalAdapter({ request: (_m, path) => (asked.push(path), answer(path)) });
});
afterEach(() => {
  while (mounted.length) unmount(mounted.pop()!);
  document.body.innerHTML = '';
  api.setLocalAdapter(null);
});

const GB = 1e9;
const group = (used: number, limit = 1000 * GB) => ({ id: 'g1', name: 'Kanso', game: null, storage_used_bytes: used, storage_limit_bytes: limit });
const DAY = 86_400_000;
const eviction = (n: number, inDays: number) => ({
  session_id: `s${n}`, title: `Night ${n}`, created_at: '2026-01-05T20:00:00.000Z', bytes: 30 * GB,
  effective_at: new Date(Date.now() + inDays * DAY + 60_000).toISOString()
});

// The back end's recordings folder, as get_recent_recordings lists it.
let folder: unknown[] = [];
window.__lorvek = {
  invoke: async (command: string) => {
    if (command !== 'get_recent_recordings') throw new Error(`unexpected ${command}`);
    return [...folder];
  },
  listen: async () => () => undefined
};

describe('StoragePanel', () => {
  it("lists the user's own captures on this machine beside the group's storage, and says when there are none", async () => {
    answer = async () => ({ scheduled: [] });
    folder = [
      { file_path: '/home/p/Videos/lorvek/a/capture.mp4', file_name: 'capture.mp4', size_bytes: 3 * 1024 * 1024, modified_at_epoch_ms: Date.UTC(2026, 11, 15, 19) },
      { file_path: '/home/p/Videos/lorvek/b/clip.mkv', file_name: 'clip.mkv', size_bytes: 1536, modified_at_epoch_ms: Date.UTC(2026, 11, 14, 19) }
    ];
    const el = render(StoragePanel, { group: group(5 * GB), sessionsHref: '/' });
    await settle();
    const local = el.querySelector('[data-testid=storage-local-captures]')!;
    expect(local.querySelector('.lv-eyebrow')!.textContent).toBe('Captures on this machine');
    const rows = [...local.querySelectorAll('[data-testid=recent-capture]')];
    expect(rows.map((r) => [r.querySelector('[data-testid=capture-type]')!.textContent, r.querySelector('.name')!.textContent, r.querySelector('[data-testid=capture-size]')!.textContent])).toEqual([
      ['MP4', 'capture.mp4', '3.0 MiB'],
      ['MKV', 'clip.mkv', '1.5 KiB']
    ]);
    // The group's figures stay the service's.
    expect(el.querySelector('.figure')!.textContent).toBe('5 GB of 1 TB');

    folder = [];
    const empty = render(StoragePanel, { group: group(5 * GB), sessionsHref: '/' });
    await settle();
    expect(empty.querySelector('[data-testid=storage-local-captures] .note')!.textContent).toBe('No local captures yet. Hit Record to grab your first POV.');
  });

  it('below the limit: percent, free space and the rate; a warn bar from 85 %', async () => {
    answer = async () => ({ scheduled: [], zone: 'ok', hard_over_since: null });
    const el = render(StoragePanel, { group: group(845 * GB), sessionsHref: '/' });
    await settle();
    expect(el.querySelector('.line')!.textContent).toContain('85% USED · 155 GB FREE');
    expect(el.querySelector('.line')!.textContent).toContain('≈ 6 MORE SESSIONS AT THIS RATE');
    expect(el.querySelector('[data-testid=usage-bar] .fill')!.classList.contains('warn')).toBe(true);
    expect(el.querySelector('.full')).toBeNull();
    expect(asked).toEqual(['/api/groups/g1/storage']);
  });

  it('a nearly empty group still shows a sliver', async () => {
    answer = async () => ({ scheduled: [] });
    const el = render(StoragePanel, { group: group(5 * GB), sessionsHref: '/' });
    expect((el.querySelector('[data-testid=usage-bar] .fill') as HTMLElement).style.width).toBe('2%');
  });

  it('full: heading from the first eviction, three rows and a toggle for the rest, urgency by days', async () => {
    answer = async () => ({ scheduled: [eviction(1, 5), eviction(2, 6), eviction(3, -1), eviction(4, 30)], zone: 'soft' });
    const el = render(StoragePanel, { group: group(1000 * GB), sessionsHref: '/?group=g1' });
    expect(el.textContent).toContain('Loading the eviction schedule…');
    await settle();
    expect(el.querySelector('.line')!.textContent).toBe('100% USED · NEW UPLOADS PUSH OUT THE OLDEST');
    expect(el.querySelector('.heading')!.textContent).toMatch(/^Full — your oldest sessions start expiring on \d{1,2} \w{3} \d{4}$/);
    let rows = [...el.querySelectorAll('[data-testid=eviction]')];
    expect(rows.map((r) => r.querySelector('.title')!.textContent)).toEqual(['Night 1', 'Night 2', 'Night 3']);
    expect(rows.map((r) => !!r.querySelector('.urgent'))).toEqual([true, false, true]);
    const toggle = el.querySelector('.toggle') as HTMLButtonElement;
    expect(toggle.textContent!.trim()).toBe('Review all 4 sessions →');
    toggle.click();
    flushSync();
    rows = [...el.querySelectorAll('[data-testid=eviction]')];
    expect(rows).toHaveLength(4);
    expect(toggle.textContent!.trim()).toBe('Show fewer');
  });

  it('a failed schedule request leaves "Full" and the empty schedule', async () => {
    answer = async () => {
      throw new Error('down');
    };
    const el = render(StoragePanel, { group: group(1200 * GB), sessionsHref: '/' });
    await settle();
    expect(el.querySelector('.heading')!.textContent).toBe('Full');
    expect(el.textContent).toContain('Nothing scheduled yet — the next reconcile pass picks it up.');
  });
});

describe('DeleteSessionSheet', () => {
  const calls: string[] = [];
  const base = { groupName: 'Team', onConfirm: () => calls.push('confirm'), onCancel: () => calls.push('cancel') };
  beforeEach(() => {
    calls.length = 0;
  });

  it('renders nothing without a session; the body placeholder is replaced once', () => {
    expect(render(DeleteSessionSheet, { ...base, session: null }).innerHTML).not.toContain('dialog');
    const el = render(DeleteSessionSheet, { ...base, session: { id: 's', title: 'Prog' }, body: 'Gone from {groupName}, not {groupName}.' });
    expect(el.querySelector('h2')!.textContent).toBe('“Prog”');
    expect(el.querySelector('p.mt-3')!.textContent).toBe('Gone from Team, not {groupName}.');
  });

  it('while busy the scrim does nothing and both buttons are disabled; the surface never cancels', () => {
    const el = render(DeleteSessionSheet, { ...base, session: { id: 's', title: 'Prog' }, busy: true });
    const buttons = [...el.querySelectorAll('button')];
    expect(buttons.map((b) => [b.textContent!.trim(), b.disabled])).toEqual([['Cancel', true], ['Deleting…', true]]);
    (el.querySelector('[data-testid=delete-session-scrim]') as HTMLElement).click();
    (el.querySelector('.lv-dialog') as HTMLElement).click();
    expect(calls).toEqual([]);
  });

  it('not busy: the scrim cancels, the danger button confirms', () => {
    const el = render(DeleteSessionSheet, { ...base, session: { id: 's', title: 'Prog' } });
    (el.querySelector('[data-testid=delete-session-scrim]') as HTMLElement).click();
    (el.querySelector('.lv-dialog') as HTMLElement).click();
    [...el.querySelectorAll('button')].find((b) => b.textContent!.trim() === 'Delete session')!.click();
    expect(calls).toEqual(['cancel', 'confirm']);
  });
});
