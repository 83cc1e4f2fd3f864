import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import { readLocalDatabase, writeLocalDatabase } from '../harness/local-database';
import { serveBuild, type ServedApp } from '../harness/static-server';

const ENABLED_KEY = 'lorvek.localRaid.enabled';
const GROUP = 'local-static';
const HOSTILE: { name: string; body: string }[] = JSON.parse(readFileSync(new URL('../fixtures/hostile-bodies.json', import.meta.url), 'utf8'));
const HOSTILE_CHECK = readFileSync(new URL('../fixtures/hostile-check.js', import.meta.url), 'utf8');

let app: ServedApp;
let browser: LaunchedChromium;
const foreign: string[] = [];

beforeAll(async () => {
  app = await serveBuild();
  browser = await launchChromium();
  await confineToOrigin(browser.context, app.origin, foreign);
});

afterAll(async () => {
  await browser?.close();
  await app?.close();
});

type Db = { documents: Record<string, unknown>[]; documentRevisions: Record<string, unknown>[]; encounters: { key: string; game_key: string; display_name: string }[] };

/** A page in local mode, its database seeded and stored. */
async function localPage(): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript((key) => localStorage.setItem(key, 'true'), ENABLED_KEY);
  await page.goto(app.origin + '/');
  await page.getByTestId('lv-root').waitFor();
  await poll(() => readLocalDatabase(page).then((db) => !!db).catch(() => false), { timeout: 10_000 }).toBe(true);
  return { page, errors };
}

/** Waits, bounded, for a value to match: the page reads storage and renders in its own time. */
const poll = <T>(fn: () => Promise<T> | T, opts: { timeout?: number } = {}) => expect.poll(fn, { timeout: opts.timeout ?? 10_000, interval: 50 });

function docRecord(id: string, body: string, over: Record<string, unknown> = {}) {
  return {
    id,
    group_id: GROUP,
    title: id,
    encounter_key: null,
    encounter_name: null,
    body,
    rev: 1,
    updated_by: 'local-user',
    updated_by_name: 'Local Player',
    updated_at: '2026-03-14T19:30:00.000Z',
    created_at: '2026-03-14T19:30:00.000Z',
    images: [],
    ...over
  };
}

async function seed(page: Page, change: (db: Db) => void): Promise<void> {
  const db = await readLocalDatabase<Db>(page);
  change(db);
  await writeLocalDatabase(page, db);
}

describe('documents in local mode', () => {
  it('renders every hostile body with no script, no handler, no unsafe address and no outside fetch', { timeout: 180_000 }, async () => {
    const { page, errors } = await localPage();
    const dialogs: string[] = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await seed(page, (db) => {
      db.documents = HOSTILE.map((h, i) => docRecord(`hostile-${i}`, `${h.body}\n\nEnd of body ${i}.`, { title: `Hostile ${i}` }));
    });
    const before = foreign.length;
    await page.goto(`${app.origin}/static/${GROUP}/documents`);
    // Moving between the list and each document inside the app, as a reader does.
    for (const [i, h] of HOSTILE.entries()) {
      await page.getByTestId('document-row').filter({ has: page.getByText(`Hostile ${i}`, { exact: true }) }).click();
      await page.locator('.dr__text', { hasText: `End of body ${i}.` }).waitFor();
      await page.mouse.move(300, 400);
      const problems = await page.evaluate(HOSTILE_CHECK);
      expect(problems, h.name).toEqual([]);
      await page.getByRole('button', { name: '‹ Documents' }).click();
      await page.getByTestId('document-row').first().waitFor();
    }
    expect(foreign.slice(before)).toEqual([]);
    expect(dialogs).toEqual([]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('gives headings ids, lists them in the contents, and scrolls to one when pressed', async () => {
    const { page } = await localPage();
    const filler = Array.from({ length: 60 }, (_, i) => `Paragraph ${i} of the opener.`).join('\n\n');
    await seed(page, (db) => db.documents.push(docRecord('outline', `# Opener\n\n${filler}\n\n## Phase 2 — Colour Pairs\n\nPairs.\n\n## Phase 2 — Colour Pairs\n\nAgain.\n\n${filler}`)));
    await page.goto(`${app.origin}/static/${GROUP}/documents/outline`);
    const rail = page.getByRole('complementary', { name: 'Contents' });
    await poll(() => rail.getByRole('button').allTextContents()).toEqual(['Opener', 'Phase 2 — Colour Pairs', 'Phase 2 — Colour Pairs']);
    const ids = await page.locator('.dr__text :is(h1,h2,h3,h4)').evaluateAll((hs) => hs.map((h) => h.id));
    expect(ids).toEqual(['doc-heading-opener', 'doc-heading-phase-2-colour-pairs', 'doc-heading-phase-2-colour-pairs-1']);
    const target = page.locator('#doc-heading-phase-2-colour-pairs-1');
    const top = () => target.evaluate((h) => h.getBoundingClientRect().top - (h.closest('.ds__scroll') as HTMLElement).getBoundingClientRect().top);
    expect(await top()).toBeGreaterThan(900);
    await rail.getByRole('button').nth(2).click();
    await poll(top, { timeout: 5_000 }).toBeLessThan(2);
    await page.close();
  });

  it('creates from the assignments template, autosaves to rev 2, and folds a quick second save into it', async () => {
    const { page } = await localPage();
    await page.goto(`${app.origin}/static/${GROUP}/documents`);
    await page.getByRole('button', { name: '+ New document' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'New document' });
    await dialog.getByLabel('Title').fill('Who does what');
    await dialog.getByRole('button', { name: /^Assignments/ }).click();
    await dialog.getByRole('button', { name: 'Create' }).click();
    await page.waitForURL(/\/documents\/document-/);
    const table = page.locator('.dr__text table');
    await poll(() => table.locator('th').allTextContents()).toEqual(['Mechanic', 'Local Player']);
    expect(await table.locator('tbody tr').count()).toBe(3);

    await page.getByRole('button', { name: 'Edit' }).click();
    await page.getByRole('button', { name: 'Source' }).click();
    const source = page.getByLabel('Markdown source');
    const state = page.getByTestId('editor-state');
    await poll(() => state.textContent()).toBe('rev 1');
    await source.press('End');
    // Each edit arrives whole: typed key by key, a pause longer than the autosave delay on a busy
    // machine would save half of it and number the revisions differently.
    await page.keyboard.insertText('\nFirst line.');
    await poll(() => state.textContent(), { timeout: 10_000 }).toBe('Saved · rev 2');
    await page.keyboard.insertText(' More.');
    await poll(() => state.textContent(), { timeout: 10_000 }).toBe('Saved · rev 3');
    const db = await readLocalDatabase<Db>(page);
    const id = page.url().split('/').pop();
    const revs = db.documentRevisions.filter((r) => r.document_id === id).map((r) => r.rev);
    // Both saves came within ten minutes of the first revision, so they folded into it.
    expect(revs).toEqual([3]);
    expect(db.documents.find((d) => d.id === id)?.body).toMatch(/First line\. More\.$/);

    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('button', { name: 'History' }).waitFor();
    await poll(() => page.locator('.dr__text').textContent()).toContain('First line. More.');
    await page.close();
  });

  it('a stale save in local mode shows the refusal as an error, keeps the words, and opens no conflict bar', async () => {
    const { page } = await localPage();
    await seed(page, (db) => db.documents.push(docRecord('shared', 'Original words.', { rev: 1 })));
    await page.goto(`${app.origin}/static/${GROUP}/documents/shared`);
    await page.getByRole('button', { name: 'Edit' }).click();
    await page.getByRole('button', { name: 'Source' }).click();
    const source = page.getByLabel('Markdown source');
    const state = page.getByTestId('editor-state');
    await seed(page, (db) => {
      const d = db.documents.find((x) => x.id === 'shared')!;
      Object.assign(d, { rev: 5, body: 'Their words.', updated_by_name: 'Aki', updated_by: 'aki' });
    });

    await source.fill('My words.');
    const error = page.locator('.de__error');
    await error.waitFor({ timeout: 10_000 });
    expect(await error.textContent()).toBe('Aki saved rev 5 while you were typing. Your words are kept — compare and save again.');
    expect(await error.getAttribute('role')).toBe('alert');
    expect(await page.locator('.de__conflict').count()).toBe(0);
    for (const name of ['Compare', 'Save mine', 'Take theirs']) expect(await page.getByRole('button', { name }).count()).toBe(0);
    expect(await state.textContent()).toBe('Unsaved');
    expect(await source.inputValue()).toBe('My words.');
    expect((await readLocalDatabase<Db>(page)).documents.find((d) => d.id === 'shared')).toMatchObject({ rev: 5, body: 'Their words.' });
    await page.close();
  });

  it('keeps the editor open when Done cannot save, refuses pictures locally, and saves at once on leaving', async () => {
    const { page } = await localPage();
    await seed(page, (db) => db.documents.push(docRecord('leaving', 'Start.')));
    await page.goto(`${app.origin}/static/${GROUP}/documents/leaving`);
    await page.getByRole('button', { name: 'Edit' }).click();
    const editor = page.getByTestId('document-editor');
    // The rich view is ready once its buttons are.
    await poll(() => editor.getByRole('button', { name: 'Table' }).isEnabled()).toBe(true);

    await editor.locator('input[type=file]').setInputFiles({ name: 'p.png', mimeType: 'image/png', buffer: Buffer.from([0x89, 0x50, 0x4e, 0x47]) });
    await poll(() => editor.getByRole('alert').textContent()).toBe(
      'Local mode keeps documents but not pictures — they need somewhere to live, and that is the server.'
    );

    await editor.getByLabel('Title').fill('t'.repeat(201));
    await editor.getByRole('button', { name: 'Done' }).click();
    await poll(() => editor.getByRole('alert').textContent()).toBe('A title can be at most 200 characters');
    expect(await editor.isVisible()).toBe(true);
    // The button says so before anything is picked, and opens no file chooser for nothing.
    const pictures = 'Local mode keeps documents but not pictures — they need somewhere to live, and that is the server.';
    let choosers = 0;
    page.on('filechooser', () => choosers++);
    const imageButton = editor.getByRole('button', { name: 'Image' });
    expect(await imageButton.getAttribute('title')).toBe(pictures);
    await imageButton.click();
    await poll(() => editor.getByRole('alert').textContent()).toBe(pictures);
    expect(choosers).toBe(0);

    await editor.getByLabel('Title').fill('Leaving');
    await editor.getByRole('button', { name: 'Source' }).click();
    await page.getByLabel('Markdown source').fill('Written just before leaving.');
    await page.getByRole('button', { name: '‹ Documents' }).click();
    await page.waitForURL(/\/documents$/);
    await poll(async () => (await readLocalDatabase<Db>(page)).documents.find((d) => d.id === 'leaving')?.body).toBe('Written just before leaving.');
    await page.close();
  });

  it('stores what is typed in the rich view as Markdown in the writer’s form', async () => {
    const { page } = await localPage();
    await seed(page, (db) => db.documents.push(docRecord('rich', '## Plan\n\n* tank\n* heal\n\nOpening words')));
    await page.goto(`${app.origin}/static/${GROUP}/documents/rich`);
    await page.getByRole('button', { name: 'Edit' }).click();
    const prose = page.locator('.de__surface .ProseMirror');
    await prose.getByText('Opening words').click();
    await page.keyboard.press('End');
    // One edit, so no autosave can fall between its keys.
    await page.keyboard.insertText(' and more');
    await poll(() => page.getByTestId('editor-state').textContent()).toBe('Saved · rev 2');
    const body = (await readLocalDatabase<Db>(page)).documents.find((d) => d.id === 'rich')?.body;
    expect(body).toBe('## Plan\n\n- tank\n- heal\n\nOpening words and more');
    await page.close();
  });

  it('joins and types at the edge of a run of a long body as in any text, and saves that', { timeout: 120_000 }, async () => {
    const { page, errors } = await localPage();
    const lines = Array.from({ length: 1_500 }, (_, i) => `Paragraph ${i}.`);
    await seed(page, (db) => db.documents.push(docRecord('long', lines.join('\n\n'))));
    await page.goto(`${app.origin}/static/${GROUP}/documents/long`);
    await page.getByRole('button', { name: 'Edit' }).click();
    await page.locator('.de__surface[aria-busy="false"] .ProseMirror').waitFor({ timeout: 60_000 });
    // The first block of the second run, and the block before it, at the end of the first run.
    const first = page.locator('.de__prose > [data-lorvek-run]').nth(1).locator(':scope > p').first();
    const text = (await first.textContent()) ?? '';
    const at = lines.indexOf(text);
    expect(at).toBeGreaterThan(0);
    const tops = () => page.locator('.de__prose > *').count();
    const held = await tops();
    // The most top-level blocks seen from here on: the edit lays some flat at once, and on a slow
    // machine they can be back in a run before the save the test waits for is done.
    await page.evaluate(() => {
      const prose = document.querySelector('.de__prose')!;
      const w = window as unknown as { __mostTops: number };
      w.__mostTops = prose.childElementCount;
      new MutationObserver(() => (w.__mostTops = Math.max(w.__mostTops, prose.childElementCount))).observe(prose, { childList: true });
    });
    await first.click();
    await page.keyboard.press('Home');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('X');
    await poll(() => page.getByTestId('editor-state').textContent(), { timeout: 20_000 }).toBe('Saved · rev 2');
    const joined = [...lines.slice(0, at - 1), `${lines[at - 1]}X${lines[at]}`, ...lines.slice(at + 1)];
    expect((await readLocalDatabase<Db>(page)).documents.find((d) => d.id === 'long')?.body).toBe(joined.join('\n\n'));
    // The edit laid the blocks around it flat; once the cursor is elsewhere, a while after, they go
    // back into a run, and the text stays as saved.
    expect(await page.evaluate(() => (window as unknown as { __mostTops: number }).__mostTops)).toBeGreaterThan(held);
    await page.locator('.de__prose > p').first().click();
    await poll(tops, { timeout: 20_000 }).toBeLessThanOrEqual(held);
    await page.keyboard.press('End');
    await page.keyboard.type('!');
    const after = [`${joined[0]}!`, ...joined.slice(1)];
    await poll(async () => (await readLocalDatabase<Db>(page)).documents.find((d) => d.id === 'long')?.body, { timeout: 20_000 }).toBe(after.join('\n\n'));
    expect(errors).toEqual([]);
    await page.close();
  });

  it('spaces the blocks on either side of a run’s edge as it spaces them anywhere else', { timeout: 120_000 }, async () => {
    const { page, errors } = await localPage();
    const kinds = [(i: number) => `## Heading ${i}`, (i: number) => `Paragraph ${i}.`, (i: number) => `- item ${i}\n- more`, (i: number) => `#### Small ${i}`, (i: number) => `Words ${i}.`];
    const body = Array.from({ length: 3_000 }, (_, i) => kinds[(i * 7 + (i >> 3)) % kinds.length](i)).join('\n\n');
    await seed(page, (db) => db.documents.push(docRecord('spaced', body)));
    await page.goto(`${app.origin}/static/${GROUP}/documents/spaced`);
    await page.getByRole('button', { name: 'Edit' }).click();
    await page.locator('.de__surface[aria-busy="false"] .ProseMirror').waitFor({ timeout: 60_000 });
    // For each edge of a run: the tags of the blocks on either side and the space between them,
    // beside the space the same two kinds of blocks have where no edge lies between them.
    const edges = await page.evaluate(async () => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const prose = document.querySelector('.de__prose')!;
      const blocks = (el: Element) => (el.hasAttribute('data-lorvek-run') ? [...el.children] : [el]);
      const gap = (a: Element, b: Element) => b.getBoundingClientRect().top - a.getBoundingClientRect().bottom;
      const flat: Record<string, number> = {};
      const tops = [...prose.children];
      for (let i = 0; i + 1 < tops.length && !tops[i + 1].hasAttribute('data-lorvek-run'); i++) {
        const key = `${tops[i].tagName}>${tops[i + 1].tagName}`;
        if (key in flat) continue;
        tops[i].scrollIntoView();
        await frame();
        flat[key] = gap(tops[i], tops[i + 1]);
      }
      const found: { key: string; gap: number; flat: number | undefined }[] = [];
      for (let i = 1; i < tops.length; i++) {
        if (!tops[i].hasAttribute('data-lorvek-run') && !tops[i - 1].hasAttribute('data-lorvek-run')) continue;
        const a = blocks(tops[i - 1]).at(-1)!;
        const b = blocks(tops[i])[0];
        a.scrollIntoView();
        await frame();
        const key = `${a.tagName}>${b.tagName}`;
        found.push({ key, gap: gap(a, b), flat: flat[key] });
      }
      return found;
    });
    expect(edges.length).toBeGreaterThan(5);
    expect(edges.some((e) => e.key.endsWith('>H2'))).toBe(true);
    for (const edge of edges) {
      expect(edge.flat, edge.key).toBeDefined();
      expect(Math.abs(edge.gap - (edge.flat ?? 0)), `${edge.key}: ${edge.gap} beside ${edge.flat}`).toBeLessThan(0.5);
    }
    expect(errors).toEqual([]);
    await page.close();
  });

  it('edits a body too deep to format as Markdown, and saves it whole', async () => {
    const { page, errors } = await localPage();
    const deep = '> '.repeat(3000) + 'deep';
    await seed(page, (db) => db.documents.push(docRecord('deep', deep)));
    await page.goto(`${app.origin}/static/${GROUP}/documents/deep`);
    await page.locator('.dr__text[data-state="deep"]').waitFor();
    await page.getByRole('button', { name: 'Edit' }).click();
    await page.getByText('This document is too deeply nested for the rich view; edit it as Markdown.').waitFor();
    const source = page.getByLabel('Markdown source');
    expect(await source.inputValue()).toBe(deep);
    // Rich stays refused: the body would be rewritten as its plain form.
    await page.getByRole('button', { name: 'Rich' }).click();
    await source.waitFor();
    await source.press('End');
    await page.keyboard.insertText('er');
    await poll(() => page.getByTestId('editor-state').textContent()).toBe('Saved · rev 2');
    expect((await readLocalDatabase<Db>(page)).documents.find((d) => d.id === 'deep')?.body).toBe(deep + 'er');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('restores rev 3 at rev 7 as rev 8', async () => {
    const { page } = await localPage();
    await seed(page, (db) => {
      db.documents.push(docRecord('history', 'words of rev 7', { rev: 7 }));
      for (let rev = 1; rev <= 7; rev++) {
        db.documentRevisions.push({
          document_id: 'history',
          rev,
          title: 'history',
          body: `words of rev ${rev}`,
          author_id: 'local-user',
          author_name: 'Local Player',
          created_at: `2026-03-14T1${rev}:00:00.000Z`
        });
      }
    });
    await page.goto(`${app.origin}/static/${GROUP}/documents/history`);
    await page.getByRole('button', { name: 'History' }).click();
    const panel = page.getByRole('dialog', { name: 'Revisions' });
    await poll(() => panel.locator('.rp__title').textContent()).toBe('7 revisions');
    await panel.getByRole('button', { name: /^rev 3\b/ }).click();
    await poll(() => panel.getByTestId('revision-diff').locator('.rp__line').allTextContents()).toEqual(['-words of rev 3', '+words of rev 7']);
    await panel.getByRole('button', { name: 'Restore rev 3' }).click();
    expect(await panel.locator('.rp__confirm p').textContent()).toContain("Writes rev 8 with rev 3's words.");
    await panel.getByRole('button', { name: 'Do it' }).click();
    await poll(() => panel.locator('.rp__title').textContent()).toBe('8 revisions');
    await poll(() => page.getByTestId('document-meta').textContent()).toContain('rev 8');
    await page.keyboard.press('Escape');
    await poll(() => page.locator('.dr__text').textContent()).toBe('words of rev 3');
    await page.close();
  });

  it('filters the list by encounter chips and by "Mine"', async () => {
    const { page } = await localPage();
    await seed(page, (db) => {
      db.documents = [];
      const [a, b] = db.encounters.filter((e) => e.game_key === db.encounters[0].game_key);
      db.documents.push(docRecord('d1', 'one', { title: 'One', encounter_key: a.key }));
      db.documents.push(docRecord('d2', 'two', { title: 'Two', encounter_key: a.key, updated_by: 'aki' }));
      db.documents.push(docRecord('d3', 'three', { title: 'Three', encounter_key: b.key, updated_by: 'aki' }));
      db.documents.push(docRecord('d4', 'four', { title: 'Four' }));
    });
    await page.goto(`${app.origin}/static/${GROUP}/documents`);
    const rows = page.getByTestId('document-row');
    await poll(() => rows.count()).toBe(4);
    const chips = page.locator('.dl__chip');
    expect(await chips.allTextContents()).toHaveLength(4);
    await chips.nth(1).click();
    await poll(() => rows.locator('.dl__rowtitle').allTextContents()).toEqual(['One', 'Two']);
    await page.getByRole('button', { name: 'Mine' }).click();
    await poll(() => rows.locator('.dl__rowtitle').allTextContents()).toEqual(['One', 'Four']);
    await chips.nth(0).click();
    await poll(() => rows.count()).toBe(4);
    expect(await page.locator('.dl__summary').textContent()).toBe('4 documents · 3 tagged to an encounter · 2 are yours');
    await page.close();
  });

  it('takes a title of 200 characters and refuses one of 201', async () => {
    const { page } = await localPage();
    await page.goto(`${app.origin}/static/${GROUP}/documents`);
    await page.getByRole('button', { name: '+ New document' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'New document' });
    await dialog.getByLabel('Title').fill('x'.repeat(201));
    await dialog.getByRole('button', { name: 'Create' }).click();
    await poll(() => dialog.getByRole('alert').textContent()).toBe('A title can be at most 200 characters');
    await dialog.getByLabel('Title').fill('y'.repeat(200));
    await dialog.getByRole('button', { name: 'Create' }).click();
    await page.waitForURL(/\/documents\/document-/);
    await poll(() => page.getByTestId('document-title').textContent()).toBe('y'.repeat(200));
    await page.close();
  });
});
