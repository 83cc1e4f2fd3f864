/**
 * The join dialog's logic: read the field, look the code up, then join or open the group. A lookup's
 * reply counts only while the field still holds the code it was started for.
 */
import { capitalise, vocabulary_of, type Game } from '$lib/shared/vocabulary';
import { parseInviteCode } from './invite-code';

export interface InvitePreview {
  group: { id: string; name: string; game_key?: string | null; game?: Game | null; member_count?: unknown };
  inviter: string | null;
  role: string | null;
}

export type JoinState = 'loading' | 'idle' | 'dead' | 'already-member' | 'valid-authed';

export interface JoinFlowDeps {
  preview(code: string): Promise<unknown>;
  redeem(code: string): Promise<unknown>;
  /** Reloads the viewer's groups after a join. */
  reloadGroups(): Promise<void>;
  /** The viewer's group ids and the games known, read when needed. */
  groupIds(): string[];
  games(): Game[];
  /** Stores the group as active, closes the dialog and goes to its home. */
  openGroup(id: string): void;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** The lookup reply, or null when it does not describe a group. */
export function readInvitePreview(reply: unknown): InvitePreview | null {
  if (!reply || typeof reply !== 'object') return null;
  const r = reply as Record<string, unknown>;
  const g = (r.group && typeof r.group === 'object' ? r.group : r) as Record<string, unknown>;
  const id = text(g.id) ?? (typeof g.id === 'number' ? String(g.id) : null);
  const name = text(g.name) ?? text(r.group_name);
  if (!id || !name) return null;
  const inviterRecord = r.inviter && typeof r.inviter === 'object' ? (r.inviter as Record<string, unknown>) : null;
  return {
    group: {
      id,
      name,
      game_key: text(g.game_key),
      game: g.game && typeof g.game === 'object' ? (g.game as Game) : null,
      member_count: g.member_count ?? r.member_count
    },
    inviter: text(inviterRecord?.username) ?? text(r.inviter) ?? text(r.inviter_username),
    role: text(r.role)
  };
}

/** "07", "12"; "00" for anything that is not a count. */
export function memberCountText(v: unknown): string {
  const n = Number(v);
  if (v === null || v === undefined || v === '' || !Number.isFinite(n) || n < 0) return '00';
  return String(Math.floor(n)).padStart(2, '0');
}

export function roleText(role: string | null | undefined): string {
  return role ? capitalise(role) : 'Member';
}

export class JoinFlow {
  field = $state('');
  preview = $state<InvitePreview | null>(null);
  /** The code the last finished lookup was for. */
  lookedUp = $state<string | null>(null);
  lookingUp = $state(false);
  joining = $state(false);
  error = $state<string | null>(null);
  readonly #deps: JoinFlowDeps;

  constructor(deps: JoinFlowDeps) {
    this.#deps = deps;
  }

  get code(): string | null {
    return parseInviteCode(this.field);
  }

  get state(): JoinState {
    if (this.lookingUp) return 'loading';
    if (this.code !== this.lookedUp || this.lookedUp === null) return 'idle';
    if (!this.preview) return 'dead';
    return this.#deps.groupIds().includes(this.preview.group.id) ? 'already-member' : 'valid-authed';
  }

  /** The previewed group's game: its own record, else the known game with its key. */
  get game(): Game | null {
    const g = this.preview?.group;
    if (!g) return null;
    return g.game ?? this.#deps.games().find((x) => x.key === g.game_key) ?? null;
  }

  /** The previewed group's own noun ("static"), from its game's vocabulary. */
  get noun(): string {
    return vocabulary_of(this.game).group;
  }

  get submitDisabled(): boolean {
    const s = this.state;
    if (s === 'valid-authed' || s === 'already-member') return this.joining;
    return !this.code || this.lookingUp;
  }

  reset(): void {
    this.field = '';
    this.preview = null;
    this.lookedUp = null;
    this.lookingUp = false;
    this.joining = false;
    this.error = null;
  }

  async submit(): Promise<void> {
    const s = this.state;
    if (s === 'valid-authed') return this.#join();
    if (s === 'already-member') {
      this.#deps.openGroup(this.preview!.group.id);
      return;
    }
    const code = this.code;
    if (!code || this.lookingUp) return;
    this.lookingUp = true;
    this.error = null;
    let found: InvitePreview | null = null;
    try {
      found = readInvitePreview(await this.#deps.preview(code));
    } catch {
      found = null;
    }
    this.lookingUp = false;
    // The field changed meanwhile: this reply is for a code nobody looks at any more.
    if (this.code !== code) return;
    this.preview = found;
    this.lookedUp = code;
  }

  async #join(): Promise<void> {
    if (this.joining || !this.preview || !this.lookedUp) return;
    const { id } = this.preview.group;
    this.joining = true;
    this.error = null;
    try {
      await this.#deps.redeem(this.lookedUp);
      await this.#deps.reloadGroups().catch(() => undefined);
      this.#deps.openGroup(id);
    } catch (e) {
      this.error = e instanceof Error && e.message ? e.message : `Could not join that ${this.noun}`;
    } finally {
      this.joining = false;
    }
  }
}
