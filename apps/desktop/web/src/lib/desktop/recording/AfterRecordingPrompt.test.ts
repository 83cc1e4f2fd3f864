// @vitest-environment jsdom
import { afterEach, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AfterRecordingPrompt from './AfterRecordingPrompt.svelte';
import { recorder } from './instances.svelte';

let mounted: Record<string, unknown> | null = null;
afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = null;
  recorder.clearStopError();
  document.body.innerHTML = '';
});

it('a stop that saved nothing shows its words, never the saved card, until dismissed', () => {
  const target = document.createElement('div');
  document.body.appendChild(target);
  mounted = mount(AfterRecordingPrompt, { target, props: {} });
  recorder.stopError = 'Nothing was recorded: no picture reached the capture file before the recording stopped.';
  flushSync();
  expect(target.querySelector('[data-testid="after-recording-prompt"]')).toBeNull();
  expect(target.querySelector('[role="alert"]')?.textContent).toContain('Recording not saved');
  expect(target.querySelector('[data-testid="stop-failed-text"]')?.textContent).toBe(recorder.stopError);
  (target.querySelector('button[aria-label="Dismiss"]') as HTMLButtonElement).click();
  flushSync();
  expect([recorder.stopError, target.textContent?.trim()]).toEqual([null, '']);
});
