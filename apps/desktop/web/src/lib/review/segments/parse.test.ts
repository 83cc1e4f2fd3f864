import { describe, expect, it } from 'vitest';
import type { Pull } from '../types';
import { damageHead, damageRows, deathRows, jobCode, kilo, linkBody, statusLine, summaryPath, type ParseSummary } from './parse';

const summary = (report: Record<string, unknown>, over: Partial<ParseSummary> = {}): ParseSummary => ({
  payload: { data: { reportData: { report } } },
  cached: false,
  fetched_at: null,
  ...over
});
const pull = (over: Partial<Pull> = {}): Pull => ({ id: 'p', sort_order: 0, ...over });

describe('parse damage rows', () => {
  it.each([
    ['DarkKnight', 'DRK'],
    ['Dark Knight', 'DRK'],
    ['white-mage', 'WHM'],
    ['Pictomancer', 'PCT'],
    ['LimitBreak', 'LIM'],
    ['', '']
  ])('job %j reads as %j', (type, code) => expect(jobCode(type)).toBe(code));

  it('sorts by total, scales bars to the top total, takes activeDPS before dps and marks unknown jobs', () => {
    const rows = damageRows(
      summary({
        table: {
          data: {
            entries: [
              { name: 'Low', type: 'Bard', total: 2_500, dps: 812.6 },
              { name: 'Top', type: 'Samurai', total: 10_000, activeDPS: 15_449.5, dps: 1 },
              { name: 'Odd', type: 'Pet', total: 5_000, dps: 999.4 }
            ]
          }
        }
      })
    );
    expect(rows.map((r) => [r.name, r.job, r.dps, r.pct, r.known])).toEqual([
      ['Top', 'SAM', 15_450, 100, true],
      ['Odd', 'PET', 999, 50, false],
      ['Low', 'BRD', 813, 25, true]
    ]);
    expect(rows[0].color).toBe('#d97757');
    expect(damageHead(rows)).toBe('RAID 17.3k · 3 PLAYERS');
  });

  it('a summary without entries, or a payload of the wrong shape, has no rows and no raid figure', () => {
    for (const s of [summary({ table: { data: { entries: [] } } }), { payload: 'nonsense' }, null]) {
      expect(damageRows(s)).toEqual([]);
      expect(damageHead(damageRows(s))).toBe('0 PLAYERS');
    }
  });

  it.each([
    [999, '999'],
    [1000, '1.0k'],
    [12_345, '12.3k']
  ])('%d shows as %s', (n, text) => expect(kilo(n)).toBe(text));
});

describe('parse deaths', () => {
  it('times deaths from the first fight’s start, never below zero, with the job of the same name', () => {
    const s = summary({
      fights: [{ startTime: 1_000_000 }],
      table: { data: { entries: [{ name: 'Aki', type: 'Paladin', total: 1 }] } },
      deaths: {
        data: {
          entries: [
            { name: 'Aki', timestamp: 1_095_000, killingAbilityName: 'Megaflare' },
            { name: 'Bram', deathTime: 1_030_400, ability: { name: 'Tail Swipe' } },
            { name: 'Cyra', timestamp: 999_000 }
          ]
        }
      }
    });
    expect(deathRows(s, damageRows(s)).map((d) => [d.time, d.seconds, d.job, d.name, d.ability])).toEqual([
      ['1:35', 95, 'PLD', 'Aki', 'Megaflare'],
      ['0:30', 30.4, '', 'Bram', 'Tail Swipe'],
      ['0:00', 0, '', 'Cyra', '—']
    ]);
  });
});

describe('parse link and status', () => {
  it.each([
    ['no summary', null, pull(), 'Not linked'],
    ['fresh', summary({}), pull({ fflogs_fight_index: 3, duration_ms: 95_400, boss_hp_remaining_pct: 12.4 }), 'LINKED · fight 3 · 95s · 12% remaining'],
    ['cached, no length', summary({}, { cached: true, fetched_at: '2026-12-15T20:00:00Z' }), pull({ fflogs_fight_index: 1 }), 'LINKED · CACHED T · fight 1 · —']
  ])('%s', (_n, s, p, text) => expect(statusLine(s, p, () => 'T')).toBe(text));

  it('fetches only a segment with a report and a fight, and leaves an empty report out of the link', () => {
    expect(summaryPath(pull({ fflogs_report_id: ' aB7 ', fflogs_fight_index: 2 }))).toEqual({ reportId: 'aB7', fight: 2 });
    expect(summaryPath(pull({ fflogs_report_id: 'aB7' }))).toBeNull();
    expect(summaryPath(pull({ fflogs_fight_index: 2 }))).toBeNull();
    expect(linkBody('  aB7xKq2M ', 4)).toEqual({ fflogs_report_id: 'aB7xKq2M', fflogs_fight_index: 4 });
    expect(linkBody('   ', 1)).toEqual({ fflogs_fight_index: 1 });
  });
});
