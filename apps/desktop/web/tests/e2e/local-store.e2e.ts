import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, type LaunchedChromium } from '../harness/chromium';
import { readLocalDatabase } from '../harness/local-database';
import { serveModulePage, type ServedModulePage } from '../harness/module-page';

// Local mode's storage in two windows of one profile: real Chromium, real IndexedDB.

type Db = { user: { username: string }; sessions: { id: string }[]; markers: { id: string; label: string; act_import_id: string | null }[]; comments: { body: string }[] };

let served: ServedModulePage;
let browser: LaunchedChromium;

beforeAll(async () => {
  served = await serveModulePage(new URL('./pages/local-store-page.ts', import.meta.url));
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await served?.close();
});

async function open_window(): Promise<Page> {
  const page = await browser.newPage();
  await page.goto(`${served.origin}/index.html`);
  await page.waitForFunction(() => '__store' in globalThis);
  return page;
}

type Store = {
  request(method: string, path: string, body?: unknown): Promise<unknown>;
  readDb(): Promise<unknown>;
  setSingleText(text: string): Promise<void>;
  writes(): { started: number; finished: number };
  start(method: string, path: string, body?: unknown): void;
  last: string;
};

function call(page: Page, method: string, path: string, body?: unknown): Promise<unknown> {
  return page.evaluate(([m, p, b]) => (globalThis as unknown as { __store: Store }).__store.request(m as string, p as string, b), [method, path, body] as const);
}

const read_db = (page: Page) => page.evaluate(() => (globalThis as unknown as { __store: Store }).__store.readDb()) as Promise<Db>;

async function clear_profile(page: Page): Promise<void> {
  await page.evaluate(
    () =>
      new Promise<void>((resolve) => {
        localStorage.clear();
        const del = indexedDB.deleteDatabase('lorvek.localRaid');
        del.onsuccess = del.onerror = () => resolve();
      })
  );
}

/** A single text of the earlier layout: the seed and two raid nights of imported markers. */
function single_text(): { text: string; session: string } {
  const at = '2026-03-14T19:30:00.000Z';
  const session = { id: 'session-a', group_id: 'local-static', owner_id: 'local-user', title: 'Prog', game_key: 'ffxiv', description: null, is_public: false, share_token: null, sync_state: 'none', scheduled_for: at, started_at: null, ended_at: null, started_at_source: 'derived', ended_at_source: 'derived', primary_act_import_id: null, created_at: at, updated_at: at };
  const markers = Array.from({ length: 1500 }, (_, i) => ({ id: `marker-${i}`, session_id: 'session-a', video_id: null, fight_id: null, act_import_id: 'act-a', user_id: 'local-user', timestamp_ms: i * 1000, marker_type: 'ability', label: `Ability ${i}`, metadata: { kind: 'cast', confidence: 0.9, source_id: null, source_name: 'Boss', target_id: null, target_name: null }, created_at: at }));
  const db = {
    version: 1,
    user: { id: 'local-user', email: 'local.player@lorvek.invalid', username: 'Single Text', avatar_url: null, timezone: null, created_at: at },
    groups: [],
    sessions: [session],
    markers,
    actImports: [{ id: 'act-a', group_id: 'local-static', session_id: 'session-a', uploaded_by: 'local-user', filename: 'act.log', source_type: 'manual', source_hash: 'h', encounter_count: 2, fight_count: 0, marker_count: 1500, sync_point_count: 0, created_at: at, completed_at: at }],
    comments: []
  };
  return { text: JSON.stringify(db), session: session.id };
}

describe('local mode storage across windows', () => {
  it('moves a stored single text, and each window sees the other window’s writes at once', async () => {
    const a = await open_window();
    await clear_profile(a);
    const b = await open_window();
    const { text, session } = single_text();
    await a.evaluate((t) => (globalThis as unknown as { __store: Store }).__store.setSingleText(t), text);

    const movedInA = await read_db(a);
    expect(movedInA.markers).toEqual(JSON.parse(text).markers);
    expect(movedInA.user.username).toBe('Single Text');
    // What the other window reads, and what the rows hold, are the same database.
    expect(await read_db(b)).toEqual(movedInA);
    expect(await readLocalDatabase(b)).toEqual(movedInA);

    const marker = (await call(a, 'POST', `/api/sessions/${session}/markers`, { label: 'From A', marker_type: 'custom' })) as { id: string };
    const inB = (await call(b, 'GET', `/api/sessions/${session}/markers`)) as { id: string }[];
    expect(inB.map((m) => m.id)).toContain(marker.id);
    await call(b, 'PATCH', '/api/users/me', { username: 'Named in B' });
    expect(await call(a, 'GET', '/api/auth/me')).toMatchObject({ username: 'Named in B' });

    // Both windows write at the same time: every comment lands, in each window's own order.
    const n = 15;
    await Promise.all([
      ...Array.from({ length: n }, (_, i) => call(a, 'POST', `/api/sessions/${session}/comments`, { body: `A${i}` })),
      ...Array.from({ length: n }, (_, i) => call(b, 'POST', `/api/sessions/${session}/comments`, { body: `B${i}` }))
    ]);
    const bodies = (await read_db(a)).comments.map((c) => c.body);
    expect(bodies.filter((x) => x.startsWith('A'))).toEqual(Array.from({ length: n }, (_, i) => `A${i}`));
    expect(bodies.filter((x) => x.startsWith('B'))).toEqual(Array.from({ length: n }, (_, i) => `B${i}`));
    expect(await read_db(b)).toEqual(await read_db(a));
    await a.close();
    await b.close();
  });

  it('a write cut off by closing its window leaves the last whole state', async () => {
    const a = await open_window();
    await clear_profile(a);
    const { text, session } = single_text();
    await a.evaluate((t) => (globalThis as unknown as { __store: Store }).__store.setSingleText(t), text);
    const whole = await read_db(a);
    const before = (await a.evaluate(() => (globalThis as unknown as { __store: Store }).__store.writes())).started;

    // A re-import that replaces 1500 markers by 60,000: many pages in one transaction.
    const markers = Array.from({ length: 60_000 }, (_, i) => ({ timestamp: new Date(Date.parse('2026-03-14T19:30:00.000Z') + i * 50).toISOString(), marker_type: 'ability', kind: 'cast', label: `Re-imported ability ${i} `.padEnd(120, '·'), confidence: 0.9, metadata: { n: i } }));
    await a.evaluate(
      ([s, m]) => (globalThis as unknown as { __store: Store }).__store.start('POST', `/api/sessions/${s}/act-imports/act-a/markers`, { markers: m, replace_existing: true }),
      [session, markers] as const
    );
    await a.waitForFunction((n) => (globalThis as unknown as { __store: Store }).__store.writes().started > n, before, { timeout: 30_000 });
    const state = await a.evaluate(() => ({ ...(globalThis as unknown as { __store: Store }).__store.writes(), last: (globalThis as unknown as { __store: Store }).__store.last }));
    await a.close();

    const b = await open_window();
    const after = await read_db(b);
    const imported = after.markers.filter((m) => m.act_import_id === 'act-a').length;
    if (state.last === 'running') {
      // Closed while the write was under way: the stored state is one whole state, the old or the new.
      expect([1500, 60_000]).toContain(imported);
      if (imported === 1500) expect(after).toEqual(whole);
    } else expect(imported).toBe(60_000);
    // The rows themselves read whole: the manifest names only pages that are there.
    expect(await readLocalDatabase(b)).toEqual(after);
    // And the store goes on taking writes.
    await call(b, 'POST', `/api/sessions/${session}/comments`, { body: 'after the cut' });
    expect((await read_db(b)).comments.map((c) => c.body)).toEqual(['after the cut']);
    console.log(`cut-off write: ${state.last === 'running' ? 'closed while writing' : 'had finished'}; ${imported === 1500 ? 'old' : 'new'} state stored`);
    await b.close();
  });
});
