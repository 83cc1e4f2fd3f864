import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AUTOSAVE_DELAY_MS, EditorState } from './editor-state.svelte';
import type { Document } from './records';

type Sent = { expected_rev: number; title: string; body: string };

function harness(reply: (sent: Sent) => Promise<Document>) {
  const sent: Sent[] = [];
  const saved: Document[] = [];
  const state = new EditorState({ body: 'one', title: 'T', rev: 3 }, (b) => (sent.push(b), reply(b)), (d) => saved.push(d));
  return { state, sent, saved };
}

const ok = (s: Sent) => Promise.resolve({ rev: s.expected_rev + 1, body: s.body, title: s.title } as Document);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('EditorState', () => {
  it('sends after the quiet delay, and nothing when the body came back or only the title’s spaces changed', async () => {
    const { state, sent } = harness(ok);
    state.markdown = 'two';
    state.schedule();
    state.markdown = 'one';
    state.titleInput = 'T   ';
    state.schedule();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(sent).toEqual([]);
    expect(state.stateLabel).toBe('rev 3');
    state.markdown = 'two';
    state.schedule();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS - 1);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([{ expected_rev: 3, title: 'T', body: 'two' }]);
    expect(state.stateLabel).toBe('Saved · rev 4');
  });

  it('sends a save that falls due while another runs as soon as that one ends', async () => {
    let release!: () => void;
    const { state, sent } = harness((s) => new Promise((r) => (release = () => r({ rev: s.expected_rev + 1 } as Document))));
    state.markdown = 'two';
    void state.save();
    expect(state.stateLabel).toBe('Saving…');
    state.markdown = 'three';
    state.schedule();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(sent).toHaveLength(1);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.map((s) => [s.expected_rev, s.body])).toEqual([[3, 'two'], [4, 'three']]);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(state.unsaved).toBe(false);
  });

  it('converts rich changes only when a save takes the body, and keeps edits made meanwhile pending', async () => {
    const { state, sent } = harness(ok);
    let view = 'one';
    const conversions: string[] = [];
    let finish: (() => void) | null = null;
    state.convertRich = () =>
      new Promise((resolve) => {
        const html = view;
        conversions.push(html);
        finish = () => resolve(html);
      });
    // Keystrokes only mark the body; a change and its undo within the delay send nothing.
    for (const text of ['on', 'one!', 'one']) {
      view = text;
      state.richChanged();
    }
    expect(conversions).toEqual([]);
    expect(state.stateLabel).toBe('Unsaved');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    finish!();
    await vi.advanceTimersByTimeAsync(0);
    expect(conversions).toEqual(['one']);
    expect(sent).toEqual([]);
    expect(state.stateLabel).toBe('rev 3');

    view = 'two';
    state.richChanged();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    // Typed while the body converts: sent with the next save, not lost.
    view = 'three';
    state.richChanged();
    finish!();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.map((s) => s.body)).toEqual(['two']);
    expect(state.unsaved).toBe(true);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    finish!();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.map((s) => s.body)).toEqual(['two', 'three']);
    expect(state.stateLabel).toBe('Saved · rev 5');
  });

  it('flushes a pending save at once when the editor goes away', async () => {
    const { state, sent } = harness(ok);
    state.markdown = 'two';
    state.schedule();
    state.dispose();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.map((s) => s.body)).toEqual(['two']);
  });

  it('never sends a blank title, and reports ordinary failures in the error line', async () => {
    const { state, sent } = harness(() => Promise.reject(Object.assign(new Error('nope'), { status: 409, body: { message: 'nope' } })));
    state.titleInput = '  ';
    expect(await state.save()).toBe(false);
    expect(state.error).toBe('A document needs a title');
    state.titleInput = 'T';
    state.markdown = 'two';
    expect(await state.save()).toBe(false);
    expect(sent).toHaveLength(1);
    expect(state.error).toBe('nope');
    expect(state.conflict).toBeNull();
    expect(state.unsaved).toBe(true);
  });

  it('settles a conflict by saving mine over their rev, or by taking theirs', async () => {
    const current = { rev: 9, title: 'Theirs', body: 'their words', updated_by_name: 'Aki' };
    let refuse = true;
    const { state, sent } = harness((s) =>
      refuse ? Promise.reject({ status: 409, body: { message: 'Aki saved rev 9', current } }) : ok(s)
    );
    state.markdown = 'mine';
    expect(await state.save()).toBe(false);
    expect(state.conflict?.current.rev).toBe(9);
    expect(state.stateLabel).toBe('not saved');
    refuse = false;
    expect(await state.saveMine()).toBe(true);
    expect(sent.at(-1)).toEqual({ expected_rev: 9, title: 'T', body: 'mine' });
    expect(state.conflict).toBeNull();

    refuse = true;
    state.markdown = 'again';
    await state.save();
    const before = sent.length;
    state.takeTheirs();
    expect([state.markdown, state.titleInput, state.expectedRev, state.unsaved]).toEqual(['their words', 'Theirs', 9, false]);
    expect(sent).toHaveLength(before);
  });
});
