import { describe, expect, it, vi } from 'vitest';
import { act_source_hash, canonical_json } from './hash';
import { parse_act_log } from './parse';
import { imported_text, run_act_import, type ImportRequests } from './upload';
import { ability, cast, combat, countdown, director, line, log, ME } from './fixture';

// Encounter 1 is only a 10 s tether with no name (not a fight); 2 and 3 are wiped pulls.
const NIGHT = log(
  line('35', '20:00:00', ME, 'Me', '4000AAAA', '', '0', '0', '0011'),
  combat('20:00:10', false),
  countdown('20:09:50', 10),
  cast('20:10:00'),
  director('20:11:00', '40000005'),
  line('03', '20:13:00', ME, 'Me'),
  ability('20:20:00', 'Y', '5'),
  director('20:21:00', '40000010')
);

function fake(reply: Partial<Awaited<ReturnType<ImportRequests['initiate']>>> = {}) {
  const calls: [string, unknown][] = [];
  const requests: ImportRequests = {
    initiate: async (body) => (calls.push(['initiate', body]), { import: { id: 'act-1', fight_count: 0 }, already_imported: false, existing_fight_count: 0, ...reply }),
    fights: async (_id, fights) => calls.push(['fights', fights]),
    markers: async (_id, markers) => calls.push(['markers', markers]),
    syncPoints: async (_id, points) => calls.push(['sync-points', points]),
    complete: async (_id, n) => (calls.push(['complete', n]), { fights: [{ id: 'pull-a' }, { id: 'pull-b' }] })
  };
  const progress: string[] = [];
  return { calls, requests, progress, deps: (text = NIGHT) => ({ readText: async () => text, requests, progress: (t: string) => progress.push(t) }) };
}

const FILE = { file_path: '/logs/Network_1.log', file_name: 'Network_1.log', size_bytes: 1 };

describe('the import', () => {
  it('sends the fights naming their encounters, then markers and sync points with the reader’s encounter numbers, then completes', async () => {
    const f = fake();
    const out = await run_act_import(f.deps(), FILE, false);
    const parsed = parse_act_log(NIGHT);
    expect(out).toEqual({ kind: 'imported', text: `Imported 2 pulls (2 wipes) · ${parsed.markers.length} markers.`, pull: 'pull-b' });
    expect(f.calls.map((c) => c[0])).toEqual(['initiate', 'fights', 'markers', 'sync-points', 'complete']);
    expect(f.calls[0][1]).toEqual({ filename: 'Network_1.log', source_type: 'manual', source_hash: await act_source_hash(parsed) });
    expect(f.calls[1][1]).toEqual(parsed.fights.map((fight, i) => ({ ...fight, encounter_index: [2, 3][i] })));
    const markers = f.calls[2][1] as Record<string, unknown>[];
    // Encounter 1 is no fight; its records still carry its number, as every record does.
    expect(markers.map((m) => [m.kind, m.encounter_index])).toEqual([
      ['combat_start', 1],
      ['tether', 1],
      ['countdown', 2],
      ['combat_start', 2],
      ['boss_cast_start', 2],
      ['director', 2],
      ['combat_start', 3],
      ['boss_ability', 3],
      ['director', 3]
    ]);
    expect(markers[0]).not.toHaveProperty('source_id');
    expect(markers[0]).toHaveProperty('metadata', { reason: 'tether' });
    const points = f.calls[3][1] as Record<string, unknown>[];
    expect(points.find((p) => p.kind === 'combat_end')).toEqual({ timestamp: parsed.sync_points[1].timestamp, encounter_index: 1, kind: 'combat_end', label: 'ACT combat ended', confidence: 'medium' });
    expect(f.calls[4][1]).toBe(3);
    expect(f.progress).toEqual(['Parsing log file…', 'Initiating import…', 'Uploading fights…', `Uploading ${markers.length} markers…`, `Uploading ${points.length} sync points…`, 'Finalizing…']);
  });

  it('sends a record made outside every encounter without the key, and a silence-cut fight without an encounter', async () => {
    const f = fake();
    await run_act_import(f.deps(log(line('03', '20:00:00', ME), countdown('20:00:10', 10), line('03', '20:00:30', ME))), FILE, false);
    const [fights, markers] = [f.calls[1][1], f.calls[2][1]] as Record<string, unknown>[][];
    expect(fights).toEqual([{ title: 'Pull 1', started_at: expect.any(String), ended_at: expect.any(String), zone_id: null, zone_name: null }]);
    expect(markers).toHaveLength(1);
    expect(markers[0]).not.toHaveProperty('encounter_index');
  });

  it('stops at a log seen before, and at a night that has segments unless forced', async () => {
    const seen = fake({ already_imported: true, import: { id: 'act-0', fight_count: 7 } });
    expect(await run_act_import(seen.deps(), FILE, false)).toEqual({ kind: 'already', text: 'This log was already imported (7 pulls).' });
    const busy = fake({ existing_fight_count: 12, existing_import_by: 'Ann' });
    expect(await run_act_import(busy.deps(), FILE, false)).toEqual({ kind: 'duplicate', count: 12, by: 'Ann' });
    expect(busy.calls.map((c) => c[0])).toEqual(['initiate']);
    expect((await run_act_import(busy.deps(), FILE, true)).kind).toBe('imported');
  });

  it('fails without fights and skips empty marker and sync-point lists', async () => {
    // A 10 s encounter with no name, ended by a zone change, is no fight; and encounters stand in for the silences.
    const noFight = log(line('35', '20:00:00', ME, 'Me', '4000AAAA', '', '0', '0', '0011'), line('01', '20:00:10', '4A7', 'The Arena'));
    await expect(run_act_import(fake().deps(noFight), FILE, false)).rejects.toThrow('No fights detected in this log.');
    // One line is a fight of its own.
    const quiet = fake();
    const out = await run_act_import(quiet.deps(log(line('03', '20:00:00', ME))), FILE, false);
    expect(quiet.calls.map((c) => c[0])).toEqual(['initiate', 'fights', 'complete']);
    expect(out).toMatchObject({ text: 'Imported 1 pull · 0 markers.' });
    expect(imported_text(1, 1)).toBe('Imported 1 pull · 1 marker.');
    expect(imported_text(3, 2, { clears: 1, wipes: 2 })).toBe('Imported 3 pulls (1 clear, 2 wipes) · 2 markers.');
  });

  it('syncs the log player name first and goes on when that fails', async () => {
    const f = fake();
    const order: string[] = [];
    f.requests.syncPlayerName = vi.fn(async (name: string) => {
      order.push(`name:${name}:${f.calls.length}`);
      throw new Error('offline');
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await run_act_import(f.deps(log(line('02', '19:59:00', ME, '  Me Myself '), ...NIGHT.trim().split('\r\n'))), FILE, false);
    expect(order).toEqual(['name:Me Myself:0']);
    expect(warn).toHaveBeenCalledWith('Failed to sync local ACT player name', expect.any(Error));
    warn.mockRestore();
  });
});

describe('source hash', () => {
  it('writes sorted keys, JSON escapes and shortest numbers, and is the SHA-256 of those bytes', async () => {
    expect(canonical_json({ b: [1.5, 2, NaN, -0], a: { z: null, y: 'q"\\\n\u0001é' } })).toBe('{"a":{"y":"q\\"\\\\\\n\\u0001é","z":null},"b":[1.5,2,null,0]}');
    const empty = { fights: [], encounters: [], markers: [], sync_points: [], zone_changes: [], local_player: null };
    // sha256('{"encounters":[],"fights":[],"local_player":null,"markers":[],"sync_points":[],"zone_changes":[]}')
    const expected = Buffer.from(await crypto.subtle.digest('SHA-256', new TextEncoder().encode('{"encounters":[],"fights":[],"local_player":null,"markers":[],"sync_points":[],"zone_changes":[]}'))).toString('hex');
    expect(await act_source_hash(empty)).toBe(expected);
    expect(await act_source_hash(parse_act_log(NIGHT))).toBe(await act_source_hash(parse_act_log(NIGHT.replace(/\r\n/g, '\n'))));
  });
});

describe('the recorded night fixture', () => {
  // The browser tests (Chromium, and the program's own webview) compare their hash with this one.
  it('reads to two fights and the hash written beside it', async () => {
    const { readFileSync } = await import('node:fs');
    const dir = new URL('../../../../tests/fixtures/', import.meta.url);
    const r = parse_act_log(readFileSync(new URL('act-night.log', dir), 'utf8'));
    expect(r.fights.map((f) => f.title)).toEqual(['Pull 1 · Gaïa the Undying / Alpha', 'Pull 2 · Gaïa the Undying']);
    expect(r.encounters.map((e) => e.end_reason)).toEqual(['wipe', 'clear', 'gap_timeout']);
    expect(r.local_player?.name).toBe('Éléonore Vasquez');
    expect(await act_source_hash(r)).toBe(readFileSync(new URL('act-night.sha256', dir), 'utf8').trim());
  });
});
