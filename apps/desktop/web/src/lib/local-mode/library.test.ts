import { describe, expect, it } from 'vitest';
import type { LocalGroup } from './database';
import { refusal, routed } from './test_support';

const T0 = Date.parse('2026-03-14T19:30:00.000Z');
const iso = (ms: number) => new Date(ms).toISOString();

/** The seed group (Final Fantasy XIV) and a second one on the generic game, each with one session. */
function archive() {
  const r = routed(T0);
  const ffxiv = r.db.sessions[0];
  const generic: LocalGroup = { ...r.db.groups[0], id: 'g-generic', game_key: 'generic', name: 'Other' };
  r.db.groups.push(generic);
  r.db.sessions.push({ ...ffxiv, id: 's-generic', group_id: generic.id });
  const pull = (id: string, session: string, status: string | null, minutes: number, extra: Record<string, unknown> = {}) =>
    r.db.pulls.push({ id, session_id: session, title: id, status, duration_ms: 60_000, encounter_key: 'm5s', started_at: iso(T0 - minutes * 60_000), created_at: iso(T0 - minutes * 60_000), ...extra });
  pull('p-clear', ffxiv.id, 'clear', 30, { fflogs_report_id: 'R1', fflogs_fight_index: null });
  pull('p-wipe', ffxiv.id, 'wipe', 20, { duration_ms: undefined });
  pull('p-success', 's-generic', 'success', 10);
  pull('p-gsclear', 's-generic', 'clear', 5);
  pull('p-orphan', 'gone', 'clear', 1);
  r.db.videos.push(
    { id: 'v-1', session_id: ffxiv.id, fight_id: 'p-clear', player_name: 'A', state: 'ready', captured_at: iso(T0 - 40 * 60_000), created_at: iso(T0) },
    { id: 'v-2', session_id: ffxiv.id, fight_id: null, player_name: 'B', state: 'uploading', created_at: iso(T0 - 50 * 60_000) }
  );
  r.db.comments.push(
    { id: 'c-1', session_id: ffxiv.id, body: 'mine', created_at: iso(T0 - 25 * 60_000) },
    { id: 'c-2', session_id: 's-generic', body: 'theirs', created_at: iso(T0 - 30 * 60_000) }
  );
  const ids = (path: string) => (r.call('GET', path) as { id: string }[]).map((i) => i.id);
  return { ...r, ids };
}

describe('local library', () => {
  it('lists pulls newest first, keeps success by each game, and never an orphan', () => {
    const { ids, call } = archive();
    expect(ids('/api/library/pulls')).toEqual(['p-gsclear', 'p-success', 'p-wipe', 'p-clear']);
    // "clear" is a win for the raid game only; "success" only for the generic one.
    expect(ids('/api/library/pulls?outcome=success')).toEqual(['p-success', 'p-clear']);
    expect(ids('/api/library/pulls?uploaded=true')).toEqual([]);
    expect(ids('/api/library/pulls?uploaded=false')).toHaveLength(4);
    expect(ids('/api/library/pulls?state=ready')).toEqual([]);
    expect(ids('/api/library/pulls?group_id=g-generic&status=clear')).toEqual(['p-gsclear']);
    expect(ids(`/api/library/pulls?from=${encodeURIComponent(iso(T0 - 21 * 60_000))}&to=${encodeURIComponent(iso(T0 - 9 * 60_000))}`)).toEqual(['p-success', 'p-wipe']);
    expect(call('GET', '/api/library/pulls')[0]).toMatchObject({ group_id: 'g-generic', succeeded: false, uploaded: false, fflogs_report_id: null });
  });

  it.each([
    ['limit=0', 4],
    ['limit=abc', 4],
    ['limit=', 4],
    ['limit=2', 2]
  ])('reads %s', (q, n) => {
    expect(archive().ids(`/api/library/pulls?${q}`)).toHaveLength(n);
  });

  it('totals count every filtered pull whatever the limit, a missing length as 0', () => {
    const { call } = archive();
    expect(call('GET', '/api/library/pulls/totals?limit=1')).toEqual({ count: 4, duration_ms: 180_000 });
    expect(call('GET', '/api/library/pulls/totals?outcome=success')).toEqual({ count: 2, duration_ms: 120_000 });
  });

  it('parses keep only pulls with a report; videos sort by capture, else creation', () => {
    const { ids, call } = archive();
    expect(ids('/api/library/parses')).toEqual(['p-clear']);
    expect(ids('/api/library/videos')).toEqual(['v-1', 'v-2']);
    expect(call('GET', '/api/library/videos')).toMatchObject([
      { encounter_key: 'm5s', take_of: null, take_index: 0 },
      { encounter_key: null, fight_id: null }
    ]);
    expect(ids('/api/library/videos?state=ready&limit=1')).toEqual(['v-1']);
  });

  it.each([
    ['GET', '/api/library/pulls?outcome=wipe', 400, "Unknown outcome 'wipe'. The only outcome filter is 'success'."],
    ['GET', '/api/library/nothing?uploaded=', 400, "uploaded must be true or false, not ''."],
    ['POST', '/api/library/videos?outcome=bad', 405, 'Library is read-only locally.'],
    ['GET', '/api/library/nothing', 404, 'Library endpoint not implemented locally.']
  ])('%s %s is refused', (method, path, status, message) => {
    const { result } = archive();
    expect(refusal(() => result(method, path))).toEqual({ status, message });
  });

  it('builds one local day of pulls, POVs and comments, oldest first', () => {
    const { call } = archive();
    const day = call('GET', `/api/library/timeline?date=${encodeURIComponent(iso(T0))}`);
    expect(day.map((e: { kind: string; ref_id: string }) => `${e.kind}:${e.ref_id}`)).toEqual([
      'video:v-2',
      'video:v-1',
      'pull:p-clear',
      'comment:c-2',
      'comment:c-1',
      'pull:p-wipe',
      'pull:p-success',
      'pull:p-gsclear'
    ]);
    expect(day[0]).toMatchObject({ at: iso(T0 - 50 * 60_000), title: 'B', detail: 'uploading' });
    expect(day[3]).toMatchObject({ title: 'Comment', detail: 'theirs', group_id: 'g-generic' });
    // The group filter also keeps other groups' comments off; the other filters do not touch them.
    const mine = call('GET', `/api/library/timeline?group_id=local-static&status=wipe&date=${encodeURIComponent(iso(T0))}`);
    expect(mine.map((e: { ref_id: string }) => e.ref_id)).toEqual(['c-1', 'p-wipe']);
    // Without a date the day is today's; another day is empty.
    expect(call('GET', '/api/library/timeline')).toHaveLength(8);
    expect(call('GET', `/api/library/timeline?date=${encodeURIComponent(iso(T0 - 86_400_000 * 2))}`)).toEqual([]);
  });

  // The timeline page asks for a day by its 12:00 UTC; the day meant holds in every zone, also 12
  // hours or more east of UTC where that instant's local date is the next day.
  it.each(['UTC', 'America/Los_Angeles', 'Asia/Kathmandu', 'Pacific/Auckland', 'Pacific/Kiritimati', 'Pacific/Pago_Pago'])(
    'the page’s noon-UTC date names the chosen local day in %s',
    (tz) => {
      const saved = process.env.TZ;
      process.env.TZ = tz;
      try {
        const { call, db } = routed(T0);
        const local = (day: number, h: number, m: number) => new Date(2026, 2, day, h, m).toISOString();
        const sid = db.sessions[0].id;
        for (const [id, at] of [
          ['before', local(13, 23, 30)],
          ['first', local(14, 0, 30)],
          ['last', local(14, 23, 30)],
          ['after', local(15, 0, 30)]
        ])
          db.pulls.push({ id, session_id: sid, title: id, status: null, started_at: at, created_at: at });
        const day = call('GET', `/api/library/timeline?date=${encodeURIComponent('2026-03-14T12:00:00.000Z')}`);
        expect(day.map((e: { ref_id: string }) => e.ref_id)).toEqual(['first', 'last']);
        // Any other instant names its own local date.
        const other = call('GET', `/api/library/timeline?date=${encodeURIComponent(local(15, 9, 0))}`);
        expect(other.map((e: { ref_id: string }) => e.ref_id)).toEqual(['after']);
      } finally {
        if (saved === undefined) delete process.env.TZ;
        else process.env.TZ = saved;
      }
    }
  );
});
