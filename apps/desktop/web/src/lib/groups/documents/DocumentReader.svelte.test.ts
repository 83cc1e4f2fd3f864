// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import DocumentReader from './DocumentReader.svelte';

let app: Record<string, unknown> | undefined;
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  document.body.innerHTML = '';
});

describe('document reader', () => {
  // A body is written by another member; what reaches the document must be inert.
  it('places a hostile body as inert markup, with the text around it kept', async () => {
    const body = [
      '# Plan',
      '<script>window.__ran = 1</script>',
      '<img src=x onerror="window.__ran = 2">',
      '<p onmouseover="window.__ran = 3">hover</p>',
      '[link](javascript:window.__ran=4)',
      '<iframe src="https://evil.example"></iframe><form action="https://evil.example"><input name=a></form>',
      '<svg><script>window.__ran = 5</script></svg>',
      'After'
    ].join('\n\n');
    const target = document.body.appendChild(document.createElement('div'));
    app = mount(DocumentReader, { target, props: { body, resolveImage: () => '"><script>window.__ran = 6</script>' } }) as Record<string, unknown>;
    flushSync();
    const article = target.querySelector('article')!;
    await vi.waitFor(() => expect(article.dataset.state).toBe('formatted'));
    expect(article.querySelectorAll('script, iframe, form, input, svg, object, embed, style')).toHaveLength(0);
    const attributes = [...article.querySelectorAll('*')].flatMap((el) => [...el.attributes].map((a) => `${a.name}=${a.value}`));
    expect(attributes.filter((a) => /^on/i.test(a) || /javascript:/i.test(a) || /^style=/i.test(a))).toEqual([]);
    expect(article.querySelector('h1')?.textContent).toBe('Plan');
    expect(article.textContent).toContain('After');
    expect((window as unknown as { __ran?: number }).__ran).toBeUndefined();
  });
});
