/**
 * A scriptable stand-in for the desktop shell's `window.__lorvek`.
 *
 * Vitest (node or jsdom):
 *   const fake = installFakeBridge({
 *     get_settings: { ok: settings },                       // fixed reply
 *     stop_recording: { err: 'Not recording' },             // rejection with a plain text
 *     read_file_bytes: { bytes: [1, 2, 3] },                // delivered as an ArrayBuffer
 *     get_recording_status: [{ ok: a }, { ok: b }],         // one per call, the last repeats
 *     start_recording: (args) => ({ recording: true }),     // a function (Vitest only)
 *   });
 *   fake.calls            // [{ command, args }] in call order (args undefined when none was sent)
 *   fake.emit('hotkey-action', { action: 'lorvek.stop', pressed_at_ms: 1 });
 *   fake.listenerCount('hotkey-action');
 *   fake.set('get_settings', { ok: other });
 *   uninstallFakeBridge();
 *
 * Playwright (data replies only; functions cannot cross into the page):
 *   await addFakeBridge(page, { commands: { get_settings: { ok: settings } } });
 *   await page.evaluate(() => window.__lorvekFake.emit('hotkey-action', {...}));
 *   const calls = await page.evaluate(() => window.__lorvekFake.calls);
 *
 * Reply forms: { ok }, { err }, { bytes }, { text } (its UTF-8 bytes, as an ArrayBuffer), { hang: true }
 * (never settles); any may add `delayMs`.
 * Shell operations (window.minimize, dialog.open, opener.open_url, process.restart, app.version …) are
 * recorded in `shellCalls`, scripted under "shell:<operation>", and answer null when not scripted;
 * `emit('shell://close-requested', {})` and `emit('shell://resize', {})` drive the window events.
 * `texts` (the dispatcher's texts, `dispatcherTexts()`; `installFakeBridge` and `addFakeBridge` pass
 * them) is required.
 * An unscripted command rejects with the dispatcher's "Command <name> not found" text, unless the Node
 * side exposed `__lorvekHarness_<name>` (a Playwright binding), which then answers it.
 * Events named in `listenFails` make `listen` reject. With `mediaOrigin` (a media server's origin),
 * `convertFileSrc` answers that server's address of the path, which `startMediaServer().add(path)` serves.
 * With `argKinds` (the back end's command table; `installFakeBridge` passes it, Playwright callers
 * pass `commandArgKinds()`), a call whose arguments the dispatcher would refuse rejects with the
 * dispatcher's text before any script runs, and is still recorded in `calls`. Values of Record kinds
 * are read by each record's own reader in the back end, so the fake judges only whether they are there.
 */

import type { BrowserContext, Page } from 'playwright-core';
import { commandArgKinds, dispatcherTexts, type DispatcherTexts } from './command-table';

export type FakeReply =
  | { ok: unknown; delayMs?: number }
  | { err: string; delayMs?: number }
  | { bytes: number[]; delayMs?: number }
  | { text: string; delayMs?: number }
  | { hang: true };

export type FakeHandler = (args: Record<string, unknown> | undefined) => unknown;
export type FakeEntry = FakeReply | FakeReply[] | FakeHandler;

export interface FakeBridgeOptions {
  commands?: Record<string, FakeEntry>;
  listenFails?: string[];
  /** A media server's origin (tests/harness/media-server.ts): local files get its addresses, so
   * Chromium can play them; without it they get the shell's lorvek-file:// addresses. */
  mediaOrigin?: string;
  /** Per command, [key, kind] pairs as the back end's command table gives them. */
  argKinds?: Record<string, [string, string][]>;
  /** The dispatcher's texts, read from the back end's source (`dispatcherTexts()`). */
  texts: DispatcherTexts;
}

export interface FakeCall {
  command: string;
  args: Record<string, unknown> | undefined;
}

export interface FakeBridgeControl {
  calls: FakeCall[];
  shellCalls: FakeCall[];
  emit(event: string, payload: unknown): number;
  listenerCount(event: string): number;
  set(command: string, entry: FakeEntry): void;
  callsOf(command: string): FakeCall[];
}

/**
 * Installs the fake on `globalThis.window`. Self-contained on purpose: Playwright sends its source into
 * the page, so it may use nothing from outside its own body.
 */
export function fakeBridgeInit(options: FakeBridgeOptions): void {
  const texts = options?.texts;
  if (!texts) throw new Error("fakeBridgeInit needs the dispatcher's texts: pass { texts: dispatcherTexts() }");
  const g = globalThis as unknown as { window?: Record<string, unknown> };
  if (!g.window) g.window = { __lorvekFakeOwnsWindow: true };
  const win = g.window;
  const commands: Record<string, unknown> = Object.assign({}, options?.commands ?? {});
  const position: Record<string, number> = {};
  const listeners = new Map<string, Set<(e: unknown) => void>>();
  const listenFails = new Set(options?.listenFails ?? []);
  let nextEventId = 1;
  const calls: { command: string; args: Record<string, unknown> | undefined }[] = [];
  const shellCalls: { command: string; args: Record<string, unknown> | undefined }[] = [];

  function clone(v: unknown): unknown {
    return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
  }

  function answer(name: string, args: Record<string, unknown> | undefined, missing: () => Promise<unknown>) {
    let entry = commands[name];
    // A command the Node side answers (a Playwright binding, e.g. tests/harness/upload-file.ts).
    const harness = (win as Record<string, unknown>)['__lorvekHarness_' + name];
    if (entry === undefined && typeof harness === 'function') return Promise.resolve((harness as (a: unknown) => unknown)(args));
    if (entry === undefined) return missing();
    if (typeof entry === 'function') {
      try {
        return Promise.resolve((entry as (a: unknown) => unknown)(args));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    if (Array.isArray(entry)) {
      const i = position[name] ?? 0;
      position[name] = Math.min(i + 1, entry.length - 1);
      entry = entry[i];
    }
    const r = entry as Record<string, unknown>;
    if (r.hang) return new Promise(() => {});
    const settle = (): Promise<unknown> => {
      if ('err' in r) return Promise.reject(r.err);
      if ('bytes' in r) return Promise.resolve(Uint8Array.from(r.bytes as number[]).buffer);
      if ('text' in r) return Promise.resolve(new TextEncoder().encode(r.text as string).buffer);
      return Promise.resolve(clone(r.ok));
    };
    const delay = Math.min(Number(r.delayMs) || 0, 30_000);
    return delay > 0 ? new Promise((ok) => setTimeout(ok, delay)).then(settle) : settle();
  }

  function shell(operation: string, args?: Record<string, unknown>) {
    shellCalls.push({ command: operation, args: clone(args) as Record<string, unknown> | undefined });
    return answer('shell:' + operation, args, () => Promise.resolve(null));
  }

  function listen(event: string, handler: (e: unknown) => void) {
    if (listenFails.has(event)) return Promise.reject(`listen ${event} is not allowed`);
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const own = (e: unknown) => handler(e);
    set.add(own);
    return Promise.resolve(() => {
      listeners.get(event)?.delete(own);
    });
  }

  // A text of the back end's, its {} placeholders filled from the values of the expressions that
  // fill them there (command-table.ts checked that every one is given here).
  function fill(text: { format: string; args: string[] }, values: Record<string, string>): string {
    let i = 0;
    return text.format.replace(/\{\}/g, () => values[text.args[i++]]);
  }
  // The back end's describe(v) of a value, as the JSON the page sends reaches it.
  function describe(v: unknown): string {
    const d = texts.describe;
    if (v === null) return d.null;
    const put = (format: string, s: string) => format.replace('{}', () => s);
    if (typeof v === 'boolean') return put(d.boolean, String(v));
    if (typeof v === 'number') {
      const form = Number.isInteger(v) ? (v >= 0 ? d.number_unsigned : d.number_integer) : d.number_float;
      return put(form, String(v));
    }
    if (typeof v === 'string') return put(d.string, JSON.stringify(v));
    return Array.isArray(v) ? d.array : d.object;
  }

  // The kinds of the back end's argument readers (ipc/args.hpp): a value that reader refuses here is
  // refused by the real dispatcher too, for the same reason.
  const argKinds = options?.argKinds ?? null;
  const MISSING = Symbol('missing');
  const RANGES: Record<string, [number, number]> = {
    U8: [0, 255],
    U32: [0, 4294967295],
    U64: [0, 18446744073709549568], // the largest number below 2^64 that JSON gives as an integer
    I32: [-2147483648, 2147483647]
  };
  function kindProblem(kind: string, v: unknown): string | null | typeof MISSING {
    const optional = kind.startsWith('Opt');
    const base = optional ? kind.slice(3) : kind;
    if (v === undefined || (optional && v === null)) return optional ? null : MISSING;
    const expected = texts.expected[base];
    if (expected === undefined) return null; // JsonValue takes any value; a Record has its own reader
    const wrongType = fill(texts.invalidType, { 'describe(v)': describe(v), expected });
    const range = RANGES[base];
    if (range) {
      if (typeof v !== 'number' || !Number.isInteger(v)) return wrongType;
      return v >= range[0] && v <= range[1] ? null : fill(texts.invalidValue, { 'describe(v)': describe(v), expected });
    }
    if (base === 'Text') return typeof v === 'string' ? null : wrongType;
    if (base === 'Bool') return typeof v === 'boolean' ? null : wrongType;
    if (base === 'F64') return typeof v === 'number' ? null : wrongType;
    throw new Error(`the fake bridge does not know the argument kind ${kind}`);
  }
  function argsProblem(command: string, args: Record<string, unknown> | undefined): string | null {
    const table = argKinds?.[command];
    if (!table) return null;
    for (const [key, kind] of table) {
      const problem = kindProblem(kind, args?.[key]);
      if (problem === MISSING) return fill(texts.invalidArgs, { key, command, reason: fill(texts.missingKey, { command, key }) });
      if (problem) return fill(texts.invalidArgs, { key, command, reason: problem });
    }
    return null;
  }

  const win$ = (op: string) => () => shell('window.' + op, { label: 'main' });
  const bridge = {
    invoke(command: string, args?: Record<string, unknown>) {
      calls.push({ command, args: clone(args) as Record<string, unknown> | undefined });
      const refused = argsProblem(command, args);
      if (refused) return Promise.reject(refused);
      return answer(command, args, () => Promise.reject(fill(texts.notFound, { name: command })));
    },
    listen,
    convertFileSrc: (path: string) =>
      options?.mediaOrigin
        ? options.mediaOrigin.replace(/\/+$/, '') + '/media/' + encodeURIComponent(path)
        : 'lorvek-file://localhost/' + encodeURIComponent(path),
    window: {
      label: 'main',
      minimize: win$('minimize'),
      toggleMaximize: win$('toggle_maximize'),
      isMaximized: win$('is_maximized'),
      startDragging: win$('start_dragging'),
      close: win$('close'),
      destroy: win$('destroy'),
      onResized: (h: (e: unknown) => void) => listen('shell://resize', h),
      // As in the shell: unless the handler prevents it, the window is destroyed afterwards.
      onCloseRequested: (h: (e: unknown) => unknown) =>
        listen('shell://close-requested', async (e) => {
          let prevented = false;
          const ev = Object.assign({}, e, { preventDefault: () => (prevented = true) });
          try {
            await h(ev);
          } catch {
            // A failing handler does not keep the window open.
          }
          if (!prevented) await shell('window.destroy', { label: 'main' });
        })
    },
    dialog: {
      open: (o?: Record<string, unknown>) => shell('dialog.open', o ?? {}),
      save: (o?: Record<string, unknown>) => shell('dialog.save', o ?? {})
    },
    opener: { openUrl: (url: string) => shell('opener.open_url', { url }) },
    process: { restart: () => shell('process.restart') },
    app: { getVersion: () => shell('app.version') }
  };

  const control = {
    calls,
    shellCalls,
    emit(event: string, payload: unknown) {
      const set = listeners.get(event);
      if (!set) return 0;
      const id = nextEventId++;
      for (const h of [...set]) h({ event, id, payload: clone(payload) });
      return set.size;
    },
    listenerCount(event: string) {
      return listeners.get(event)?.size ?? 0;
    },
    set(command: string, entry: unknown) {
      commands[command] = entry;
      delete position[command];
    },
    callsOf(command: string) {
      return calls.filter((c) => c.command === command);
    }
  };

  win.__lorvek = bridge;
  win.__lorvekFake = control;
}

/** Installs the fake for a Vitest test and gives its control handle. */
export function installFakeBridge(
  commands: Record<string, FakeEntry> = {},
  options: Omit<FakeBridgeOptions, 'commands' | 'texts'> = {}
): FakeBridgeControl {
  fakeBridgeInit({ argKinds: commandArgKinds(), texts: dispatcherTexts(), ...options, commands });
  return (globalThis as unknown as { window: { __lorvekFake: FakeBridgeControl } }).window.__lorvekFake;
}

/** Puts the fake, with the dispatcher's texts, into every page that `target` loads from now on. */
export async function addFakeBridge(target: Page | BrowserContext, options: Omit<FakeBridgeOptions, 'texts'> = {}): Promise<void> {
  await target.addInitScript(fakeBridgeInit, { texts: dispatcherTexts(), ...options });
}

/** Removes the fake (and the stand-in window it may have created in a node environment). */
export function uninstallFakeBridge(): void {
  const g = globalThis as unknown as { window?: Record<string, unknown> };
  if (!g.window) return;
  if (g.window.__lorvekFakeOwnsWindow) {
    delete g.window;
    return;
  }
  delete g.window.__lorvek;
  delete g.window.__lorvekFake;
}

declare global {
  interface Window {
    __lorvekFake?: FakeBridgeControl;
  }
}
