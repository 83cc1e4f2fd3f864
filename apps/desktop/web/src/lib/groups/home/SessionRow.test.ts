// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import SessionRow from './SessionRow.svelte';

const mounted: Record<string, unknown>[] = [];
afterEach(() => {
  while (mounted.length) unmount(mounted.pop()!);
  document.body.innerHTML = '';
});

const NOW = Date.UTC(2026, 11, 15, 20, 0, 0);
const at = (ms: number) => new Date(NOW + ms).toISOString();
const H = 3_600_000;

function render(session: Record<string, unknown>, props: Record<string, unknown> = {}) {
  const calls: [string, unknown][] = [];
  const target = document.createElement('div');
  document.body.appendChild(target);
  mounted.push(
    mount(SessionRow as never, {
      target,
      props: {
        session: { id: 's1', title: 'Night', created_at: at(-H), ...session },
        canManage: true,
        now: NOW,
        onOpen: (id: string) => calls.push(['open', id]),
        onDelete: (s: { id: string }) => calls.push(['delete', s.id]),
        onToggleFavorite: (s: { id: string }) => calls.push(['favorite', s.id]),
        ...props
      } as never
    }) as Record<string, unknown>
  );
  flushSync();
  const q = (sel: string) => target.querySelector(sel) as HTMLElement | null;
  return { target, calls, q, chips: () => [...target.querySelectorAll('.chip')].map((c) => c.textContent!.trim()) };
}

describe('SessionRow', () => {
  it.each([
    ['two people recording, even after the end', { ended_at: at(-H), finished: true }, ['Ana', 'Bo'], ['REC 2']],
    ['upcoming: no status chip', { scheduled_for: at(3 * H) }, [], []],
    ['finished while cutting', { finished: true, ended_at: at(-9 * H), cut_state: 'cutting' }, [], ['FINISHED', 'CUTTING']],
    ['in progress, uncommitted', { started_at: at(-H), pulls_windowed: true }, [], ['IN PROGRESS', 'UNCOMMITTED']]
  ])('%s', (_name, session, recording, chips) => {
    const r = render(session, { recording });
    expect(r.chips()).toEqual(chips);
    if (recording.length) expect(r.q('.chip-recording')!.title).toBe('Ana, Bo');
  });

  it('an upcoming time is relative and in the info tone', () => {
    const r = render({ scheduled_for: at(3 * H) });
    expect(r.q('.time')!.textContent).toBe('In 3 hours');
    expect(r.q('.time')!.classList.contains('tone-info')).toBe(true);
  });

  it('without manage rights: a favourite shows a static star, no delete; a non-favourite no star at all', () => {
    let r = render({ favorited_at: at(-H) }, { canManage: false });
    expect(r.q('[role=img]')!.getAttribute('aria-label')).toBe('Favorited');
    expect([...r.target.querySelectorAll('button')].map((b) => b.dataset.testid)).toEqual(['session-title']);
    r = render({}, { canManage: false });
    expect(r.target.textContent).not.toMatch(/[★☆]/);
  });

  it('star and delete keep their clicks; the row opens on a click anywhere and through its title button', () => {
    const r = render({});
    r.q('button[aria-label="Favorite session"]')!.click();
    r.q('button[aria-label="Delete session"]')!.click();
    r.q('[data-testid=session-row]')!.click();
    const title = r.q('[data-testid=session-title]')!;
    expect(title.tagName).toBe('BUTTON');
    title.click();
    expect(r.calls).toEqual([['favorite', 's1'], ['delete', 's1'], ['open', 's1'], ['open', 's1']]);
    // No control inside another: the row itself is no button.
    expect(r.q('[data-testid=session-row]')!.getAttribute('role')).toBeNull();
  });

  it('a busy star is disabled; a favourite reads as pressed with its label', () => {
    const r = render({ favorited_at: at(-H) }, { favoriteBusy: true });
    const star = r.q('button[aria-label="Unfavorite session"]') as HTMLButtonElement;
    expect(star.disabled).toBe(true);
    expect(star.getAttribute('aria-pressed')).toBe('true');
    expect(star.title).toBe('Favorited — never auto-deleted, and the last session to go when storage is full');
  });
});
