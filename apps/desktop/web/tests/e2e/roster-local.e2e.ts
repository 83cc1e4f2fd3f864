import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { confineToOrigin, launchChromium, type LaunchedChromium } from '../harness/chromium';
import { enterLocalMode, type ErrorPage } from '../harness/app-page';
import { readLocalDatabase, writeLocalDatabase } from '../harness/local-database';
import { serveBuild, type ServedApp } from '../harness/static-server';

// The roster page in local mode: the built app, a real IndexedDB, nothing leaves the origin.
let app: ServedApp;
let browser: LaunchedChromium;
const foreign: string[] = [];
const ARTIFACTS = process.env.LORVEK_ARTIFACTS_DIR ?? join(process.cwd(), '../../../test-artifacts');
const GID = 'local-static';

type Db = { groups: { id: string; name: string }[]; members: Record<string, { user_id: string; role: string; character_name: string | null; username: string }[]>; invites: Record<string, { invitee_email: string | null }[]> };

beforeAll(async () => {
  app = await serveBuild();
  await mkdir(ARTIFACTS, { recursive: true });
});
afterAll(async () => {
  await app?.close();
});
beforeEach(async () => {
  browser = await launchChromium();
  await confineToOrigin(browser.context, app.origin, foreign);
});
afterEach(async () => {
  await browser?.close();
  expect(foreign).toEqual([]);
});

async function openRoster(commands: Record<string, unknown> = {}): Promise<ErrorPage> {
  const page = await enterLocalMode(browser, app.origin, { commands: commands as never });
  // The old group address forwards to the roster page.
  await page.goto(app.origin + `/group/${GID}`);
  await page.waitForURL((u) => u.pathname === `/static/${GID}`);
  await page.getByTestId('roster-card').waitFor();
  return page;
}

async function withSecondMember(page: Page, role: string): Promise<void> {
  const db = await readLocalDatabase<Db>(page);
  db.members[GID].push({ user_id: 'user-b', role, character_name: 'Bea Ranger', username: 'bea' });
  await writeLocalDatabase(page, db);
  await page.reload();
  await page.getByTestId('member-chip').nth(1).waitFor();
}

describe('roster page in local mode', () => {
  it("the storage panel lists the user's captures on this machine beside the group's storage", async () => {
    const capture = { file_path: '/home/p/Videos/lorvek/a/capture.mp4', file_name: 'capture.mp4', size_bytes: 5 * 1024 * 1024, modified_at_epoch_ms: Date.now() };
    const page = await openRoster({ get_recent_recordings: { ok: [capture] } });
    const local = page.getByTestId('storage-panel').getByTestId('storage-local-captures');
    await local.getByTestId('recent-capture').first().waitFor();
    expect(await local.getByTestId('recent-capture').locator('.name').allTextContents()).toEqual(['capture.mp4']);
    expect(await local.getByTestId('capture-size').allTextContents()).toEqual(['5.0 MiB']);
    await page.screenshot({ path: join(ARTIFACTS, 'roster-local-storage.png'), fullPage: true });
    expect(await page.getByTestId('storage-panel').locator('.lv-eyebrow').first().textContent()).toContain('· storage used');
    expect(page.errors).toEqual([]);
  });

  it('renames for good, hides zone buttons and retention cards, and an owner alone can neither transfer nor leave', async () => {
    const page = await openRoster();
    const foot = page.getByTestId('roster-foot');
    expect(await page.getByTestId('roster-count').textContent()).toBe('1 member · 1 manager');
    expect(await foot.getByTestId('owner-label').textContent()).toBe('Local Player (you)');
    expect(await foot.getByRole('button').count()).toBe(0);
    expect(await foot.getByText('To leave, transfer ownership first.').count()).toBe(0);
    expect(await page.getByTestId('member-role').textContent()).toBe('You');
    expect(await page.getByTestId('zone-button').count()).toBe(0);
    expect(await page.getByTestId('auto-delete-card').count()).toBe(0);
    expect(await page.getByTestId('keep-whole-card').count()).toBe(0);
    // The seed group is in a game with a catalogue.
    await page.getByTestId('tier-progress').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'roster-local.png'), fullPage: true });

    await page.getByRole('button', { name: /^Rename / }).click();
    const field = page.getByTestId('rename-form').getByRole('textbox');
    // The whole name is selected, ready to be typed over.
    expect(await field.evaluate((el: HTMLInputElement) => [el.selectionStart, el.selectionEnd === el.value.length])).toEqual([0, true]);
    await field.fill('  Night Shift  ');
    await field.press('Enter');
    await page.getByTestId('roster-title').getByText('Night Shift', { exact: true }).waitFor();
    await page.reload();
    await page.getByTestId('roster-title').getByText('Night Shift', { exact: true }).waitFor();
    expect((await readLocalDatabase<Db>(page)).groups.find((g) => g.id === GID)?.name).toBe('Night Shift');

    // An e-mail invite is held locally too, under the dialog's own field name.
    await page.getByRole('button', { name: '+ Add member' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add a member' });
    await dialog.getByRole('tab', { name: /By email/ }).click();
    await dialog.getByRole('textbox').fill(' raider@example.test ');
    await dialog.getByRole('button', { name: 'Hold a spot for this address' }).click();
    await page.getByTestId('pending-invite').getByText('raider@example.test').waitFor();
    expect(await dialog.count()).toBe(0);
    expect((await readLocalDatabase<Db>(page)).invites[GID].map((i) => i.invitee_email)).toEqual(['raider@example.test']);
    expect(page.errors).toEqual([]);
  });

  it('demotes a manager only on the second click, and a transfer hands the group over', async () => {
    const page = await openRoster();
    await withSecondMember(page, 'manager');
    const chip = page.locator('[data-testid="member-chip"][data-user="user-b"]');
    await chip.getByRole('button', { name: 'Demote Bea Ranger to member' }).click();
    await chip.getByRole('button', { name: 'Confirm: demote Bea Ranger to member' }).waitFor();
    expect(await chip.getByRole('button', { name: 'Cancel' }).count()).toBe(1);
    expect((await readLocalDatabase<Db>(page)).members[GID].find((m) => m.user_id === 'user-b')?.role).toBe('manager');
    await chip.getByRole('button', { name: 'Confirm: demote Bea Ranger to member' }).click();
    await chip.locator('[data-role="member"]').waitFor();
    expect((await readLocalDatabase<Db>(page)).members[GID].find((m) => m.user_id === 'user-b')?.role).toBe('member');
    // A member can be made caller at once; taking it away needs the second click too.
    await chip.getByRole('button', { name: /^Make Bea Ranger a caller/ }).click();
    await chip.locator('[data-role="caller"]').waitFor();

    const foot = page.getByTestId('roster-foot');
    await foot.getByText('To leave, transfer ownership first.').waitFor();
    await foot.getByRole('button', { name: 'Transfer ownership' }).click();
    const dialog = page.getByRole('dialog', { name: /^Transfer ownership of / });
    const confirm = dialog.getByRole('button', { name: 'Transfer ownership' });
    await dialog.getByRole('combobox').selectOption('user-b');
    expect(await dialog.getByRole('option', { name: 'Bea Ranger · bea' }).count()).toBe(1);
    await dialog.getByRole('textbox').fill('local static');
    const name = (await readLocalDatabase<Db>(page)).groups.find((g) => g.id === GID)!.name;
    expect(await confirm.isDisabled()).toBe(name !== 'local static');
    await page.screenshot({ path: join(ARTIFACTS, 'roster-transfer-dialog.png') });
    await dialog.getByRole('textbox').fill(name);
    await confirm.click();
    await page.getByText(`Bea Ranger now owns ${name}`).waitFor();
    expect(await dialog.count()).toBe(0);
    await foot.getByRole('button', { name: /^Leave / }).waitFor();
    expect(await page.getByTestId('danger-zone').count()).toBe(0);
    expect(page.errors).toEqual([]);
  });

  it('disbanding takes the typed name and clears the stored active group', async () => {
    const page = await openRoster();
    await page.evaluate((id) => localStorage.setItem('lorvek:active-group', id), GID);
    const name = (await page.getByTestId('roster-title').textContent())!.trim();
    await page.getByTestId('danger-zone').getByRole('button', { name: /^Disband this / }).click();
    const dialog = page.getByRole('dialog', { name: `Disband ${name}?` });
    const confirm = dialog.getByRole('button', { name: /^Disband / });
    await dialog.getByRole('textbox').fill(name.toUpperCase());
    expect(await confirm.isDisabled()).toBe(true);
    await page.screenshot({ path: join(ARTIFACTS, 'roster-disband-dialog.png') });
    await dialog.getByRole('textbox').fill(` ${name} `);
    await dialog.getByRole('textbox').press('Enter');
    await page.waitForURL((u) => u.pathname === '/');
    await page.getByText(`Disbanded ${name}`).waitFor();
    expect(await page.evaluate(() => localStorage.getItem('lorvek:active-group'))).toBeNull();
    expect((await readLocalDatabase<Db>(page)).groups.some((g) => g.id === GID)).toBe(false);
    expect(page.errors).toEqual([]);
  });
});
