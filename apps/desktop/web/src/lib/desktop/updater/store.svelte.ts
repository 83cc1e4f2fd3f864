// The interface side of self-update: one store for the run, read by the Updates pane and the sidebar.
import type { InstallKind } from '$lib/shared/types';

export type UpdaterState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'current' }
  | { kind: 'available'; version: string; notes: string | null; date: string | null }
  | { kind: 'downloading'; received: number; total: number | null }
  | { kind: 'ready'; version: string }
  | { kind: 'error'; message: string }
  /** An install that replaced nothing: the sentence says how this install is updated. */
  | { kind: 'manual'; version: string; message: string };

/** What the shell's check answers for a newer release. */
export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson?: string;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data: null };

export interface InstallResult {
  installed: boolean;
  message: string | null;
}

export interface UpdaterDeps {
  installKind(): Promise<unknown>;
  check(): Promise<UpdateHandle | null>;
  /** Resolves with an install result when this install does not update itself (nothing was fetched). */
  download(handle: UpdateHandle, onEvent: (e: DownloadEvent) => void): Promise<InstallResult | null | void>;
  install(handle: UpdateHandle): Promise<InstallResult | null | undefined>;
  restart(): Promise<unknown>;
  finishBeforeExit(reason: 'update'): Promise<unknown>;
  userAgent(): string;
}

export const IN_APP_ONLY_TEXT = 'Updates are only available in the installed app.';
export const CHECK_FAILED_TEXT = 'The update check failed.';
const KINDS: readonly InstallKind[] = ['appimage', 'nsis', 'system', 'dev'];

/** The text shown for a failure of the updater or of the bridge. */
export function updateFailureMessage(failure: unknown): string {
  let text = '';
  if (typeof failure === 'string') text = failure;
  else if (failure && typeof failure === 'object' && 'message' in failure) text = String((failure as { message: unknown }).message ?? '');
  else if (failure !== undefined && failure !== null) text = String(failure);
  text = text.trim();
  const lower = text.toLowerCase();
  if (lower.includes('not allowed') || lower.includes('undefined') || lower.includes('is not a function') || lower.includes('__lorvek'))
    return IN_APP_ONLY_TEXT;
  return text || CHECK_FAILED_TEXT;
}

export function updaterStatusText(s: UpdaterState): string {
  switch (s.kind) {
    case 'idle': return 'Not checked yet';
    case 'checking': return 'Checking for updates…';
    case 'current': return 'Up to date';
    case 'available': return `Version ${s.version} is available`;
    case 'downloading': return 'Downloading…';
    case 'ready': return `Version ${s.version} is ready — restart to finish`;
    case 'error': return s.message;
    case 'manual': return s.message;
  }
}

export class UpdaterStore {
  state = $state<UpdaterState>({ kind: 'idle' });
  installKind = $state<InstallKind | null>(null);
  private pending: UpdateHandle | null = null;
  private launched = false;
  private kindLookup: Promise<InstallKind | null> | null = null;
  // Only the newest check's answer applies: an older one that ends later is dropped.
  private checkSeq = 0;

  constructor(private deps: UpdaterDeps) {}

  get canCheck(): boolean {
    return !['checking', 'downloading', 'ready'].includes(this.state.kind);
  }

  /** The Settings link carries its dot. */
  get updateWaiting(): boolean {
    return this.state.kind === 'available' || this.state.kind === 'ready';
  }

  resolveInstallKind(): Promise<InstallKind | null> {
    this.kindLookup ??= this.deps.installKind().then(
      (k) => (this.installKind = KINDS.includes(k as InstallKind) ? (k as InstallKind) : null),
      () => (this.installKind = null)
    );
    return this.kindLookup;
  }

  check(): Promise<void> {
    return this.runCheck(false);
  }

  checkOnLaunch(): Promise<void> {
    if (this.launched) return Promise.resolve();
    this.launched = true;
    return this.runCheck(true);
  }

  private async runCheck(silent: boolean): Promise<void> {
    const seq = ++this.checkSeq;
    await this.resolveInstallKind();
    if (seq !== this.checkSeq) return;
    this.state = { kind: 'checking' };
    try {
      const handle = await this.deps.check();
      if (seq !== this.checkSeq) return;
      this.pending = handle ?? null;
      if (!handle) {
        this.state = { kind: 'current' };
        return;
      }
      const notes = typeof handle.body === 'string' && handle.body.trim() ? handle.body.trim() : null;
      this.state = { kind: 'available', version: handle.version, notes, date: handle.date ?? null };
    } catch (e) {
      if (seq !== this.checkSeq) return;
      this.pending = null;
      this.state = silent ? { kind: 'idle' } : { kind: 'error', message: updateFailureMessage(e) };
    }
  }

  async downloadAndInstall(): Promise<void> {
    const handle = this.pending;
    if (!handle || this.state.kind === 'downloading') return;
    // A check started now must not overwrite the download's states.
    this.checkSeq++;
    const version = handle.version;
    this.state = { kind: 'downloading', received: 0, total: null };
    try {
      const fetched = await this.deps.download(handle, (e) => {
        if (this.state.kind !== 'downloading') return;
        if (e.event === 'Started') {
          const len = e.data?.contentLength;
          this.state = { kind: 'downloading', received: 0, total: typeof len === 'number' && len > 0 ? len : null };
        } else if (e.event === 'Progress') {
          this.state = { kind: 'downloading', received: this.state.received + (e.data?.chunkLength ?? 0), total: this.state.total };
        }
      });
      // An install that does not update itself says so before anything is fetched.
      if (fetched && fetched.installed === false) {
        this.pending = null;
        this.state = { kind: 'manual', version, message: fetched.message?.trim() || CHECK_FAILED_TEXT };
        return;
      }
      if (this.deps.userAgent().includes('Windows')) await this.deps.finishBeforeExit('update');
      const result = await this.deps.install(handle);
      if (result && result.installed === false) {
        this.pending = null;
        this.state = { kind: 'manual', version, message: result.message?.trim() || CHECK_FAILED_TEXT };
        return;
      }
      this.state = { kind: 'ready', version };
    } catch (e) {
      this.state = { kind: 'error', message: updateFailureMessage(e) };
    }
  }

  async restart(): Promise<void> {
    try {
      await this.deps.finishBeforeExit('update');
      await this.deps.restart();
    } catch (e) {
      this.state = { kind: 'error', message: updateFailureMessage(e) };
    }
  }
}
