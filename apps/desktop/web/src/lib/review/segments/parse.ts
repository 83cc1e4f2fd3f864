/** The Parse tab's reading of a report summary: damage rows, deaths and the status line. */
import type { Pull } from '../types';
import { memberColor, mmss } from '../stage/takes';
import type { ParseSummary } from '$lib/shared/api/records';
export type { ParseSummary };

export const SUMMARY_FAILED_TEXT = 'Failed to load FFLogs summary';
export const LINK_FAILED_TEXT = 'Failed to save FFLogs link';

export interface DamageRow {
  name: string;
  job: string;
  total: number;
  dps: number;
  /** Share of the largest total, 0–100. */
  pct: number;
  color: string;
  known: boolean;
}

export interface DeathRow {
  seconds: number;
  time: string;
  job: string;
  name: string;
  ability: string;
}

const JOB_CODES: Record<string, string> = {
  warrior: 'WAR', paladin: 'PLD', darkknight: 'DRK', gunbreaker: 'GNB',
  whitemage: 'WHM', scholar: 'SCH', astrologian: 'AST', sage: 'SGE',
  monk: 'MNK', dragoon: 'DRG', ninja: 'NIN', samurai: 'SAM', reaper: 'RPR', viper: 'VPR',
  bard: 'BRD', machinist: 'MCH', dancer: 'DNC',
  blackmage: 'BLM', summoner: 'SMN', redmage: 'RDM', pictomancer: 'PCT', bluemage: 'BLU'
};

export function jobCode(type: unknown): string {
  const t = typeof type === 'string' ? type : '';
  return JOB_CODES[t.replace(/[^A-Za-z]/g, '').toLowerCase()] ?? t.slice(0, 3).toUpperCase();
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const report = (s: ParseSummary | null) => obj(obj(obj(obj(s?.payload).data).reportData).report);

export function damageRows(s: ParseSummary | null): DamageRow[] {
  const entries = arr(obj(obj(report(s).table).data).entries).map(obj);
  const rows = entries.map((e) => {
    const job = jobCode(e.type);
    const c = memberColor(job);
    return { name: str(e.name), job, total: num(e.total) ?? 0, dps: Math.round(num(e.activeDPS) ?? num(e.dps) ?? 0), pct: 0, color: c.color, known: c.role !== 'unknown' };
  });
  rows.sort((a, b) => b.total - a.total);
  const top = rows[0]?.total ?? 0;
  for (const r of rows) r.pct = top > 0 ? Math.max(0, (r.total / top) * 100) : 0;
  return rows;
}

/** 1,000 and more as thousands with one decimal ("12.3k"). */
export const kilo = (n: number): string => (Math.abs(n) >= 1000 ? `${(n / 1000).toFixed(1)}k` : String(Math.round(n)));

export function damageHead(rows: DamageRow[]): string {
  const sum = rows.reduce((a, r) => a + r.dps, 0);
  return `${sum > 0 ? `RAID ${kilo(sum)} · ` : ''}${rows.length} PLAYERS`;
}

export function deathRows(s: ParseSummary | null, rows: DamageRow[]): DeathRow[] {
  const r = report(s);
  const start = num(obj(arr(r.fights)[0]).startTime) ?? 0;
  const jobs = new Map(rows.map((x) => [x.name, x.job]));
  return arr(obj(obj(r.deaths).data).entries)
    .map(obj)
    .map((e) => {
      const at = num(e.timestamp) ?? num(e.deathTime) ?? start;
      const seconds = Math.max(0, (at - start) / 1000);
      const name = str(e.name);
      const ability = str(e.killingAbilityName) || str(obj(e.ability).name) || '—';
      return { seconds, time: mmss(seconds), job: jobs.get(name) ?? '', name, ability };
    });
}

export function statusLine(s: ParseSummary | null, pull: Pull | null, formatTime: (d: Date) => string): string {
  if (!s) return 'Not linked';
  let out = 'LINKED';
  const at = s.fetched_at ? new Date(s.fetched_at) : null;
  if (s.cached && at && !Number.isNaN(at.getTime())) out += ` · CACHED ${formatTime(at)}`;
  const ms = num(pull?.duration_ms);
  out += ` · fight ${num(pull?.fflogs_fight_index) ?? 1} · ${ms !== null && ms > 0 ? `${Math.round(ms / 1000)}s` : '—'}`;
  const hp = num(pull?.boss_hp_remaining_pct);
  if (hp !== null) out += ` · ${Math.round(hp)}% remaining`;
  return out;
}

/** What the report fields start from for a segment. */
export function linkFields(pull: Pull | null): { report: string; fight: number } {
  const fight = num(pull?.fflogs_fight_index);
  return { report: str(pull?.fflogs_report_id), fight: fight !== null && fight >= 1 ? fight : 1 };
}

/** The summary is fetched only for a segment linked to a report fight. */
export function summaryPath(pull: Pull | null): { reportId: string; fight: number } | null {
  const reportId = str(pull?.fflogs_report_id).trim();
  const fight = num(pull?.fflogs_fight_index);
  return reportId && fight !== null ? { reportId, fight } : null;
}

export function linkBody(report: string, fight: number): Record<string, unknown> {
  const id = report.trim();
  return id ? { fflogs_report_id: id, fflogs_fight_index: fight } : { fflogs_fight_index: fight };
}

export const validFight = (n: unknown): n is number => typeof n === 'number' && Number.isInteger(n) && n >= 1;
