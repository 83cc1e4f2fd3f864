import { describe, expect, it } from 'vitest';
import { BUILTIN_RECORDING_DEFAULTS, RECORDING_DEFAULTS_KEY, configFromDefaults, loadRecordingDefaults, saveRecordingDefaults, uploadTranscodeSettings } from './recording-defaults';
import type { KeyValueStorage } from './storage';

function memory(initial: Record<string, string> = {}): KeyValueStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (k) => (k in data ? data[k] : null),
    setItem: (k, v) => void (data[k] = v),
    removeItem: (k) => void delete data[k]
  };
}

const broken: KeyValueStorage = {
  getItem: () => { throw new Error('denied'); },
  setItem: () => { throw new Error('quota'); },
  removeItem: () => { throw new Error('denied'); }
};

describe('recording defaults', () => {
  it.each([
    ['absent', memory()],
    ['not JSON', memory({ [RECORDING_DEFAULTS_KEY]: '{oops' })],
    ['not an object', memory({ [RECORDING_DEFAULTS_KEY]: '[1,2]' })],
    ['unavailable', broken],
    ['no storage', null]
  ])('%s storage gives the built-in defaults', (_w, storage) => {
    expect(loadRecordingDefaults(storage)).toEqual(BUILTIN_RECORDING_DEFAULTS);
  });

  it('a stored record is laid over the defaults; unknown keys stay and are saved back', () => {
    const storage = memory({ [RECORDING_DEFAULTS_KEY]: JSON.stringify({ framerate: 30, futureKey: 'kept' }) });
    const d = loadRecordingDefaults(storage);
    expect(d.bufferMode).toBe(true);
    expect(d.framerate).toBe(30);
    d.quality = 'high';
    saveRecordingDefaults(d, storage);
    expect(JSON.parse(storage.data[RECORDING_DEFAULTS_KEY])).toMatchObject({ futureKey: 'kept', quality: 'high', framerate: 30 });
    expect(() => saveRecordingDefaults(d, broken)).not.toThrow();
  });

  it.each([
    [{}, { crf: 23, encoder_preset: 'ultrafast' }],
    [{ quality: 'storage', encoderPreset: 'small' }, { crf: 26, encoder_preset: 'medium' }],
    [{ quality: 'lossless', encoderPreset: 'balanced' }, { crf: 18, encoder_preset: 'fast' }],
    [{ quality: 'weird', encoderPreset: 'weird' }, {}]
  ])('configuration from %j', (over, expected) => {
    const c = configFromDefaults({ ...BUILTIN_RECORDING_DEFAULTS, ...over });
    expect(c.crf).toBe((expected as { crf?: number }).crf);
    expect(c.encoder_preset).toBe((expected as { encoder_preset?: string }).encoder_preset);
  });

  it('the whole fragment, with the output folder trimmed or left out', () => {
    expect(configFromDefaults({ ...BUILTIN_RECORDING_DEFAULTS, outputDir: '  /media/rec ' })).toStrictEqual({
      framerate: 60, capture_cursor: true, video_scale: 'source', crf: 23, encoder_preset: 'ultrafast',
      audio_bitrate_kbps: 192, buffer_mode: true, encoder: 'auto', output_dir: '/media/rec'
    });
    expect('output_dir' in configFromDefaults({ ...BUILTIN_RECORDING_DEFAULTS, outputDir: '   ' })).toBe(false);
  });

  it.each([
    ['review', { crf: 26, maxHeight: 1080, audioBitrateKbps: 128 }],
    ['high', { crf: 22, maxHeight: 1440, audioBitrateKbps: 192 }],
    ['original', null]
  ])('upload quality %s', (q, t) => expect(uploadTranscodeSettings(q)).toEqual(t));
});
