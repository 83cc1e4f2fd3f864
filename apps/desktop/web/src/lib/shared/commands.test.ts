import { afterEach, describe, expect, it } from 'vitest';
import * as cmd from './commands';
import { readTextFormat } from '../../../tests/harness/command-table';
import { installFakeBridge, uninstallFakeBridge } from '../../../tests/harness/fake-bridge';

afterEach(() => uninstallFakeBridge());

const pair = { token: 't', refresh_token: null };

describe('argument shapes', () => {
  // [what the caller does, command, the arguments object that reaches the bridge (undefined: none)]
  const cases: [string, () => Promise<unknown>, string, unknown][] = [
    ['save_buffer with only a label', () => cmd.save_buffer(30, { label: 'Pull 3' }), 'save_buffer', {
      seconds: 30, label: 'Pull 3', combatStartedAtUtc: null, combatEndedAtUtc: null,
      zoneId: null, zoneName: null, segmentOutcome: null, segmentIndex: null
    }],
    ['save_buffer maps outcome and index', () => cmd.save_buffer(60, { outcome: 'wipe', index: 4, zoneId: '3E5' }), 'save_buffer', {
      seconds: 60, label: null, combatStartedAtUtc: null, combatEndedAtUtc: null,
      zoneId: '3E5', zoneName: null, segmentOutcome: 'wipe', segmentIndex: 4
    }],
    ['clear_recording_stream without a video id', () => cmd.clear_recording_stream('/v/a.mp4'), 'clear_recording_stream', { filePath: '/v/a.mp4' }],
    ['clear_recording_stream with a video id', () => cmd.clear_recording_stream('/v/a.mp4', 'vid1'), 'clear_recording_stream', { filePath: '/v/a.mp4', videoId: 'vid1' }],
    ['start_recording without a configuration', () => cmd.start_recording(), 'start_recording', { config: null }],
    ['start_recording with a configuration', () => cmd.start_recording({ framerate: 30 }), 'start_recording', { config: { framerate: 30 } }],
    ['clock_sample', () => cmd.clock_sample(), 'clock_sample', {}],
    ['get_settings takes no object', () => cmd.get_settings(), 'get_settings', undefined],
    ['stop_recording takes no object', () => cmd.stop_recording(), 'stop_recording', undefined],
    ['store_tokens without a refresh token', () => cmd.store_tokens('abc'), 'store_tokens', { token: 'abc', refreshToken: null }],
    ['read_recording_file of the current capture', () => cmd.read_recording_file(), 'read_recording_file', { filePath: null }],
    ['list_pending_streams without a folder', () => cmd.list_pending_streams(), 'list_pending_streams', {}],
    ['list_pending_streams with a folder', () => cmd.list_pending_streams('/rec'), 'list_pending_streams', { outputDir: '/rec' }],
    ['transcode_for_upload with only the input', () => cmd.transcode_for_upload({ inputPath: '/a.mp4' }), 'transcode_for_upload', {
      inputPath: '/a.mp4', crf: null, maxHeight: null, audioBitrateKbps: null, encoder: null
    }],
    ['export_clip from one record', () => cmd.export_clip({ inputUrl: 'file:/a', startSecs: 1, durationSecs: 2, outputPath: '/b' }), 'export_clip', {
      inputUrl: 'file:/a', startSecs: 1, durationSecs: 2, outputPath: '/b'
    }],
    ['read_stream_range', () => cmd.read_stream_range('/a', 'v', 10, 20), 'read_stream_range', { filePath: '/a', videoId: 'v', offset: 10, len: 20 }],
    ['send_stream_part of an unmarked file', () => cmd.send_stream_part({ uploadId: 'p1', filePath: '/a', offset: 8, len: 4, url: 'http://s/p' }), 'send_stream_part', {
      uploadId: 'p1', filePath: '/a', videoId: null, offset: 8, len: 4, url: 'http://s/p', headers: {}
    }],
    ['mark_recording_stream', () => cmd.mark_recording_stream('/a', 'v', 's'), 'mark_recording_stream', { filePath: '/a', videoId: 'v', sessionId: 's' }],
    ['ack_hotkey_action', () => cmd.ack_hotkey_action('ref-1'), 'ack_hotkey_action', { clientRef: 'ref-1' }],
    ['log_timeline_event without detail', () => cmd.log_timeline_event('recording_started'), 'log_timeline_event', { event: 'recording_started', detail: null }]
  ];

  it.each(cases)('%s', async (_what, call, command, args) => {
    const fake = installFakeBridge({ [command]: { ok: [] } });
    await call();
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].command).toBe(command);
    expect(fake.calls[0].args).toStrictEqual(args);
  });

  // The fake checks arguments against the back end's own command table, as the dispatcher does, and
  // words its refusals with the texts it reads from the dispatcher's source; these are the texts the
  // dispatcher's own tests (ipc_dispatcher_test.cpp) see.
  it.each([
    ['a number where the back end reads text', () => cmd.save_buffer(60, { zoneId: 1122 as unknown as string }),
      'invalid args `zoneId` for command `save_buffer`: invalid type: integer `1122`, expected a string'],
    ['a required key left out', () => cmd.set_active_game(undefined as unknown as string),
      'invalid args `game` for command `set_active_game`: command set_active_game missing required key game'],
    ['a negative count', () => cmd.save_buffer(-1), 'invalid args `seconds` for command `save_buffer`: invalid value: integer `-1`, expected u32'],
    ['a fraction where a count is read', () => cmd.save_buffer(1.5),
      'invalid args `seconds` for command `save_buffer`: invalid type: floating point `1.5`, expected u32']
  ])('the fake refuses %s with the dispatcher\'s text', async (_what, call, text) => {
    const fake = installFakeBridge({ save_buffer: { ok: '/a.mp4' }, set_active_game: { ok: {} } });
    await expect(call()).rejects.toBe(text);
    expect(fake.calls).toHaveLength(1);
  });

  // A text the harness cannot read from the back end's source stops the tests, never falls back.
  it.each([
    ['the function is gone', 'std::string other_text() { return fmt::format("x {}", name); }', /no `std::string not_found_text/],
    ['it is no longer one format string', 'std::string not_found_text(std::string_view name) { return fmt::format(kText, name); }', /not one string literal/],
    ['it fills from other values', 'std::string not_found_text(std::string_view id) { return fmt::format("Command {} not found", id); }', /fills its text from id/],
    ['it uses a format specifier', 'std::string not_found_text(std::string_view name) { return fmt::format("Command {:>9} not found", name); }', /only plain \{\}/]
  ])('reading the not-found text fails loudly when %s', (_what, cpp, error) => {
    expect(() => readTextFormat(cpp, 'ipc/dispatcher.cpp', 'not_found_text', ['name'])).toThrow(error);
  });

  it('there are 54 wrappers, each calling the command of its own name', async () => {
    const names = Object.keys(cmd.commands);
    expect(names).toHaveLength(54);
    const fake = installFakeBridge(Object.fromEntries(names.map((n) => [n, { ok: [] }])));
    for (const [name, fn] of Object.entries(cmd.commands)) {
      await (fn as (...a: unknown[]) => Promise<unknown>)('x', 'y', 1, 2).catch(() => undefined);
      expect(fake.calls.at(-1)?.command).toBe(name);
    }
    expect(fake.calls).toHaveLength(54);
  });
});

describe('results and failures', () => {
  it('byte reads give an ArrayBuffer whether the bridge sends a buffer or an array of numbers', async () => {
    installFakeBridge({
      read_file_bytes: (() => [0, 255, 7]) as never,
      read_recording_file: { bytes: [9, 8] }
    });
    const a = await cmd.read_file_bytes('/a');
    expect(a).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(a)]).toEqual([0, 255, 7]);
    const b = await cmd.read_recording_file('/b');
    expect(b).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(b)]).toEqual([9, 8]);
  });

  it('a failed command rejects with the back end text unchanged', async () => {
    installFakeBridge({ stop_recording: { err: 'Not recording' }, get_stored_tokens: { ok: pair } });
    await expect(cmd.stop_recording()).rejects.toBe('Not recording');
    await expect(cmd.get_stored_tokens()).resolves.toEqual(pair);
  });

  it('a failing or missing timeline write resolves without an error', async () => {
    installFakeBridge({ log_timeline_event: { err: 'disk full' } });
    await expect(cmd.log_timeline_event('x', { a: 1 })).resolves.toBeUndefined();
    uninstallFakeBridge();
    await expect(cmd.log_timeline_event('x')).resolves.toBeUndefined();
  });

  it('an unknown command rejects like the dispatcher', async () => {
    installFakeBridge({});
    await expect(cmd.get_settings()).rejects.toBe('Command get_settings not found');
  });
});
