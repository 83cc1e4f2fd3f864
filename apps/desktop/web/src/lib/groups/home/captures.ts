/** The texts of one recent capture on this computer. */
import { formatByteSize } from '$lib/shared/format';
import type { RecentRecording } from '$lib/shared/types';


export const RECENT_CAPTURES_LIMIT = 12;

/** The container as the file's own extension names it ("MP4", "MKV"); "FILE" when it has none. */
export function container_tag(fileName: string | null | undefined): string {
  const name = String(fileName ?? '');
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? name.slice(dot + 1) : '';
  if (!/^[A-Za-z0-9]{1,5}$/.test(ext)) return 'FILE';
  return ext.toUpperCase();
}

/** Sizes are divided by 1024, so they carry the binary units: 1536 bytes read "1.5 KiB". */
export function capture_size_text(bytes: unknown): string {
  return formatByteSize(Number(bytes), { base: 1024, iec: true });
}

/** "Sun · 09:05 PM" in the viewer's locale. */
export function capture_time_text(ms: unknown, locale?: string, timeZone?: string): string {
  const t = Number(ms);
  if (!Number.isFinite(t) || t <= 0) return '—';
  const d = new Date(t);
  const day = d.toLocaleDateString(locale, { weekday: 'short', timeZone });
  const time = d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit', timeZone });
  return `${day} · ${time}`;
}

/** A null reply counts as none; more than the limit is cut to the newest. */
export function recent_list(reply: unknown): RecentRecording[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter((r): r is RecentRecording => !!r && typeof r === 'object' && typeof r.file_path === 'string').slice(0, RECENT_CAPTURES_LIMIT);
}
