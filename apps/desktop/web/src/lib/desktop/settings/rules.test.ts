import { describe, expect, it } from 'vitest';
import { BUILTIN_RECORDING_DEFAULTS, loadRecordingDefaults, type RecordingDefaults } from '$lib/shared/recording-defaults';
import type { ActStatus, EncoderOptions } from '$lib/shared/types';
import type { Game } from '$lib/shared/vocabulary';
import {
  autoRecordShown, avatarAddress, contentMode, defaultsDirty, displayNameProblem, emailProblem, encoderChoices, encoderHint,
  gsiConfigText, NO_STORAGE_TEXT, outputFolderProblem, folderField, RELATIVE_FOLDER_TEXT, UNCONFIRMED_FOLDER_TEXT, passwordProblem, sourceKind, storeDefaults, watcherReadout, GENERIC_ENCODER_HINT
} from './rules';

const gpuInfo = (label: string, onCpu: boolean, reason = '') => ({ kind: onCpu ? 'cpu' : 'gpu', label, reason, codec: 'h264', on_cpu: onCpu });
const info = (gpuAvailable: boolean, vulkanAvailable: boolean): EncoderOptions =>
  ({
    backend: 'linux',
    auto: gpuInfo('VA-API (Intel)', false),
    options: [
      { preference: 'auto', available: true, choice: gpuInfo('VA-API (Intel)', false) },
      { preference: 'gpu', available: gpuAvailable, choice: gpuInfo('VA-API (Intel)', false) },
      { preference: 'vulkan', available: vulkanAvailable, choice: gpuInfo('x264', true, 'No Vulkan encoder.') },
      { preference: 'cpu', available: true, choice: gpuInfo('x264', true, 'Chosen in settings.') }
    ]
  }) as unknown as EncoderOptions;

describe('encoder list and hint', () => {
  it.each([
    ['no result', null, ['Auto', 'GPU', 'GPU · Vulkan (experimental)', 'CPU · x264']],
    ['gpu unavailable', info(false, false), ['Auto — VA-API (Intel)', 'CPU · x264']],
    ['gpu unavailable, vulkan available', info(false, true), ['Auto — VA-API (Intel)', 'GPU · Vulkan (experimental)', 'CPU · x264']],
    ['gpu available', info(true, false), ['Auto — VA-API (Intel)', 'VA-API (Intel)', 'CPU · x264']]
  ])('%s', (_n, i, labels) => {
    expect(encoderChoices(i).map((o) => o.label)).toEqual(labels);
  });

  it('hints by the chosen preference, falling back to the automatic choice', () => {
    expect(encoderHint(null, 'gpu')).toBe(GENERIC_ENCODER_HINT);
    expect(encoderHint(info(true, false), 'gpu')).toBe('VA-API (Intel).');
    expect(encoderHint(info(true, false), 'cpu')).toBe('x264 — may lag your game. Chosen in settings.');
    expect(encoderHint(info(true, false), 'nonsense')).toBe('VA-API (Intel).');
  });
});

describe('working copy', () => {
  const base = (): RecordingDefaults => ({ ...BUILTIN_RECORDING_DEFAULTS, legacyField: 'kept' });

  it('is dirty on any field, including ones the page does not show', () => {
    expect(defaultsDirty(base(), base())).toBe(false);
    expect(defaultsDirty(base(), { ...base(), framerate: 30 })).toBe(true);
    expect(defaultsDirty(base(), { ...base(), legacyField: 'changed' })).toBe(true);
  });

  it('auto-record shows on only with buffer mode, without changing the stored flag', () => {
    expect(autoRecordShown({ ...base(), bufferMode: false, autoRecordOnFfxiv: true })).toBe(false);
    expect(autoRecordShown({ ...base(), bufferMode: true, autoRecordOnFfxiv: true })).toBe(true);
  });

  it('stores the whole record, keeping unknown fields, and fails loudly without storage', () => {
    const map = new Map<string, string>();
    const storage = { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), removeItem: () => {} };
    storeDefaults({ ...base(), framerate: 30 }, storage);
    expect(loadRecordingDefaults(storage)).toMatchObject({ framerate: 30, legacyField: 'kept' });
    expect(() => storeDefaults(base(), null)).toThrow(NO_STORAGE_TEXT);
    const full = { ...storage, setItem: () => { throw new Error('QuotaExceededError'); } };
    expect(() => storeDefaults(base(), full)).toThrow(/QuotaExceededError/);
  });

  it.each([
    ['', null],
    ['  ', null],
    ['/home/me/Videos', null],
    ['Videos/lorvek', 'refused'],
    ['./rec', 'refused'],
    ['~/Videos', 'refused'],
    ['C:\\Videos', 'refused']
  ])('output folder %j', (text, want) => {
    expect(outputFolderProblem(text) === null ? null : 'refused').toBe(want);
  });

  it.each([
    // [typed, saved, what the field does]
    ['/srv/raids', '/srv/raids', { kind: 'saved' }],
    [' /srv/raids ', '/srv/raids', { kind: 'saved' }],
    ['', '/srv/raids', { kind: 'default' }],
    ['', '', { kind: 'saved' }],
    ['/home/kai/typed', '/srv/raids', { kind: 'confirm', path: '/home/kai/typed', message: UNCONFIRMED_FOLDER_TEXT }],
    ['/home/kai/typed ', '', { kind: 'confirm', path: '/home/kai/typed', message: UNCONFIRMED_FOLDER_TEXT }],
    ['raids', '/srv/raids', { kind: 'invalid', message: RELATIVE_FOLDER_TEXT }]
  ])('a typed folder %j over %j is never saved as typed', (text, saved, want) => {
    expect(folderField(text, saved)).toEqual(want);
  });
});

describe('game-driven panes', () => {
  const game = (caps: Partial<Game['capabilities']>): Game => ({ key: 'g', display_name: 'G', capabilities: caps }) as unknown as Game;
  it.each([
    [null, 'adapter', 'none'],
    [game({ has_content_catalog: true, event_sources: ['logfile'] }), 'classifier', 'act'],
    [game({ has_content_catalog: true, event_sources: [] }), 'classifier', 'none'],
    [game({ event_sources: ['websocket'] }), 'adapter', 'act'],
    [game({ event_sources: ['gsi'] }), 'adapter', 'gsi']
  ])('%#', (g, mode, kind) => {
    expect(contentMode(g)).toBe(mode);
    expect(sourceKind(g)).toBe(kind);
  });

  it('writes the game-state file line by line', () => {
    const text = gsiConfigText();
    expect(text.endsWith('}\n')).toBe(true);
    expect(text.split('\n').slice(0, 4)).toEqual(['"Lorvek"', '{', '\t"uri"       "http://127.0.0.1:37019"', '\t"timeout"   "5.0"']);
    expect(text).toContain('\t\t"player_id" "1"\n\t}\n}\n');
    expect(text.split('\n')).toHaveLength(16);
  });

  const act = (s: Partial<ActStatus>): ActStatus => ({ active: false, receiving: false, source_pref: 'auto', active_source: null, ...s }) as ActStatus;
  it.each([
    [null, 'Checking…', 'idle'],
    [act({ active_source: 'websocket', receiving: true, ws_url: 'ws://x' }), 'Receiving · ws://x', 'healthy'],
    [act({ active_source: 'file', receiving: true, dir: '/l', using_default: true }), 'Receiving · /l (auto-detected)', 'healthy'],
    [act({ active_source: 'file', active: true, dir: '/l' }), 'Watching /l — no new lines yet. Is ACT running?', 'idle'],
    [act({ source_pref: 'websocket', ws_url: 'ws://y' }), 'Waiting for IINACT / OverlayPlugin at ws://y', 'idle'],
    [act({ source_pref: 'file' }), 'No Network_*.log found — set the directory above', 'idle'],
    [act({}), 'Waiting — no websocket and no log file yet', 'idle']
  ])('watcher %#', (s, value, tone) => {
    expect(watcherReadout(s)).toEqual({ value, tone });
  });
});

describe('account checks', () => {
  const astral = (n: number) => '𝄞'.repeat(n);
  it.each([
    ['', 'longenough1', 'longenough1', 'Enter your current password.'],
    ['cur', astral(9), astral(9), 'New password must be at least 10 characters.'],
    ['cur', astral(10), astral(10), null],
    ['cur', 'longenough1', 'longenough2', 'The new passwords do not match.']
  ])('password %#', (c, n, k, want) => {
    expect(passwordProblem(c, n, k)).toBe(want);
  });

  it('checks names and e-mail addresses', () => {
    expect(displayNameProblem('  kaimora ', 'kaimora')).toBe('That is already your display name.');
    expect(displayNameProblem('   ', 'kaimora')).toBe('Display name cannot be empty.');
    expect(displayNameProblem('Kai', 'kaimora')).toBeNull();
    expect(emailProblem('nobody', 'pw')).toBe('Enter a valid email address.');
    expect(emailProblem('a@b', '')).toBe('Enter your current password.');
    expect(emailProblem(' a@b ', 'pw')).toBeNull();
  });

  it.each([
    ['/storage/a.png', 'https://svc.example/storage/a.png'],
    ['https://cdn.example/a.png', 'https://cdn.example/a.png'],
    ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
    ['javascript:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['file:///etc/passwd', null],
    ['', null]
  ])('avatar %j', (url, want) => {
    expect(avatarAddress(url, 'https://svc.example/')).toBe(want);
  });
});
