/** Invite codes as people paste them: a share link ("…/invite/T7MW-3RZC?x") or the code alone. */

const MAX_CODE_LENGTH = 32;
const INVITE_PATH = /\/invite\/([^/?#\s]+)/i;

function clean(text: string): string {
  return text.replace(/[^A-Za-z0-9]/g, '').toUpperCase();
}

/** The code in capitals without separators, or null when the text holds none. */
export function parseInviteCode(text: string | null | undefined): string | null {
  const t = (text ?? '').trim();
  if (!t) return null;
  let raw: string;
  const m = INVITE_PATH.exec(t);
  if (m) {
    try {
      raw = decodeURIComponent(m[1]);
    } catch {
      raw = m[1];
    }
  } else if (t.includes('/') || t.includes(':')) {
    // Some other address: there is no code to find in it.
    return null;
  } else {
    raw = t;
  }
  const code = clean(raw);
  return code && code.length <= MAX_CODE_LENGTH ? code : null;
}

/** "T7MW-3RZC" for an eight-character code; any other length as it is after cleaning. */
export function formatInviteCode(code: string): string {
  const c = clean(code);
  return c.length === 8 ? `${c.slice(0, 4)}-${c.slice(4)}` : c;
}
