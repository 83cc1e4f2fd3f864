// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Scrubber from './Scrubber.svelte';
import type { Marker } from '../types';

let app: Record<string, unknown> | undefined;
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  document.body.innerHTML = '';
});

const marker = (id: string, timestamp_ms: number, marker_type = 'custom'): Marker => ({ id, timestamp_ms, marker_type, label: id });

function render(markers: Marker[], duration = 100) {
  const props = $state({ playhead: 0, duration, setPlayhead: () => {}, markers, povTracks: [] });
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Scrubber, { target, props }) as Record<string, unknown>;
  flushSync();
  const pinEls = () => [...target.querySelectorAll<HTMLElement>('[data-testid="marker-pin"]')];
  const pins = () => pinEls().map((p) => [p.style.left, p.title, [...p.classList].find((c) => c.startsWith('tone-'))]);
  return { props, pinEls, pins };
}

describe('scrubber pins', () => {
  it('draws one pin per marker with its place, hover text and colour', () => {
    const { pins } = render([marker('Pull', 0, 'pull'), marker('Bram falls', 42_000, 'death'), marker('Adds', 75_500, 'phase')]);
    expect(pins()).toEqual([
      ['0%', '0:00 · Pull', 'tone-other'],
      ['42%', '0:42 · Bram falls', 'tone-death'],
      ['75.5%', '1:15 · Adds', 'tone-phase']
    ]);
  });

  it('follows markers added, removed and changed, and a new span', () => {
    const { props, pins } = render([marker('a', 10_000), marker('b', 20_000)]);
    props.markers.push(marker('c', 50_000, 'wipe'));
    flushSync();
    expect(pins().map((p) => p[1])).toEqual(['0:10 · a', '0:20 · b', '0:50 · c']);

    props.markers.splice(0, 1);
    flushSync();
    expect(pins().map((p) => p[1])).toEqual(['0:20 · b', '0:50 · c']);

    props.markers[0].marker_type = 'clear';
    props.markers[0].timestamp_ms = 30_000;
    flushSync();
    expect(pins()[0]).toEqual(['30%', '0:30 · b', 'tone-clear']);

    props.markers = [marker('d', 60_000)];
    flushSync();
    expect(pins()).toEqual([['60%', '1:00 · d', 'tone-other']]);

    props.duration = 200;
    flushSync();
    expect(pins()).toEqual([['30%', '1:00 · d', 'tone-other']]);

    props.markers = [];
    flushSync();
    expect(pins()).toEqual([]);
  });

  it('leaves the pins alone while the playhead moves', () => {
    const { props, pinEls } = render([marker('a', 10_000), marker('b', 20_000)]);
    const before = pinEls();
    props.playhead = 15;
    flushSync();
    props.playhead = 16;
    flushSync();
    expect(pinEls()).toHaveLength(2);
    expect(pinEls().every((p, i) => p === before[i])).toBe(true);
  });
});

describe('scrubber deaths', () => {
  it('marks each death on the track with the POV it belongs to', () => {
    const pov = (key: string, label: string, deathAt: number | null) => ({ key, label, color: '#fff', deathAt, state: 'ready', takes: [], unplacedTakes: 0 });
    const props = $state({ playhead: 0, duration: 100, setPlayhead: () => {}, markers: [], povTracks: [pov('a', 'Bram', 42), pov('b', 'Ysolde', null)] });
    const target = document.body.appendChild(document.createElement('div'));
    app = mount(Scrubber, { target, props }) as Record<string, unknown>;
    flushSync();
    const marks = [...target.querySelectorAll<HTMLElement>('[data-testid="scrubber-track"] [data-testid="death-mark"]')];
    expect(marks.map((m) => [m.textContent?.trim(), m.style.left])).toEqual([['✕ Bram', '42%']]);
  });
});
