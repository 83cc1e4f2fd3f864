/** Password strength and the checks of the sign-in and recovery forms. */

export const MIN_PASSWORD_LENGTH = 10;

export type StrengthTone = 'empty' | 'weak' | 'okay' | 'strong' | 'excellent';

export interface Strength {
  index: 0 | 1 | 2 | 3 | 4;
  width: string;
  tone: StrengthTone;
  colour: string;
}

const LEVELS: Omit<Strength, 'index'>[] = [
  { width: '0%', tone: 'empty', colour: 'var(--lv-ink-dim)' },
  { width: '25%', tone: 'weak', colour: 'var(--lv-danger)' },
  { width: '55%', tone: 'okay', colour: 'var(--lv-accent)' },
  { width: '80%', tone: 'strong', colour: 'var(--lv-success)' },
  { width: '100%', tone: 'excellent', colour: 'var(--lv-success)' }
];

export const STRENGTH_LABELS: Record<StrengthTone, string> = {
  empty: 'Enter a password',
  weak: 'Weak',
  okay: 'Okay',
  strong: 'Strong',
  excellent: 'Excellent'
};

/** Length (UTF-16 units) of at least 10, an A–Z, a 0–9, and anything outside A–Z, a–z, 0–9: a point each. */
export function passwordStrength(password: string): Strength {
  let index = 0;
  if (password) {
    const points =
      Number(password.length >= MIN_PASSWORD_LENGTH) +
      Number(/[A-Z]/.test(password)) +
      Number(/[0-9]/.test(password)) +
      Number(/[^A-Za-z0-9]/.test(password));
    index = Math.max(1, points);
  }
  return { index: index as Strength['index'], ...LEVELS[index] };
}

export type Match = 'neutral' | 'ok' | 'bad';

export function confirmationMatch(password: string, confirmation: string): Match {
  if (!confirmation) return 'neutral';
  return confirmation === password ? 'ok' : 'bad';
}

export const MATCH_TEXTS: Record<Match, string> = {
  neutral: 'Re-enter to confirm',
  ok: 'Passwords match',
  bad: 'Passwords do not match'
};

export const PASSWORDS_DIFFER_TEXT = 'Passwords do not match';
export const PASSWORD_TOO_SHORT_TEXT = 'Password must be at least 10 characters';
export const CODE_MISSING_TEXT = 'Paste the code from the email.';
export const EMAIL_MISSING_TEXT = 'Enter the email address on the account.';

/** Registration: the mismatch first, then the length in UTF-16 units. */
export function registrationProblem(password: string, confirmation: string): string | null {
  if (password !== confirmation) return PASSWORDS_DIFFER_TEXT;
  if (password.length < MIN_PASSWORD_LENGTH) return PASSWORD_TOO_SHORT_TEXT;
  return null;
}

/** The reset code from what was pasted: a reset link gives its `token`; blanks are dropped. */
export function normaliseResetCode(field: string): string {
  let t = field.trim();
  const m = /[?&]token=([^&#\s]+)/.exec(t);
  if (m) {
    try {
      t = decodeURIComponent(m[1]);
    } catch {
      t = m[1];
    }
  }
  return t.replace(/\s/gu, '');
}

/** Recovery: the code, then the length in code points, then the confirmation. */
export function resetProblem(code: string, password: string, confirmation: string): string | null {
  if (!code) return CODE_MISSING_TEXT;
  if ([...password].length < MIN_PASSWORD_LENGTH) return PASSWORD_TOO_SHORT_TEXT;
  if (password !== confirmation) return PASSWORDS_DIFFER_TEXT;
  return null;
}
