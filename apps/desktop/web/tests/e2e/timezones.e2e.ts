import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from '../harness/chromium';
import { serveBuild, type ServedApp } from '../harness/static-server';

// The time-zone rules inside Chromium, with the page's own zone set to Lisbon and to New York: what a
// Lisbon wall-clock time resolves to must not depend on where the viewer sits.
let app: ServedApp;
let bundle: string;

beforeAll(async () => {
  app = await serveBuild();
  const out = await build({
    entryPoints: [fileURLToPath(new URL('../../src/lib/groups/availability/timezones.ts', import.meta.url))],
    bundle: true,
    format: 'iife',
    globalName: 'lorvekZones',
    write: false,
    logLevel: 'silent'
  });
  bundle = out.outputFiles[0].text;
});
afterAll(async () => {
  await app?.close();
});

const utc = (y: number, mo: number, d: number, h = 0, mi = 0) => Date.UTC(y, mo - 1, d, h, mi);

describe.each(['Europe/Lisbon', 'America/New_York'])('with the page in %s', (pageZone) => {
  it('resolves the Lisbon spring gap and autumn fold the same, and guesses the page’s zone', async () => {
    const browser = await launchChromium({ timezoneId: pageZone });
    try {
      const page = await browser.newPage();
      await page.goto(app.origin + '/login');
      await page.addScriptTag({ content: bundle });
      const got = await page.evaluate(() => {
        const z = (window as unknown as { lorvekZones: typeof import('../../src/lib/groups/availability/timezones') }).lorvekZones;
        return {
          guess: z.guess_timezone(),
          gap: z.resolve_local_time('Europe/Lisbon', 2025, 3, 30, 1, 30),
          fold: z.resolve_local_time('Europe/Lisbon', 2025, 10, 26, 1, 30),
          breaks: z.build_zone_timeline('Europe/Lisbon', Date.UTC(2025, 0, 1), Date.UTC(2026, 0, 1))?.breaks,
          listed: z.list_timezones()?.includes('Europe/Lisbon') ?? null,
          checks: ['Europe/Lisbon', 'Europe/Atlantis', 'Europe/Lis bon'].map((t) => z.check_timezone(t))
        };
      });
      expect(got.guess).toBe(pageZone);
      expect(got.gap).toEqual({ instants: [utc(2025, 3, 30, 1, 30)], gap: true });
      expect(got.fold).toEqual({ instants: [utc(2025, 10, 26, 0, 30), utc(2025, 10, 26, 1, 30)], gap: false });
      expect(got.breaks).toEqual([
        { fromUtcMs: utc(2025, 1, 1), offsetMinutes: 0 },
        { fromUtcMs: utc(2025, 3, 30, 1), offsetMinutes: 60 },
        { fromUtcMs: utc(2025, 10, 26, 1), offsetMinutes: 0 }
      ]);
      expect(got.listed).toBe(true);
      expect(got.checks).toEqual([
        { ok: true, zone: 'Europe/Lisbon' },
        { ok: false, reason: 'unknown' },
        { ok: false, reason: 'shape' }
      ]);
    } finally {
      await browser.close();
    }
  });
});
