import { describe, expect, it } from 'vitest';
import { derive_sheet } from './derive';
import type { SheetMember } from './types';

const member = (user_id: string, timezone: string | null, pattern: string | null): SheetMember => ({
  user_id,
  username: user_id,
  character_name: null,
  role: 'member',
  timezone,
  pattern,
  pattern_updated_at: null
});

describe('the derived sheet', () => {
  it('finds the clock change at any moment of the minute, and starts on the viewer’s today', () => {
    // 23:58:17 in London, the Wednesday before the clocks go forward.
    const v = derive_sheet({ members: [member('a', 'Europe/London', 'f'.repeat(336))], exceptions: [], viewerZone: 'Europe/London', now: Date.parse('2026-03-25T23:58:17.345Z') });
    expect([v.today, v.lastDate, v.grid.columns[3].date]).toEqual(['2026-03-25', '2026-04-08', '2026-03-28']);
    const gone = v.grid.cells.flatMap((c, i) => (c.exists ? [] : [i]));
    expect(gone).toEqual([3 * 20 + 18, 3 * 20 + 19]);
    expect([v.tally.free[3 * 20 + 17], v.tally.free[3 * 20 + 18]]).toEqual([1, 0]);
    // In Tokyo it is already Thursday.
    expect(derive_sheet({ members: [], exceptions: [], viewerZone: 'Asia/Tokyo', now: Date.parse('2026-03-25T23:58:17.345Z') }).today).toBe('2026-03-26');
  });

  it('treats a member zone the platform does not know as none', () => {
    const v = derive_sheet({
      members: [member('a', 'Europe', 'f'.repeat(336)), member('b', 'Europe/Berlin', 'f'.repeat(336))],
      exceptions: [{ id: 'x', user_id: 'a', on_date: '2026-03-25', start_slot: 0, end_slot: 96, state: 'free' }],
      viewerZone: 'Europe/London',
      now: Date.parse('2026-03-25T12:00:00Z')
    });
    expect(v.timelines[0]).toBeNull();
    expect(v.exceptionColumns.size).toBe(0);
    expect(v.tally.free[0]).toBe(1);
    expect(v.sentences[0]).toBe('a is busy.');
  });
});
