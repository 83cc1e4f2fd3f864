// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import CaptureReadoutPanel from './CaptureReadoutPanel.svelte';
import { summaryParts, type RecordingSources } from '../recording/capture.svelte';
import type { ComponentProps } from 'svelte';

const mounted: Record<string, unknown>[] = [];
afterEach(() => {
  while (mounted.length) unmount(mounted.pop()!);
  document.body.innerHTML = '';
});

function render(props: ComponentProps<typeof CaptureReadoutPanel>) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  mounted.push(mount(CaptureReadoutPanel, { target, props }));
  flushSync();
  return target;
}

const catalog: RecordingSources = {
  backend: 'wgc:windows',
  session_type: 'x11',
  video_sources: [
    { id: '1', label: 'Display DP-1', kind: 'monitor', note: '1920x1080', app: null },
    { id: '77', label: 'Raid client', kind: 'window', note: null, app: 'ffxiv_dx11.exe' }
  ],
  audio_sources: [
    { id: 'win-loopback:default', label: 'Monitor of Speakers', is_default: true, kind: 'device' },
    { id: 'win-app:ffxiv_dx11.exe', label: 'ffxiv_dx11', is_default: false, kind: 'application' }
  ],
  supports_region_picker: false,
  warnings: [],
  recommended_video_source_kind: 'monitor',
  recommended_video_source_id: '1',
  recommended_audio_source_ids: []
};

describe('CaptureReadoutPanel', () => {
  it('shows "Capturing", the source with its detail, "locked" while recording and each sound source', () => {
    const parts = summaryParts(catalog, { kind: 'monitor', id: '1', app: null, label: null, audio: ['win-loopback:default', 'win-app:ffxiv_dx11.exe'] });
    const el = render({ readout: parts, recording: true });
    expect(el.querySelector('.lv-eyebrow')?.textContent).toBe('Capturing');
    expect(el.querySelector('[data-testid=readout-source]')?.textContent).toBe('DP-1');
    expect(el.querySelector('[data-testid=readout-source]')?.getAttribute('title')).toBe('DP-1');
    expect(el.querySelector('[data-testid=readout-detail]')?.textContent).toBe('1920×1080');
    expect(el.querySelector('[data-testid=readout-locked]')?.textContent).toBe('locked');
    expect([...el.querySelectorAll('[data-testid=readout-audio] li')].map((li) => li.textContent)).toEqual(['Speakers', 'ffxiv_dx11']);
  });

  it('a window reads "window", no sound reads "No audio", nothing is locked while idle', () => {
    const parts = summaryParts(catalog, { kind: 'window', id: '77', app: 'ffxiv_dx11.exe', label: 'Raid client', audio: [] });
    const el = render({ readout: parts, recording: false });
    expect(el.querySelector('[data-testid=readout-detail]')?.textContent).toBe('window');
    expect(el.querySelector('[data-testid=readout-locked]')).toBeNull();
    expect([...el.querySelectorAll('[data-testid=readout-audio] li')].map((li) => li.textContent)).toEqual(['No audio']);
  });

  it('is absent when the choice cannot be summarised', () => {
    expect(render({ readout: null, recording: false }).querySelector('[data-testid=capture-readout]')).toBeNull();
  });
});
