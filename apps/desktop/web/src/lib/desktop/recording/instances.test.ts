import { describe, expect, it, vi } from 'vitest';
import { routineDeps } from './instances.svelte';
import { localFileUrl } from '$lib/shared/bridge';

// The program's own upload dependencies: the webview's media element is the last way to a length.
const asked = vi.hoisted(() => [] as string[]);
vi.mock('$lib/shared/capture-info', async (original) => ({
  ...(await original<typeof import('$lib/shared/capture-info')>()),
  mediaElementLength: vi.fn(async (url: string) => (asked.push(url), 61_500))
}));

describe('the upload routine of the program', () => {
  it("supplies the media-element length fallback with the file's local address", async () => {
    expect(routineDeps.mediaLength).toBeTypeOf('function');
    expect(await routineDeps.mediaLength!('/rec/a b.mp4')).toBe(61_500);
    expect(asked).toEqual([localFileUrl('/rec/a b.mp4')]);
  });
});
