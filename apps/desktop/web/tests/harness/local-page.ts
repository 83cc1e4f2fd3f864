import type { Page } from 'playwright-core';
import type { LaunchedChromium } from './chromium';
import { commandArgKinds } from './command-table';
import { fakeBridgeInit, type FakeEntry } from './fake-bridge';

/** A page that keeps every uncaught error it raised, for the test to assert on at its end. */
export type ErrorPage = Page & { errors: string[] };

/** What the shell answers before anything is recorded: no stored sign-in, no game, no recordings. */
export const QUIET_SHELL: Record<string, FakeEntry> = {
  get_stored_tokens: { ok: null },
  clear_token: { ok: null },
  get_act_status: { ok: { game_pref: '', pending_games: '', active: false } },
  set_active_game: { ok: {} },
  get_recent_recordings: { ok: [] }
};

export async function newErrorPage(browser: LaunchedChromium): Promise<ErrorPage> {
  const page = (await browser.newPage()) as ErrorPage;
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

export interface LocalModeOptions {
  /** Replies on top of `QUIET_SHELL`. */
  commands?: Record<string, FakeEntry>;
  /** The harness media server's origin, so local files play in Chromium. */
  mediaOrigin?: string;
  /** Runs before the app is loaded: init scripts, viewport, clock. */
  before?: (page: ErrorPage) => Promise<unknown>;
}

/**
 * Opens the built app at `origin` with the fake bridge (its calls checked against the back end's
 * command table), chooses "Continue locally" and waits for the home screen's list.
 */
export async function enterLocalMode(browser: LaunchedChromium, origin: string, opts: LocalModeOptions = {}): Promise<ErrorPage> {
  const page = await newErrorPage(browser);
  await opts.before?.(page);
  await page.addInitScript(fakeBridgeInit, {
    argKinds: commandArgKinds(),
    commands: { ...QUIET_SHELL, ...opts.commands },
    ...(opts.mediaOrigin ? { mediaOrigin: opts.mediaOrigin } : {})
  });
  await page.goto(origin + '/login');
  await page.getByRole('button', { name: 'Continue locally' }).click();
  await page.waitForURL((u) => u.pathname === '/');
  await page.getByTestId('session-list').waitFor();
  return page;
}
