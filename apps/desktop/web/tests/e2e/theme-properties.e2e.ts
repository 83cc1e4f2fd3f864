import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { readSources, undefinedProperties } from '../harness/custom-properties';

// Runs after the build: the built style sheets hold every component's style, Tailwind's included.
const ROOT = process.cwd();

describe('custom properties', () => {
  it('flags a property used without a definition, a misspelt theme name with a fallback, and nothing defined', () => {
    const found = undefinedProperties([
      { name: 'a.css', text: ':root{--lv-ink:#fff;--gap:4px}.x{color:var(--lv-ink);margin:var(--gap)}' },
      { name: 'b.svelte', text: '<i style:--glyph={c}></i><style>i{background:var(--glyph);color:var(--lv-text, #eee);border-color:var(--lv-mark-death)}</style>' },
      { name: 'c.ts', text: "el.style.setProperty('--w', '2px'); const tone = 'var(--w)'; const t2 = 'var(--tw-x, 0)';" }
    ]);
    expect(found).toEqual([
      { property: '--lv-mark-death', usedIn: ['b.svelte'] },
      { property: '--lv-text', usedIn: ['b.svelte'] }
    ]);
  });

  it('every property the built style sheets and the components use is defined', () => {
    const sources = [
      ...readSources(join(ROOT, 'src'), ['.svelte', '.ts', '.css'], ROOT),
      ...readSources(join(ROOT, 'build/_app/immutable/assets'), ['.css'], ROOT)
    ];
    expect(sources.some((s) => s.name.endsWith('.css') && s.name.includes('build'))).toBe(true);
    expect(undefinedProperties(sources)).toEqual([]);
  });
});
