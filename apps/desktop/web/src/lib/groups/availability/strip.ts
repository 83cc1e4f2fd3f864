/** Member chips: a member's local clock and their offset from the viewer. */
import { offset_at, type ZoneTimeline } from './timezones';
import { minutes_clock } from './pattern';

const MINUTE_MS = 60_000;

export function member_clock(timeline: ZoneTimeline | null, now: number): string {
  if (!timeline) return '—';
  return minutes_clock(Math.floor(now / MINUTE_MS) + offset_at(timeline, now));
}

function hours_text(minutes: number): string {
  const h = Math.abs(minutes) / 60;
  const text = Number.isInteger(h) ? String(h) : (Math.floor(h * 10 + 0.5) / 10).toFixed(1).replace(/\.0$/, '');
  return `${minutes > 0 ? '+' : '−'}${text}h`;
}

export function offset_label(viewer: ZoneTimeline, member: ZoneTimeline | null, now: number): string | null {
  if (!member) return null;
  const mine = offset_at(viewer, now);
  const theirs = offset_at(member, now);
  const d = theirs - mine;
  if (d === 0) return null;
  const minute = Math.floor(now / MINUTE_MS);
  const days = Math.floor((minute + theirs) / 1440) - Math.floor((minute + mine) / 1440);
  if (days === 0) return hours_text(d);
  return `${days > 0 ? '+' : '−'}${Math.abs(days)} day · ${hours_text(d)}`;
}
