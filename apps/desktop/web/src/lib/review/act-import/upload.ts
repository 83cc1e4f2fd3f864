/** What an ACT import sends, and its steps from the picked file to the completed upload. */
import { act_source_hash } from './hash';
import { parse_act_log } from './parse';
import type { ActParseResult, ParsedMarker, ParsedSyncPoint } from './state';
import type { ImportDone, ImportStart } from '$lib/shared/api/records';
import type { FileMetadata } from '$lib/shared/types';

export const NO_FIGHTS = 'No fights detected in this log.';
export const IMPORT_FAILED = 'ACT import failed';
export const PICK_FAILED = 'Failed to read ACT log file';

/** The encounter each fight was read from, by the fight's place in `fights`; null for fights cut by
 * the log's silences. Markers and sync points carry the reader's own encounter numbers, so the fight
 * records name theirs too: that is how a record finds its fight, and a record of an encounter that is
 * no fight finds none. */
export function fight_encounters(result: ActParseResult): (number | null)[] {
  const out: (number | null)[] = result.fights.map(() => null);
  let j = 0;
  for (const e of result.encounters) {
    const f = result.fights[j];
    if (f && f.title === e.title && f.started_at === e.started_at && f.ended_at === e.ended_at) out[j++] = e.encounter_index;
  }
  return out;
}

type Out = Record<string, unknown>;

function put_given(out: Out, key: string, value: unknown): void {
  if (value !== null && value !== undefined) out[key] = value;
}

export function fight_records(result: ActParseResult): Out[] {
  const encounters = fight_encounters(result);
  return result.fights.map((f, i) => {
    const out: Out = { title: f.title, started_at: f.started_at, ended_at: f.ended_at, zone_id: f.zone_id, zone_name: f.zone_name };
    put_given(out, 'encounter_index', encounters[i]);
    return out;
  });
}

export function marker_record(m: ParsedMarker): Out {
  const out: Out = { timestamp: m.timestamp };
  put_given(out, 'encounter_index', m.encounter_index);
  out.marker_type = m.marker_type;
  out.kind = m.kind;
  out.label = m.label;
  out.confidence = m.confidence;
  for (const key of ['source_id', 'source_name', 'target_id', 'target_name'] as const) put_given(out, key, m[key]);
  out.metadata = m.metadata;
  return out;
}

export function sync_point_record(s: ParsedSyncPoint): Out {
  const out: Out = { timestamp: s.timestamp };
  put_given(out, 'encounter_index', s.encounter_index);
  out.kind = s.kind;
  out.label = s.label;
  out.confidence = s.confidence;
  for (const key of ['source_id', 'source_name', 'target_id', 'target_name', 'ability_id', 'ability_name'] as const) put_given(out, key, s[key]);
  return out;
}

export interface ImportRequests {
  initiate(body: { filename: string; source_type: 'manual'; source_hash: string }): Promise<ImportStart>;
  fights(importId: string, fights: unknown[]): Promise<unknown>;
  markers(importId: string, markers: unknown[]): Promise<unknown>;
  syncPoints(importId: string, points: unknown[]): Promise<unknown>;
  complete(importId: string, encounterCount: number): Promise<ImportDone>;
  /** Local mode only: the signed-in member's in-game name from the log's player. */
  syncPlayerName?(name: string): Promise<void>;
}

export interface ImportDeps {
  readText(path: string): Promise<string>;
  requests: ImportRequests;
  progress(text: string): void;
}

/** The log file picked for the import. */
export type PickedFile = Pick<FileMetadata, 'file_path' | 'file_name' | 'size_bytes'>;

export type ImportOutcome =
  | { kind: 'imported'; text: string; pull: string | null }
  | { kind: 'already'; text: string }
  | { kind: 'duplicate'; count: number; by: string | null };

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** What an import found: its pulls, how many of them the log ends with a clear or a wipe, its markers. */
export function imported_text(fights: number, markers: number, outcomes: { clears: number; wipes: number } = { clears: 0, wipes: 0 }): string {
  const ends = [outcomes.clears > 0 ? plural(outcomes.clears, 'clear') : '', outcomes.wipes > 0 ? plural(outcomes.wipes, 'wipe') : ''].filter(Boolean);
  return `Imported ${plural(fights, 'pull')}${ends.length ? ` (${ends.join(', ')})` : ''} · ${plural(markers, 'marker')}.`;
}

/** How many of the log's fights end in a clear and in a wipe. */
export function fight_outcomes(result: ActParseResult): { clears: number; wipes: number } {
  const ends = fight_encounters(result)
    .filter((i): i is number => i !== null)
    .map((i) => result.encounters.find((e) => e.encounter_index === i)?.end_reason);
  return { clears: ends.filter((r) => r === 'clear').length, wipes: ends.filter((r) => r === 'wipe').length };
}

/** Reads, parses and uploads one log; each step waits for the one before. */
export async function run_act_import(deps: ImportDeps, file: PickedFile, forced: boolean): Promise<ImportOutcome> {
  deps.progress('Parsing log file…');
  const text = await deps.readText(file.file_path);
  const result = parse_act_log(text);
  if (result.fights.length === 0) throw new Error(NO_FIGHTS);
  const player = result.local_player?.name?.trim();
  if (player && deps.requests.syncPlayerName) {
    try {
      await deps.requests.syncPlayerName(player);
    } catch (e) {
      console.warn('Failed to sync local ACT player name', e);
    }
  }
  deps.progress('Initiating import…');
  const sourceHash = await act_source_hash(result);
  const reply = await deps.requests.initiate({ filename: file.file_name, source_type: 'manual', source_hash: sourceHash });
  if (reply?.already_imported) {
    return { kind: 'already', text: `This log was already imported (${reply.import?.fight_count ?? 0} pulls).` };
  }
  const existing = Number(reply?.existing_fight_count ?? 0);
  if (!forced && existing > 0) return { kind: 'duplicate', count: existing, by: reply?.existing_import_by ?? null };
  const id = reply?.import?.id;
  if (typeof id !== 'string' || id === '') throw new Error(IMPORT_FAILED);
  deps.progress('Uploading fights…');
  await deps.requests.fights(id, fight_records(result));
  if (result.markers.length > 0) {
    deps.progress(`Uploading ${result.markers.length} markers…`);
    await deps.requests.markers(id, result.markers.map(marker_record));
  }
  if (result.sync_points.length > 0) {
    deps.progress(`Uploading ${result.sync_points.length} sync points…`);
    await deps.requests.syncPoints(id, result.sync_points.map(sync_point_record));
  }
  deps.progress('Finalizing…');
  const done = await deps.requests.complete(id, result.encounters.length);
  const list = Array.isArray(done?.fights) ? done.fights : [];
  const last = list.length > 0 ? list[list.length - 1]?.id : undefined;
  return { kind: 'imported', text: imported_text(result.fights.length, result.markers.length, fight_outcomes(result)), pull: typeof last === 'string' ? last : null };
}

export function failure_text(e: unknown, fallback: string): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === 'string' && e !== '') return e;
  return fallback;
}
