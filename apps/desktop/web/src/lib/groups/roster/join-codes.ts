/** Pending invites and join codes: how an invite is described, how a code is written and linked,
 * which code is live, and how the mint form reads its two fields. */
import { relativeTime } from '$lib/shared/format';
import type { Invite } from '$lib/shared/group-records';
import type { JoinCode } from '$lib/shared/api/records';
export type { JoinCode };

export { game_tag, waiting_count_text } from '../joining/invites';

/** The service's public site, on which share links are built. */
export const PUBLIC_BASE_ADDRESS = 'https://lorvek.app';

export interface JoinCodeFact {
  label: string;
  value: string;
  muted: boolean;
}

export interface ParsedCount {
  value: number | null;
  error: string | null;
}

const present = (v: string | null | undefined): v is string => typeof v === 'string' && v !== '';

export function invite_kind(invite: Invite): 'bound' | 'unclaimed' {
  return present(invite.invitee_user_id) ? 'bound' : 'unclaimed';
}

export function invite_label(invite: Invite): string {
  if (invite_kind(invite) === 'bound') {
    return [invite.invitee_username, invite.invitee_email].find(present) ?? 'unknown account';
  }
  return [invite.invitee_email, invite.invitee_username].find(present) ?? 'unknown address';
}

export function invite_meta(invite: Invite, now: number = Date.now()): string {
  const age = relativeTime(invite.created_at ?? null, now);
  return invite_kind(invite) === 'bound'
    ? `as ${invite.role} · sent ${age} · waiting for them to accept`
    : `as ${invite.role} · held since ${age} · activates if someone registers with it`;
}

export function format_join_code(code: string): string {
  const c = String(code).replace(/[^A-Za-z0-9]/g, '');
  return c.length === 8 ? `${c.slice(0, 4)}-${c.slice(4)}` : c;
}

export function join_link(base: string, code: string): string {
  return `${base.replace(/\/+$/, '')}/invite/${encodeURIComponent(format_join_code(code))}`;
}

/** The link as shown on screen; copying always takes the full `join_link`. */
export function join_link_display(base: string, code: string): string {
  return join_link(base, code).replace(/^https?:\/\//i, '');
}

export function join_code_facts(code: JoinCode): JoinCodeFact[] {
  const expires = code.expires_at ? new Date(code.expires_at) : null;
  return [
    { label: 'Grants', value: code.role, muted: false },
    { label: 'Used', value: String(code.uses), muted: false },
    code.max_uses === null || code.max_uses === undefined
      ? { label: 'Use cap', value: 'none set', muted: true }
      : { label: 'Use cap', value: String(code.max_uses), muted: false },
    expires === null
      ? { label: 'Expires', value: 'never', muted: true }
      : { label: 'Expires', value: expires.toLocaleDateString(undefined, { dateStyle: 'short' }), muted: false }
  ];
}

/** The first code not revoked; expiry and use count do not matter. */
export function live_join_code(codes: readonly JoinCode[]): JoinCode | null {
  return codes.find((c) => c.revoked_at === null || c.revoked_at === undefined) ?? null;
}

function parse_count(text: string, unit: { whole: string; least: string; most: string; max: number }): ParsedCount {
  const t = text.trim();
  if (t === '') return { value: null, error: null };
  const n = Number(t);
  if (!Number.isInteger(n)) return { value: null, error: unit.whole };
  if (n < 1) return { value: null, error: unit.least };
  if (n > unit.max) return { value: null, error: unit.most };
  return { value: n, error: null };
}

export function parse_expiry_days(text: string): ParsedCount {
  return parse_count(text, { whole: 'Whole days only', least: 'At least 1 day', most: 'At most 365 days', max: 365 });
}

export function parse_use_cap(text: string): ParsedCount {
  return parse_count(text, { whole: 'Whole uses only', least: 'At least 1 use', most: 'At most 500 uses', max: 500 });
}

export function may_submit_join_code(expiry: ParsedCount, cap: ParsedCount): boolean {
  return expiry.error === null && cap.error === null;
}

export function join_code_body(expiry: ParsedCount, cap: ParsedCount): { expires_in_days?: number; max_uses?: number } {
  const body: { expires_in_days?: number; max_uses?: number } = {};
  if (expiry.value !== null) body.expires_in_days = expiry.value;
  if (cap.value !== null) body.max_uses = cap.value;
  return body;
}
