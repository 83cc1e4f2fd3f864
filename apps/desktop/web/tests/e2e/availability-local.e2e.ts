import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import { enterLocalMode, type ErrorPage } from '../harness/app-page';
import { readLocalDatabase, writeLocalDatabase } from '../harness/local-database';
import { serveBuild, type ServedApp } from '../harness/static-server';

// The availability screen in local mode, with the page in London two minutes before midnight on a
// Wednesday in the week the clocks go forward (Sunday 29 March 2026).
let app: ServedApp;
let browser: LaunchedChromium | null = null;
const foreign: string[] = [];
const ARTIFACTS = process.env.LORVEK_ARTIFACTS_DIR ?? join(process.cwd(), '../../../test-artifacts');
const GID = 'local-static';
const START = Date.parse('2026-03-25T23:58:00Z');

type Db = {
  user: { timezone: string | null };
  availability: Record<string, { user_id: string; pattern: string }[]>;
  availabilityExceptions: Record<string, { on_date: string; start_slot: number; end_slot: number; state: string }[]>;
};

beforeAll(async () => {
  app = await serveBuild();
  await mkdir(ARTIFACTS, { recursive: true });
});
afterAll(async () => {
  await app?.close();
});
afterEach(async () => {
  await browser?.close();
  browser = null;
  expect(foreign).toEqual([]);
});

async function openSheet(opts: { noZoneList?: boolean } = {}): Promise<ErrorPage> {
  browser = await launchChromium({ timezoneId: 'Europe/London' });
  await confineToOrigin(browser.context, app.origin, foreign);
  await browser.context.clock.install({ time: START });
  const page = await enterLocalMode(browser, app.origin, {
    before: async (page) => {
      await page.setViewportSize({ width: 1280, height: 1000 });
      // A webview that cannot list its zones.
      if (opts.noZoneList) await page.addInitScript(() => delete (Intl as { supportedValuesOf?: unknown }).supportedValuesOf);
    }
  });
  await page.goto(app.origin + `/static/${GID}/availability`);
  await page.getByTestId('availability-screen').waitFor();
  return page;
}

const cellCenter = async (page: Page, selector: string) => {
  const box = (await page.locator(selector).boundingBox())!;
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
};

describe('availability in local mode', () => {
  it('prompts for the zone once, paints and saves a week, marks a day away, and moves at midnight', async () => {
    const page = await openSheet();
    const dialog = page.getByRole('dialog', { name: 'Which clock is yours?' });
    await dialog.waitFor();
    await expect.poll(() => dialog.textContent()).toContain('We guessed Europe/London from your browser.');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => page.getByTestId('my-time').textContent()).toContain('My time · Europe/London · a guess');

    // The London sheet: Saturday 28 March loses 01:00 and 01:30 on the 29th to the clock change.
    const heads = page.getByTestId('day-head');
    await expect.poll(() => heads.first().getAttribute('data-date')).toBe('2026-03-25');
    const saturday = 3;
    for (const row of [18, 19]) {
      const cell = page.getByTestId('sheet-grid').locator(`[data-cell="${saturday}-${row}"]`);
      expect(await cell.getAttribute('data-kind')).toBe('gone');
      expect(await cell.getAttribute('title')).toBe('This half hour does not happen — the clocks change');
    }
    expect(await page.getByTestId('sheet-grid').locator(`[data-cell="${saturday}-17"]`).getAttribute('data-kind')).toBe('unsaid');
    // The dialog does not come back by itself on this visit.
    expect(await dialog.count()).toBe(0);

    // "Paint my week" without a zone asks for it first, then opens the painter.
    await page.getByRole('button', { name: 'Paint my week' }).click();
    await dialog.getByRole('button', { name: 'That’s right' }).click();
    await page.getByTestId('week-painter').waitFor();
    await expect.poll(async () => (await readLocalDatabase<Db>(page)).user.timezone).toBe('Europe/London');

    // Monday 20:00 to Wednesday 22:00, then back to Monday 21:00 before letting go.
    const painter = page.getByTestId('painter-grid');
    const from = await cellCenter(page, '[data-testid="painter-grid"] [data-cell="0-8"]');
    const wide = await cellCenter(page, '[data-testid="painter-grid"] [data-cell="2-12"]');
    const back = await cellCenter(page, '[data-testid="painter-grid"] [data-cell="0-11"]');
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(wide.x, wide.y, { steps: 6 });
    await expect.poll(() => painter.locator('[data-state="1"]').count()).toBe(15);
    await page.mouse.move(back.x, back.y, { steps: 6 });
    await page.mouse.up();
    await expect.poll(() => page.getByTestId('painter-count').textContent()).toBe('4 cells changed · not saved');
    await page.screenshot({ path: join(ARTIFACTS, 'availability-painter.png'), fullPage: true });
    await page.getByRole('button', { name: 'Save my week' }).click();
    await page.getByTestId('sheet-grid').waitFor();
    const saved = (await readLocalDatabase<Db>(page)).availability[GID];
    expect(saved).toHaveLength(1);
    expect(saved[0].pattern).toHaveLength(336);
    expect([...saved[0].pattern].flatMap((c, i) => (c === 'u' ? [] : [`${c}@${i}`]))).toEqual(['f@40', 'f@41', 'f@42', 'f@43']);
    await expect.poll(() => page.getByTestId('painted-count').textContent()).toBe('1 of 1 have painted a week');

    // "All day" away for today: slots 0 to 52, busy.
    await page.getByRole('button', { name: 'Mark me away' }).click();
    const away = page.getByRole('dialog', { name: 'Mark me away' });
    await expect.poll(() => away.getByTestId('away-summary').textContent()).toBe('The whole of that day, through to 02:00 the next morning.');
    await away.getByRole('button', { name: 'Mark me away' }).click();
    await away.getByTestId('away-list').waitFor();
    expect((await readLocalDatabase<Db>(page)).availabilityExceptions[GID]).toMatchObject([
      { on_date: '2026-03-25', start_slot: 0, end_slot: 52, state: 'busy' }
    ]);
    await expect.poll(() => away.getByTestId('away-list').textContent()).toContain('away wed · until mar 26');
    await page.screenshot({ path: join(ARTIFACTS, 'availability-away.png') });
    await page.keyboard.press('Escape');
    await away.waitFor({ state: 'detached' });
    await expect.poll(() => page.getByTestId('member-chip').getAttribute('data-away')).toBe('true');
    await page.screenshot({ path: join(ARTIFACTS, 'availability-sheet.png'), fullPage: true });

    // Past midnight the sheet starts on Thursday, and still shows the morning of the away day.
    await page.clock.fastForward('02:30');
    await expect.poll(() => heads.first().getAttribute('data-date'), { timeout: 15_000 }).toBe('2026-03-26');
    expect(await heads.count()).toBe(14);
    expect(await heads.last().getAttribute('data-date')).toBe('2026-04-08');
    expect(page.errors).toEqual([]);
  });

  it('paints with the gestures: right-drag clears, Escape cancels, copy spreads an evening', async () => {
    const page = await openSheet();
    const dialog = page.getByRole('dialog', { name: 'Which clock is yours?' });
    await dialog.getByRole('button', { name: 'Pick another' }).click();
    await dialog.getByTestId('timezone-select').selectOption('America/New_York');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => page.getByTestId('my-time').textContent()).toContain('My time · America/New_York');
    // New York is still on the 25th (19:58), and its clocks already went forward on 8 March.
    await expect.poll(() => page.getByTestId('day-head').first().getAttribute('data-date')).toBe('2026-03-25');
    expect(await page.getByTestId('sheet-grid').locator('[data-kind="gone"]').count()).toBe(0);

    await page.getByRole('button', { name: 'Paint my week' }).click();
    const grid = page.getByTestId('painter-grid');
    const at = (c: number, r: number) => cellCenter(page, `[data-testid="painter-grid"] [data-cell="${c}-${r}"]`);
    const painted = () => grid.locator('[data-state="1"]').count();
    // Friday 16:00 down to 01:30, with the Free brush.
    let a = await at(4, 0);
    let b = await at(4, 19);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move(b.x, b.y, { steps: 8 });
    await page.mouse.up();
    await expect.poll(painted).toBe(20);
    // Escape during a drag puts everything back, and the release paints nothing.
    a = await at(0, 0);
    b = await at(3, 5);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move(b.x, b.y, { steps: 6 });
    await expect.poll(painted).toBe(20 + 24);
    await page.keyboard.press('Escape');
    await page.mouse.up();
    await expect.poll(painted).toBe(20);
    // A right-drag clears, whatever the brush.
    await page.getByRole('button', { name: 'Busy', exact: true }).click();
    a = await at(4, 0);
    b = await at(4, 1);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(b.x, b.y, { steps: 4 });
    await page.mouse.up({ button: 'right' });
    await expect.poll(painted).toBe(18);
    expect(await grid.locator('[data-state="3"]').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Busy', exact: true }).getAttribute('aria-pressed')).toBe('true');
    // Friday's evening to every other evening: 7 × 18 free half hours.
    await page.getByTitle('Copy Fri evening to the rest of the week').click();
    await expect.poll(painted).toBe(7 * 18);
    await page.getByRole('button', { name: 'Save my week' }).click();
    await page.getByTestId('sheet-grid').waitFor();
    const saved = (await readLocalDatabase<Db>(page)).availability[GID][0].pattern;
    // Every day: 17:00 to 23:30 and 00:00 to 01:30 of the next morning.
    for (let w = 0; w < 7; w++) {
      expect(saved.slice(w * 48, w * 48 + 48)).toBe('ffff' + 'u'.repeat(30) + 'f'.repeat(14));
    }
    expect(page.errors).toEqual([]);
  });

  it('types a zone where none can be listed, and edits away days', async () => {
    const page = await openSheet({ noZoneList: true });
    const dialog = page.getByRole('dialog', { name: 'Which clock is yours?' });
    await dialog.getByRole('button', { name: 'Pick another' }).click();
    const field = dialog.getByTestId('timezone-input');
    expect(await field.inputValue()).toBe('Europe/London');
    const alert = dialog.getByRole('alert');
    for (const [typed, text] of [
      ['Europe', 'This browser does not know that timezone — pick one from the list'],
      ['   ', 'Pick a timezone — a blank one says nothing.'],
      ['Europe/Lis bon', 'That does not look like a timezone name — try Europe/Lisbon']
    ]) {
      await field.fill(typed);
      await dialog.getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => alert.textContent()).toBe(text);
    }
    await field.fill(' Europe/Lisbon ');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(async () => (await readLocalDatabase<Db>(page)).user.timezone).toBe('Europe/Lisbon');

    await page.getByRole('button', { name: 'Mark me away' }).click();
    const away = page.getByRole('dialog', { name: 'Mark me away' });
    // "from" 00:00, then "until": the time is kept though "until" does not offer it.
    await away.getByRole('button', { name: 'from', exact: true }).click();
    await away.getByLabel('Time, on the half hour').selectOption('00:00');
    await away.getByRole('button', { name: 'until', exact: true }).click();
    await away.getByRole('button', { name: 'Mark me away' }).click();
    await expect.poll(() => away.getByRole('alert').textContent()).toBe('That ends before it starts.');
    await away.getByLabel('Time, on the half hour').selectOption('18:00');
    expect(await away.getByRole('alert').count()).toBe(0);
    await expect.poll(() => away.getByTestId('away-summary').textContent()).toBe('From 00:00 until 18:00.');
    // Twenty days on is outside the sheet, but it saves.
    await away.getByTestId('away-date').fill('2026-04-14');
    await expect.poll(() => away.textContent()).toContain('That is outside the two weeks this sheet draws.');
    await away.getByRole('button', { name: 'Mark me away' }).click();
    await away.getByTestId('away-list').waitFor();
    await away.getByRole('button', { name: 'all day' }).click();
    await away.getByTestId('away-date').fill('2026-03-27');
    await away.getByRole('button', { name: 'Mark me away' }).click();
    await expect.poll(() => away.getByTestId('away-list').locator('li').count()).toBe(2);
    expect((await readLocalDatabase<Db>(page)).availabilityExceptions[GID]).toMatchObject([
      { on_date: '2026-04-14', start_slot: 0, end_slot: 36 },
      { on_date: '2026-03-27', start_slot: 0, end_slot: 52 }
    ]);
    // The list runs by date; removing asks first, and only one row is armed at a time.
    const rows = away.getByTestId('away-list').locator('li');
    await expect.poll(() => rows.first().textContent()).toContain('away fri · until mar 28');
    await rows.nth(0).getByRole('button', { name: 'Remove' }).click();
    await rows.nth(1).getByRole('button', { name: 'Remove' }).click();
    expect(await rows.nth(0).getByRole('button', { name: 'Confirm' }).count()).toBe(0);
    await rows.nth(1).getByRole('button', { name: 'Confirm' }).click();
    await expect.poll(() => rows.count()).toBe(1);
    expect((await readLocalDatabase<Db>(page)).availabilityExceptions[GID].map((x) => x.on_date)).toEqual(['2026-03-27']);
    // The sheet marks the column of the remaining away day.
    await page.keyboard.press('Escape');
    await away.waitFor({ state: 'detached' });
    expect(await page.locator('[data-testid="day-head"].excepted').evaluateAll((hs) => hs.map((h) => h.getAttribute('data-date')))).toEqual(['2026-03-26', '2026-03-27']);
    expect(page.errors).toEqual([]);
  });

  it('holds the usual night up against the recorded ones', async () => {
    const page = await openSheet();
    await page.getByRole('dialog', { name: 'Which clock is yours?' }).waitFor();
    const db = await readLocalDatabase<Db & { sessions: Record<string, unknown>[] }>(page);
    db.user.timezone = 'Europe/London';
    const template = db.sessions.find((x) => x.group_id === GID)!;
    // Three Tuesdays planned for 20:00 London time, started 10, 20 and 30 minutes late; the last still going.
    db.sessions = ['2026-03-03', '2026-03-10', '2026-03-17'].map((date, i) => ({
      ...template,
      id: `night-${i}`,
      title: `Night ${i}`,
      scheduled_for: `${date}T20:00:00.000Z`,
      started_at: `${date}T20:${(i + 1) * 10}:00.000Z`,
      ended_at: i === 2 ? null : `${date}T23:00:00.000Z`
    }));
    await writeLocalDatabase(page, db);
    await page.reload();
    const chart = page.getByTestId('night-habit');
    await chart.waitFor();
    await expect.poll(() => chart.textContent()).toContain('You plan 20:00. You have started at 20:20 on average for 3 weeks.');
    expect(await chart.textContent()).toContain('Tuesday, last 6 weeks');
    expect(await chart.locator('[title]').evaluateAll((bars) => bars.map((b) => b.getAttribute('title')))).toEqual([
      '20:30 — still going',
      '20:20 — 23:00',
      '20:10 — 23:00'
    ]);
    await chart.screenshot({ path: join(ARTIFACTS, 'availability-night-habit.png') });
    expect(page.errors).toEqual([]);
  });

  it('still renders when the stored zone is one the browser does not know', async () => {
    const page = await openSheet();
    await page.getByRole('dialog', { name: 'Which clock is yours?' }).waitFor();
    const db = await readLocalDatabase<Db & Record<string, unknown>>(page);
    db.user.timezone = 'Europe';
    db.availability[GID] = [{ user_id: 'local-user', pattern: 'f'.repeat(336) }];
    await writeLocalDatabase(page, db);
    await page.reload();
    await page.getByTestId('sheet-grid').waitFor();
    await expect.poll(() => page.getByTestId('unknown-zone-note').textContent()).toContain('“Europe” is not one this browser knows');
    await expect.poll(() => page.getByTestId('my-time').textContent()).toContain('Europe/London · a guess');
    // The member's own zone cannot be resolved either, so their painted week counts as unsaid.
    expect(await page.getByTestId('sheet-grid').locator('[data-kind="unsaid"]').count()).toBeGreaterThan(200);
    // The prompt offers to fix it, with the stored name first in the list.
    const dialog = page.getByRole('dialog', { name: 'Which clock is yours?' });
    await dialog.waitFor();
    expect(await dialog.getByTestId('timezone-select').inputValue()).toBe('Europe');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe('This browser does not know that timezone — pick one from the list');
    await page.screenshot({ path: join(ARTIFACTS, 'availability-unknown-zone.png'), fullPage: true });
    expect(page.errors).toEqual([]);
  });
});

describe('the projection inside Chromium', () => {
  it.each(['America/New_York', 'Asia/Kathmandu'])('reads members in their own zones with the page in %s', async (pageZone) => {
    const out = await build({
      entryPoints: [fileURLToPath(new URL('../../src/lib/groups/availability/derive.ts', import.meta.url))],
      bundle: true,
      format: 'iife',
      globalName: 'lorvekSheet',
      write: false,
      logLevel: 'silent'
    });
    browser = await launchChromium({ timezoneId: pageZone });
    const page = await browser.newPage();
    await page.goto(app.origin + '/login');
    await page.addScriptTag({ content: out.outputFiles[0].text });
    const got = await page.evaluate(() => {
      const z = (window as unknown as { lorvekSheet: typeof import('../../src/lib/groups/availability/derive') }).lorvekSheet;
      const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
      // Berlin: Wednesday 03:00 only. Kathmandu: Tuesday 21:30 only.
      const berlin = 'u'.repeat(2 * 48 + 6) + 'f' + 'u'.repeat(336 - 2 * 48 - 7);
      const kathmandu = 'u'.repeat(48 + 43) + 'f' + 'u'.repeat(336 - 48 - 44);
      const member = (user_id: string, timezone: string, pattern: string) => ({ user_id, username: user_id, character_name: null, role: 'member', timezone, pattern, pattern_updated_at: null });
      const v = z.derive_sheet({
        members: [member('b', 'Europe/Berlin', berlin), member('k', 'Asia/Kathmandu', kathmandu)],
        exceptions: [],
        viewerZone: zone,
        now: Date.parse('2025-01-14T15:00:00Z')
      });
      const free = (m: number) => Array.from(v.states[m]).flatMap((s, i) => (s === 1 ? [`${v.grid.columns[Math.floor(i / 20)].date} row ${i % 20}`] : []));
      return { zone, today: v.today, berlin: free(0), kathmandu: free(1) };
    });
    // Chromium may answer with the older spelling of a zone (Asia/Katmandu).
    expect(got.zone.replace('Katmandu', 'Kathmandu')).toBe(pageZone);
    if (pageZone === 'America/New_York') {
      // Tuesday 21:00 in New York is Wednesday 03:00 in Berlin; Tuesday 21:30 in Kathmandu is 10:45 in New York.
      expect(got).toMatchObject({ today: '2025-01-14', kathmandu: [] });
      expect(got.berlin).toEqual(['2025-01-14 row 10', '2025-01-21 row 10']);
    } else {
      // Kathmandu's own 21:30 slot is its row 11; Berlin's Wednesday 03:00 is 07:45 in Kathmandu.
      expect(got).toMatchObject({ today: '2025-01-14', berlin: [] });
      expect(got.kathmandu).toEqual(['2025-01-14 row 11', '2025-01-21 row 11']);
    }
  });
});
