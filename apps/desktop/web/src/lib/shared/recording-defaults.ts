/**
 * The user's one record of recording preferences, kept in local storage. Every recording
 * configuration the interface sends is built from it.
 */
import type { RecordingConfig } from './types';
import { readKey, writeKey, type KeyValueStorage, localStore } from './storage';

export const RECORDING_DEFAULTS_KEY = 'lorvek:recording-defaults';

export type Quality = 'lossless' | 'high' | 'balanced' | 'storage';
export type EncoderPreset = 'fast' | 'balanced' | 'small';
export type UploadQuality = 'review' | 'high' | 'original';
export type LiveUpload = 'transcode' | 'raw' | 'after';

export interface RecordingDefaults {
  framerate: number;
  resolution: string;
  quality: Quality | string;
  encoderPreset: EncoderPreset | string;
  encoder: string;
  audioBitrateKbps: number;
  captureCursor: boolean;
  outputDir: string;
  uploadQuality: UploadQuality | string;
  liveUpload: LiveUpload | string;
  bufferMode: boolean;
  defaultSaveSeconds: number;
  autoRecordOnFfxiv: boolean;
  recordDungeon: boolean;
  recordCriterion: boolean;
  recordCriterionSavage: boolean;
  recordTrial: boolean;
  recordRaidNormal: boolean;
  recordRaidSavage: boolean;
  recordUltimate: boolean;
  recordAllianceRaid: boolean;
  recordDelubrumReginae: boolean;
  recordPvpFrontlines: boolean;
  recordPvpRanked: boolean;
  /** Keys written by other versions stay in the record and are saved back. */
  [key: string]: unknown;
}

export const BUILTIN_RECORDING_DEFAULTS: Readonly<RecordingDefaults> = Object.freeze({
  framerate: 60,
  resolution: 'source',
  quality: 'balanced',
  encoderPreset: 'fast',
  encoder: 'auto',
  audioBitrateKbps: 192,
  captureCursor: true,
  outputDir: '',
  uploadQuality: 'review',
  liveUpload: 'transcode',
  bufferMode: true,
  defaultSaveSeconds: 60,
  autoRecordOnFfxiv: true,
  recordDungeon: true,
  recordCriterion: true,
  recordCriterionSavage: true,
  recordTrial: true,
  recordRaidNormal: true,
  recordRaidSavage: true,
  recordUltimate: true,
  recordAllianceRaid: true,
  recordDelubrumReginae: true,
  recordPvpFrontlines: false,
  recordPvpRanked: false
});

/** The stored record laid over the built-in defaults key by key; the defaults when nothing is readable. */
export function loadRecordingDefaults(storage: KeyValueStorage | null = localStore()): RecordingDefaults {
  const text = readKey(RECORDING_DEFAULTS_KEY, storage);
  if (text !== null) {
    try {
      const stored = JSON.parse(text);
      if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
        return { ...BUILTIN_RECORDING_DEFAULTS, ...stored };
      }
    } catch {
      // Fall through to the defaults.
    }
  }
  return { ...BUILTIN_RECORDING_DEFAULTS };
}

export function saveRecordingDefaults(record: RecordingDefaults, storage: KeyValueStorage | null = localStore()): void {
  writeKey(RECORDING_DEFAULTS_KEY, JSON.stringify(record), storage);
}

const CRF_BY_QUALITY: Record<string, number> = { lossless: 18, high: 20, balanced: 23, storage: 26 };
const PRESET_BY_NAME: Record<string, string> = { fast: 'ultrafast', balanced: 'fast', small: 'medium' };

/** The part of a recording configuration that comes from the defaults (the capture choice adds the rest). */
export function configFromDefaults(d: RecordingDefaults): RecordingConfig {
  const config: RecordingConfig = {
    framerate: d.framerate,
    capture_cursor: d.captureCursor,
    video_scale: d.resolution
  };
  if (Object.hasOwn(CRF_BY_QUALITY, String(d.quality))) config.crf = CRF_BY_QUALITY[String(d.quality)];
  if (Object.hasOwn(PRESET_BY_NAME, String(d.encoderPreset))) config.encoder_preset = PRESET_BY_NAME[String(d.encoderPreset)];
  config.audio_bitrate_kbps = d.audioBitrateKbps;
  config.buffer_mode = d.bufferMode;
  config.encoder = d.encoder;
  const dir = typeof d.outputDir === 'string' ? d.outputDir.trim() : '';
  if (dir) config.output_dir = dir;
  return config;
}

export interface UploadTranscode {
  crf: number;
  maxHeight: number;
  audioBitrateKbps: number;
}

/** The transcode for an upload quality, or null when the file goes as it is. */
export function uploadTranscodeSettings(quality: UploadQuality | string): UploadTranscode | null {
  switch (quality) {
    case 'review':
      return { crf: 26, maxHeight: 1080, audioBitrateKbps: 128 };
    case 'high':
      return { crf: 22, maxHeight: 1440, audioBitrateKbps: 192 };
    default:
      return null;
  }
}

/** The three operations under one name, as the screens that take them as a dependency see them. */
export const RecordingDefaults = {
  load: loadRecordingDefaults,
  save: saveRecordingDefaults,
  toConfig: configFromDefaults,
  uploadTranscode: uploadTranscodeSettings
};
