import type { Page } from 'playwright-core';
import { routeServiceTo, type LaunchedChromium } from './chromium';
import { commandArgKinds } from './command-table';
import { addFakeBridge, type FakeEntry } from './fake-bridge';
import { exposeUploadFile } from './upload-file';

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
  await addFakeBridge(page, {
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

/** A stored sign-in the fake service accepts. */
export const STORED_TOKENS = { token: 'stored-token', refresh_token: 'stored-refresh' };

/** The shell of a signed-in user: a stored sign-in and nothing recorded yet. */
export const SIGNED_IN_SHELL: Record<string, FakeEntry> = {
  get_stored_tokens: { ok: STORED_TOKENS },
  store_tokens: { ok: null },
  clear_token: { ok: null },
  get_act_status: { ok: { game_pref: '', pending_games: '', active: false } },
  set_active_game: { ok: {} },
  get_recent_recordings: { ok: [] }
};

/**
 * Opens the built app at `origin + path`, signed in, with the service's address routed to the fake
 * service at `serviceUrl`; calls are checked against the back end's command table.
 */
export async function openSignedIn(
  browser: LaunchedChromium,
  origin: string,
  serviceUrl: string,
  path: string,
  opts: Omit<LocalModeOptions, 'mediaOrigin'> = {}
): Promise<ErrorPage> {
  const page = await newErrorPage(browser);
  await routeServiceTo(page, serviceUrl);
  await exposeUploadFile(page, serviceUrl);
  await opts.before?.(page);
  await addFakeBridge(page, { argKinds: commandArgKinds(), commands: { ...SIGNED_IN_SHELL, ...opts.commands } });
  await page.goto(origin + path);
  return page;
}
