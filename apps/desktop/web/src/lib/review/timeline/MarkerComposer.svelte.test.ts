// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import MarkerComposer from './MarkerComposer.svelte';
import type { MarkerPayload } from '../types';

let app: Record<string, unknown> | undefined;
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  document.body.innerHTML = '';
});

function render(types: string[]) {
  const sent: MarkerPayload[] = [];
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(MarkerComposer, { target, props: { playheadMs: 12_340, types, fightId: 'f1', onSubmit: (p: MarkerPayload) => sent.push(p), onClose: () => {} } }) as Record<string, unknown>;
  flushSync();
  const pill = (name: string) => [...target.querySelectorAll<HTMLButtonElement>('[role="radio"]')].find((b) => b.textContent?.trim() === name)!;
  const label = target.querySelector<HTMLInputElement>('input[aria-label="Label"]')!;
  const submit = (text: string) => {
    label.value = text;
    label.dispatchEvent(new Event('input', { bubbles: true }));
    target.querySelector<HTMLElement>('[data-testid="marker-composer"]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flushSync();
    return sent.at(-1);
  };
  return { target, pill, label, submit };
}

describe('marker composer', () => {
  it('a blank label submits the type’s fixed text, a written one is trimmed', () => {
    const { pill, label, submit } = render(['mid_pull_restart', 'round_start', 'bomb_plant', 'boss_cast']);
    expect([...document.querySelectorAll('[role="radio"]')].map((b) => b.textContent?.trim())).toEqual(['Mid-pull restart', 'Round start', 'Bomb plant', 'Boss Cast']);
    expect(label.placeholder).toBe('Mid-pull restart');
    for (const [key, pillName, text, want] of [
      ['mid_pull_restart', 'Mid-pull restart', '', 'Mid-pull restart'],
      ['round_start', 'Round start', '   ', 'Round start'],
      ['bomb_plant', 'Bomb plant', '\u00a0\t', 'Bomb plant'],
      ['boss_cast', 'Boss Cast', '  Adds spawn ', 'Adds spawn']
    ]) {
      pill(pillName).click();
      flushSync();
      expect(submit(text)).toEqual({ timestamp_ms: 12_300, marker_type: key, label: want, fight_id: 'f1' });
    }
  });

  it('draws Phase and Custom in different colours', () => {
    const { pill } = render(['phase', 'custom']);
    const colour = (name: string) => {
      const swatch = pill(name).querySelector<HTMLElement>('span')!;
      return swatch.style.getPropertyValue('--glyph') || swatch.style.background;
    };
    expect(colour('Phase')).toMatch(/^var\(--lv-/);
    expect(colour('Custom')).toMatch(/^var\(--lv-/);
    expect(colour('Phase')).not.toBe(colour('Custom'));
  });
});
