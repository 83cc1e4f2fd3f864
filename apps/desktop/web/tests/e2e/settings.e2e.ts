import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { BUILT_SERVICE_URL, launchChromium, routeServiceTo, type LaunchedChromium } from '../harness/chromium';
import { addFakeBridge } from '../harness/fake-bridge';
import { startFakeService, type FakeService } from '../harness/fake-service';
import { serveBuild, type ServedApp } from '../harness/static-server';

// The settings screen in the built app, against the fake bridge and a fake service.
const ARTIFACTS = process.env.LORVEK_ARTIFACTS_DIR ?? join(process.cwd(), '../../../test-artifacts');
const DEFAULTS_KEY = 'lorvek:recording-defaults';

let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;
let user: Record<string, unknown>;

const GAME = {
  key: 'ffxiv',
  display_name: 'Final Fantasy XIV',
  capabilities: { has_content_catalog: true, marker_types: ['death'], event_sources: ['logfile', 'websocket'] }
};
const CS2 = { key: 'cs2', display_name: 'Counter-Strike 2', capabilities: { event_sources: ['gsi'] } };
const ACT = { game_pref: '', pending_games: '', active: false, receiving: false, active_game: 'ffxiv', source_pref: 'auto', active_source: null };
const SETTINGS = { game_process_path: null, act_log_dir: null, event_source: null, active_game: 'ffxiv', act_ws_url: null, hotkeys: [], overlay: {} };

beforeAll(async () => {
  app = await serveBuild();
  browser = await launchChromium();
  mkdirSync(ARTIFACTS, { recursive: true });
});
afterAll(async () => {
  await browser?.close();
  await app?.close();
});
beforeEach(async () => {
  user = { id: 'u1', username: 'kaimora', email: 'kai@example.test', avatar_url: null };
  svc = await startFakeService({ origin: app.origin, maxLifetimeMs: 90_000 });
  svc.route('GET', '/api/auth/me', () => user);
  svc.route('GET', '/api/groups', () => []);
  svc.route('GET', '/api/groups/games', () => [GAME, CS2]);
  svc.route('GET', '/api/notifications', () => ({ items: [], unread_count: 0 }));
});
afterEach(async () => {
  await svc?.close();
});

async function openSettings(opts: { defaults?: Record<string, unknown>; commands?: Record<string, unknown> } = {}): Promise<Page> {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await routeServiceTo(page, svc.url);
  await addFakeBridge(page, {
    commands: {
      get_stored_tokens: { ok: { token: 't', refresh_token: 'r' } },
      store_tokens: { ok: null },
      clear_token: { ok: null },
      get_act_status: { ok: ACT },
      get_settings: { ok: SETTINGS },
      get_game_process_status: { ok: { running: false, pid: null, configured: false, process_path: null } },
      get_encoder_info: { ok: { backend: 'linux', auto: { kind: 'cpu', label: 'x264', reason: 'No GPU encoder found.', codec: 'h264', on_cpu: true }, options: [{ preference: 'gpu', available: false, choice: { kind: 'cpu', label: 'x264', reason: '', codec: 'h264', on_cpu: true } }] } },
      ...opts.commands
    }
  });
  if (opts.defaults) await page.addInitScript(([k, v]) => localStorage.setItem(k, v), [DEFAULTS_KEY, JSON.stringify(opts.defaults)] as const);
  await page.goto(app.origin + '/settings');
  await page.getByRole('navigation', { name: 'Settings sections' }).waitFor();
  return page;
}

const bar = (page: Page) => page.getByTestId('save-bar');
const tab = (page: Page, name: string) => page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name });
const stored = (page: Page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? 'null'), DEFAULTS_KEY);

describe('settings frame', () => {
  it('lists the tabs, marks the unavailable ones inert, and screenshots every pane', async () => {
    const page = await openSettings();
    const nav = page.getByRole('navigation', { name: 'Settings sections' });
    expect(await nav.getByRole('button').allTextContents()).toEqual(['VVideo', 'CContent', 'RRecording', 'KHotkeys', 'OOverlay', 'UUpdates', 'AAccount']);
    await expect.poll(() => nav.locator('[aria-disabled="true"]').allTextContents()).toEqual(['SSync', 'NNotifications', 'DStorage', 'PPrivacy']);
    await expect.poll(() => page.locator('[data-pane]').getAttribute('data-pane')).toBe('video');
    for (const [name, id] of [['Video', 'video'], ['Content', 'content'], ['Recording', 'recording'], ['Hotkeys', 'hotkeys'], ['Overlay', 'overlay'], ['Updates', 'updates'], ['Account', 'account']]) {
      await tab(page, name).click();
      await expect.poll(() => page.locator('[data-pane]').getAttribute('data-pane')).toBe(id);
      // Panes that ask the back end settle on their first answers before the picture.
      if (id === 'recording') await page.getByText('Game is not running').or(page.getByText('No path configured')).waitFor();
      if (id === 'account') await page.getByRole('heading', { name: 'kaimora' }).waitFor();
      await page.screenshot({ path: join(ARTIFACTS, `settings-${id}.png`), fullPage: true });
    }
    await tab(page, 'Updates').click();
    await page.getByTestId('updates-pane').waitFor();
    expect(await bar(page).count()).toBe(0);
    await page.close();
  });

  it('saves the whole record, keeps unknown fields, and Discard restores Video and Content edits', async () => {
    const page = await openSettings({ defaults: { framerate: 60, fromOlderVersion: 'kept', recordTrial: true } });
    await expect.poll(() => bar(page).textContent()).toContain('All changes saved');
    await expect.poll(() => bar(page).getByRole('button', { name: 'Save changes' }).isDisabled()).toBe(true);

    await page.getByRole('radio', { name: '30 FPS' }).click();
    await tab(page, 'Content').click();
    await page.getByRole('switch', { name: 'Trial' }).click();
    await expect.poll(() => bar(page).textContent()).toContain('Unsaved changes');
    await bar(page).getByRole('button', { name: 'Discard' }).click();
    await expect.poll(() => page.getByRole('switch', { name: 'Trial' }).getAttribute('aria-checked')).toBe('true');
    await tab(page, 'Video').click();
    await expect.poll(() => page.getByRole('radio', { name: '60 FPS' }).getAttribute('aria-checked')).toBe('true');
    await expect.poll(() => bar(page).textContent()).toContain('All changes saved');

    await page.getByRole('radio', { name: '30 FPS' }).click();
    await page.getByRole('combobox', { name: 'Resolution' }).selectOption('r720');
    await bar(page).getByRole('button', { name: 'Save changes' }).click();
    await expect.poll(() => bar(page).textContent()).toContain('All changes saved');
    expect(await stored(page)).toMatchObject({ framerate: 30, resolution: 'r720', fromOlderVersion: 'kept', recordTrial: true });
    await page.close();
  });

  it('keeps a save without storage unsaved and says why', async () => {
    const page = await openSettings();
    await page.getByRole('radio', { name: '120 FPS' }).click();
    await page.evaluate(() => {
      Object.defineProperty(window, 'localStorage', { configurable: true, get: () => undefined });
    });
    await bar(page).getByRole('button', { name: 'Save changes' }).click();
    await expect.poll(() => bar(page).getByRole('alert').textContent()).toContain('could not be saved');
    expect(await bar(page).textContent()).toContain('Unsaved changes');
    await page.close();
  });

  it('rests the auto-record switch while buffer mode is off, and shows the whole reason', async () => {
    const page = await openSettings({ defaults: { bufferMode: false, autoRecordOnFfxiv: true } });
    const auto = page.getByRole('switch', { name: 'Auto-record when the game opens' });
    await auto.waitFor();
    expect(await auto.isDisabled()).toBe(true);
    expect(await auto.getAttribute('aria-checked')).toBe('false');
    // The description wraps rather than being cut, so its condition is on screen.
    const reason = page.locator('[data-row="Auto-record when the game opens"] .st-row-desc');
    expect(await reason.evaluate((el) => el.scrollWidth <= el.clientWidth && getComputedStyle(el).textOverflow !== 'ellipsis')).toBe(true);
    expect(await reason.innerText()).toContain('Requires buffer mode.');
    await page.getByRole('switch', { name: 'Buffer mode' }).click();
    await expect.poll(() => auto.isDisabled()).toBe(false);
    expect(await auto.getAttribute('aria-checked')).toBe('true');
    expect(await bar(page).textContent()).toContain('Unsaved changes');
    await page.close();
  });

  it('takes the folder from the folder dialog and refuses a typed relative path', async () => {
    const page = await openSettings({ commands: { 'shell:dialog.open': { ok: '/home/kai/Raids' } } });
    const field = page.getByRole('textbox', { name: 'Output folder' });
    await field.fill('Videos/raids');
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('full path');
    expect(await bar(page).textContent()).toContain('All changes saved');

    await page.getByRole('button', { name: 'Browse…' }).click();
    await expect.poll(() => field.inputValue()).toBe('/home/kai/Raids');
    const opened = await page.evaluate(() => window.__lorvekFake!.shellCalls.filter((c) => c.command === 'dialog.open'));
    expect(opened[0].args).toMatchObject({ directory: true, multiple: false, title: 'Select output folder for recordings' });
    await bar(page).getByRole('button', { name: 'Save changes' }).click();
    await expect.poll(() => stored(page).then((s) => s?.outputDir)).toBe('/home/kai/Raids');

    // A typed full path is not saved as typed: it waits for the dialog, which opens on it.
    await field.fill('/home/kai/typed');
    await page.getByTestId('folder-unconfirmed').waitFor();
    expect(await bar(page).textContent()).toContain('All changes saved');
    expect(await stored(page).then((s) => s?.outputDir)).toBe('/home/kai/Raids');
    await field.press('Enter');
    await expect.poll(() => page.evaluate(() => window.__lorvekFake!.shellCalls.filter((c) => c.command === 'dialog.open').length)).toBe(2);
    const confirm = await page.evaluate(() => window.__lorvekFake!.shellCalls.filter((c) => c.command === 'dialog.open')[1].args);
    expect(confirm).toMatchObject({ directory: true, defaultPath: '/home/kai/typed' });
    // What the dialog answered is what the field shows and what is saved.
    await expect.poll(() => field.inputValue()).toBe('/home/kai/Raids');
    expect(await page.getByTestId('folder-unconfirmed').count()).toBe(0);

    await page.getByRole('button', { name: 'Reset' }).click();
    await expect.poll(() => field.inputValue()).toBe('');
    await page.close();
  });
});

describe('content and recording panes', () => {
  it('without a game explains there is nothing to filter or set up', async () => {
    const page = await openSettings({ commands: { get_act_status: { ok: { ...ACT, active_game: null } } } });
    await tab(page, 'Content').click();
    await page.getByRole('heading', { name: 'Nothing to filter' }).waitFor();
    expect(await page.getByText('This game has no content list and no detector').count()).toBe(1);
    await tab(page, 'Recording').click();
    await page.getByRole('heading', { name: 'Nothing to set up' }).waitFor();
    await page.close();
  });

  it('sends the ACT settings in order, hidden rows included, and saves and clears the game path', async () => {
    svc.route('GET', '/api/groups', () => [{ id: 'g1', name: 'Kanso', game_key: 'ffxiv', game: GAME, role: 'owner' }]);
    const page = await openSettings({
      commands: {
        set_act_source: { ok: SETTINGS },
        set_act_ws_url: { ok: SETTINGS },
        set_act_log_dir: { ok: SETTINGS }
      }
    });
    // The back end's stored path decides what the process status reports, as it does in the program.
    await page.addInitScript((settings) => {
      const w = window as unknown as { __path: string; __lorvekFake: { set(c: string, e: unknown): void } };
      w.__path = '';
      const install = () => {
        if (!w.__lorvekFake) return setTimeout(install, 0);
        w.__lorvekFake.set('set_game_process_path', (a: { path: string }) => ((w.__path = a.path), { ...settings, game_process_path: a.path || null }));
        w.__lorvekFake.set('get_game_process_status', () =>
          w.__path ? { running: true, pid: 4242, configured: true, process_path: w.__path } : { running: false, pid: null, configured: false, process_path: null });
      };
      install();
    }, SETTINGS);
    await page.addInitScript(() => localStorage.setItem('lorvek:active-group', 'g1'));
    await page.reload();
    await tab(page, 'Recording').click();
    await page.getByRole('heading', { name: 'Combat log source' }).waitFor();
    await page.getByRole('textbox', { name: 'Websocket URL' }).fill('  ws://127.0.0.1:9999/ws ');
    await page.getByRole('radio', { name: 'Log file only' }).click();
    expect(await page.getByRole('textbox', { name: 'Websocket URL' }).count()).toBe(0);
    await page.getByRole('textbox', { name: 'Log file directory' }).fill(' /home/kai/logs ');
    await page.getByRole('region', { name: 'Combat log source' }).getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => page.evaluate(() => window.__lorvekFake!.calls.filter((c) => c.command.startsWith('set_act_')).map((c) => [c.command, c.args]))).toEqual([
      ['set_act_source', { source: 'file' }],
      ['set_act_ws_url', { url: 'ws://127.0.0.1:9999/ws' }],
      ['set_act_log_dir', { path: '/home/kai/logs' }]
    ]);

    const exe = page.getByRole('region', { name: 'Game executable' });
    await exe.getByRole('textbox').fill('/games/ffxiv/ffxiv_dx11.exe');
    await exe.getByRole('button', { name: 'Save' }).click();
    await exe.getByText('Attached · pid 4242').waitFor();
    await exe.getByRole('button', { name: 'Clear' }).click();
    await exe.getByText('No path configured').waitFor();
    const paths = await page.evaluate(() => window.__lorvekFake!.callsOf('set_game_process_path').map((c) => c.args));
    expect(paths).toEqual([{ path: '/games/ffxiv/ffxiv_dx11.exe' }, { path: '' }]);
    await page.close();
  });

  it('shows the game-state file for a game that reports rounds that way', async () => {
    svc.route('GET', '/api/groups', () => [{ id: 'g2', name: 'Mix', game_key: 'cs2', game: CS2, role: 'owner' }]);
    const page = await openSettings();
    await page.addInitScript(() => localStorage.setItem('lorvek:active-group', 'g2'));
    await page.reload();
    await tab(page, 'Recording').click();
    await page.getByRole('heading', { name: 'Round detection' }).waitFor();
    const text = await page.getByTestId('gsi-config').textContent();
    expect(text?.startsWith('"Lorvek"\n{\n\t"uri"       "http://127.0.0.1:37019"\n')).toBe(true);
    expect(text?.endsWith('}\n}\n')).toBe(true);
    await page.screenshot({ path: join(ARTIFACTS, 'settings-recording-gsi.png'), fullPage: true });
    await page.close();
  });
});

describe('hotkeys and overlay panes', () => {
  const GROUP = { id: 'g1', name: 'Kanso', game_key: 'ffxiv', game: { ...GAME, capabilities: { ...GAME.capabilities, marker_types: ['death', 'phase', 'wipe'] } }, role: 'owner', member_count: 8 };
  const HOTKEYS = { session_type: 'x11', compositor: null, grabs_keys: true, socket_path: null, last_action_at_ms: null, cli: null, failed: [] };

  async function openHotkeys(commandsExtra: Record<string, unknown> = {}): Promise<Page> {
    svc.route('GET', '/api/groups', () => [GROUP]);
    const page = await openSettings({
      commands: {
        get_hotkey_status: { ok: HOTKEYS },
        get_settings: { ok: { ...SETTINGS, hotkeys: [{ action: 'lorvek.stop', accelerator: 'Ctrl+Shift+S', label: null }] } },
        set_hotkeys: { ok: { ...SETTINGS, hotkeys: [{ action: 'lorvek.stop', accelerator: 'Ctrl+Shift+S', label: null }, { action: 'lorvek.save-buffer', accelerator: 'Ctrl+F9', label: null }] } },
        ...commandsExtra
      }
    });
    await page.addInitScript(() => localStorage.setItem('lorvek:active-group', 'g1'));
    await page.reload();
    await tab(page, 'Hotkeys').click();
    await page.getByRole('button', { name: 'Change the key for Stop recording' }).waitFor();
    return page;
  }

  it('captures a key, refuses unsupported ones, and saves through the save bar', async () => {
    const page = await openHotkeys();
    // Only the death marker shows while none is bound; the rest wait in the add menu.
    await page.getByRole('button', { name: 'Bind a key to Death' }).waitFor();
    expect(await page.getByRole('button', { name: 'Bind a key to Phase' }).count()).toBe(0);
    await page.getByText('Two more types — phase, wipe.').waitFor();

    await page.getByRole('button', { name: 'Bind a key to Save buffer' }).click();
    const capture = page.getByRole('button', { name: 'Press the keys for Save buffer' });
    await expect.poll(() => capture.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('ContextMenu');
    await page.getByText('ContextMenu cannot be grabbed — try another key.').waitFor();
    await page.getByRole('button', { name: 'Bind a key to Save buffer' }).click();
    await page.keyboard.press('Control+F9');
    await page.getByRole('button', { name: 'Change the key for Save buffer' }).waitFor();
    expect(await page.getByRole('button', { name: 'Change the key for Save buffer' }).textContent()).toBe('CTRL + F9');

    // Escape while capturing a bound row keeps its key.
    await page.getByRole('button', { name: 'Change the key for Stop recording' }).click();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('button', { name: 'Change the key for Stop recording' }).textContent()).toBe('CTRL + SHIFT + S');

    await expect.poll(() => bar(page).textContent()).toContain('Unsaved changes');
    await bar(page).getByRole('button', { name: 'Save changes' }).click();
    await expect.poll(() => bar(page).textContent()).toContain('All changes saved');
    const sent = await page.evaluate(() => window.__lorvekFake!.callsOf('set_hotkeys').map((c) => c.args));
    expect(sent).toEqual([{ bindings: [{ action: 'lorvek.stop', accelerator: 'Ctrl+Shift+S', label: null }, { action: 'lorvek.save-buffer', accelerator: 'Ctrl+F9', label: null }] }]);
    await page.screenshot({ path: join(ARTIFACTS, 'settings-hotkeys-bound.png'), fullPage: true });
    await page.close();
  });

  it('gives a sway or Hyprland user the line to paste for every bound key', async () => {
    const cli = "'/opt/Lorvek Apps/lorvek_desktop' --action";
    const wayland = { ...HOTKEYS, session_type: 'wayland', grabs_keys: false, socket_path: '/run/user/1000/lorvek/actions.sock', cli };
    for (const [compositor, line, place] of [
      ['sway', `bindsym Ctrl+Shift+s exec ${cli} lorvek.stop`, '~/.config/sway/config'],
      ['hyprland', `bind = CTRL SHIFT, s, exec, ${cli} lorvek.stop`, '~/.config/hypr/hyprland.conf']
    ]) {
      const page = await openHotkeys({ get_hotkey_status: { ok: { ...wayland, compositor } } });
      const row = page.locator('.deskline[data-action="lorvek.stop"]');
      await expect.poll(() => row.locator('code').textContent()).toBe(line);
      await page.getByText(place, { exact: false }).first().waitFor();
      await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin });
      await row.getByRole('button', { name: 'Copy the line for Stop recording' }).click();
      await expect.poll(() => row.getByRole('button').textContent()).toBe('Copied');
      expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(line);
      // A key bound in the pane gets its line at once.
      await page.getByRole('button', { name: 'Bind a key to Save buffer' }).click();
      await page.keyboard.press('F9');
      await expect.poll(() => page.locator('.deskline[data-action="lorvek.save-buffer"] code').textContent()).toContain('lorvek.save-buffer');
      await page.screenshot({ path: join(ARTIFACTS, `settings-hotkeys-${compositor}.png`), fullPage: true });
      await page.close();
    }
  });

  it('shows a refused save at the top and Discard brings the saved keys back', async () => {
    const page = await openHotkeys({ set_hotkeys: { err: 'duplicate action lorvek.stop' } });
    await page.getByRole('button', { name: 'Clear the key for Stop recording' }).click();
    await bar(page).getByRole('button', { name: 'Save changes' }).click();
    await expect.poll(() => page.locator('[data-pane] > .alert, [data-pane] [role=alert]').first().textContent()).toBe('duplicate action lorvek.stop');
    expect(await bar(page).textContent()).toContain('Unsaved changes');
    await bar(page).getByRole('button', { name: 'Discard' }).click();
    await page.getByRole('button', { name: 'Change the key for Stop recording' }).waitFor();
    expect(await page.getByText('duplicate action lorvek.stop').count()).toBe(0);
    await page.close();
  });

  it('stores each overlay change at once', async () => {
    const page = await openSettings({
      commands: {
        get_overlay_status: { ok: { available: true, settings: { enabled: true, mode: 'auto', anchor: 'bottom-right', offset: 24, scale: 1 }, probe: null } },
        set_overlay_settings: { ok: { ...SETTINGS, overlay: { enabled: true, mode: 'auto', anchor: 'top-left', offset: 24, scale: 1, show_state: true, show_presence: true, show_night_title: false } } }
      }
    });
    await tab(page, 'Overlay').click();
    await page.getByRole('button', { name: 'Top left' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Top left' }).getAttribute('aria-pressed')).toBe('true');
    const sent = await page.evaluate(() => window.__lorvekFake!.callsOf('set_overlay_settings').map((c) => c.args));
    expect(sent).toEqual([{ overlay: expect.objectContaining({ anchor: 'top-left', offset: 24 }) }]);
    expect(await bar(page).count()).toBe(0);
    await page.close();
  });
});

describe('account pane', () => {
  async function openAccount(): Promise<Page> {
    const page = await openSettings();
    await tab(page, 'Account').click();
    await page.getByRole('heading', { name: 'kaimora' }).waitFor();
    return page;
  }

  it('validates passwords by code points and sends a valid change', async () => {
    svc.route('POST', '/api/users/me/password', () => ({ ok: true }));
    const page = await openAccount();
    const form = page.getByRole('region', { name: 'Change password' });
    await form.getByLabel('Current password').fill('old-password');
    await form.getByLabel('New password', { exact: true }).fill('𝄞'.repeat(9));
    await form.getByLabel('Confirm new password').fill('𝄞'.repeat(9));
    await form.getByLabel('Confirm new password').press('Enter');
    await expect.poll(() => form.getByRole('alert').textContent()).toBe('New password must be at least 10 characters.');
    expect(svc.count('POST', '/api/users/me/password')).toBe(0);

    await form.getByLabel('New password', { exact: true }).fill('𝄞'.repeat(10));
    await form.getByLabel('Confirm new password').fill('𝄞'.repeat(10));
    await form.getByRole('button', { name: 'Change password' }).click();
    await expect.poll(() => form.getByRole('status').last().textContent()).toBe('Password changed. Use the new one next time.');
    const sent = svc.requests.find((r) => r.pathname === '/api/users/me/password')!.json;
    expect(sent).toEqual({ current_password: 'old-password', new_password: '𝄞'.repeat(10) });
    expect(await form.getByLabel('Current password').inputValue()).toBe('');
    await page.close();
  });

  it('uploads the picked file as it is, removes it, and takes the same file again', async () => {
    const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');
    const file = { name: 'me.png', mimeType: 'image/png', buffer: png };
    svc.route('POST', '/api/users/me/avatar', () => (user = { ...user, avatar_url: '/storage/avatars/u1.png' }));
    svc.route('DELETE', '/api/users/me/avatar', () => (user = { ...user, avatar_url: null }));
    const page = await openAccount();
    const region = page.getByRole('region', { name: 'Profile photo' });
    const frame = page.getByTestId('avatar-frame');
    expect(await frame.textContent()).toContain('K');

    for (let round = 1; round <= 2; round++) {
      await page.getByTestId('avatar-input').setInputFiles(file);
      await region.getByRole('button', { name: 'Save photo' }).click();
      await expect.poll(() => region.getByRole('status').textContent()).toBe('Profile photo saved.');
      await expect.poll(() => frame.locator('img').getAttribute('src')).toBe(`${BUILT_SERVICE_URL}/storage/avatars/u1.png`);
      const upload = svc.requests.filter((r) => r.pathname === '/api/users/me/avatar' && r.method === 'POST')[round - 1];
      expect(upload.bytes.includes(png)).toBe(true);
      await region.getByRole('button', { name: 'Remove photo' }).click();
      await expect.poll(() => region.getByRole('status').textContent()).toBe('Profile photo removed.');
      await expect.poll(() => frame.textContent()).toContain('K');
      // Cleared, so the picker reports the same file again as a change.
      expect(await page.getByTestId('avatar-input').inputValue()).toBe('');
    }
    await page.close();
  });

  it('keeps the delete dialog open on a wrong password and signs out on the right one', async () => {
    svc.route('DELETE', '/api/users/me', (req) =>
      (req.json as { current_password?: string }).current_password === 'right-password'
        ? { status: 204 }
        : { status: 401, json: { error: 'unauthorized', message: 'Wrong password', status: 401 } }
    );
    const page = await openAccount();
    await page.getByRole('button', { name: 'Delete account…' }).click();
    const dialog = page.getByRole('dialog');
    const confirm = dialog.getByRole('button', { name: 'Delete account' });
    expect(await confirm.isDisabled()).toBe(true);
    await dialog.getByLabel('Enter your password to confirm').fill('wrong');
    await confirm.click();
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe('Wrong password');
    expect(page.url()).toContain('/settings');

    await dialog.getByLabel('Enter your password to confirm').fill('right-password');
    await dialog.getByLabel('Enter your password to confirm').press('Enter');
    await page.waitForURL('**/login');
    const cleared = await page.evaluate(() => window.__lorvekFake!.callsOf('clear_token').length);
    expect(cleared).toBeGreaterThan(0);
    await page.close();
  });
});
