/** The editor's save rules, apart from the rich view: what a save sends, the conflict it may meet,
 * and the autosave timer. One save runs at a time; one that falls due meanwhile runs right after,
 * so no edit waits for another keystroke to be sent. */
import { conflict_of, failure_text, FALLBACK, type Document, type DocumentConflict } from './records';

export const AUTOSAVE_DELAY_MS = 900;
export const NEEDS_TITLE_TEXT = 'A document needs a title';

export type SaveRequest = (body: { expected_rev: number; title: string; body: string }) => Promise<Document>;

export interface EditorTimers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: EditorTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>)
};

export class EditorState {
  mode = $state<'rich' | 'source'>('rich');
  markdown = $state('');
  savedBody = $state('');
  savedTitle = $state('');
  titleInput = $state('');
  expectedRev = $state(0);
  saving = $state(false);
  savedOnce = $state(false);
  error = $state<string | null>(null);
  conflict = $state<DocumentConflict | null>(null);
  comparing = $state(false);

  /** A rich change not yet converted to Markdown: typing never waits for the whole body to be
   * converted; the conversion runs when a save takes the body, or when the source is needed. */
  richPending = $state(false);
  /** Converts the rich view's content to Markdown (off the page's thread), or gives null when
   * there is nothing to convert. Set by the rich view. */
  convertRich: (() => Promise<string | null>) | null = null;

  #timer: unknown = null;
  #running: Promise<boolean> | null = null;
  #richVersion = 0;

  constructor(
    doc: Pick<Document, 'body' | 'title' | 'rev'>,
    private readonly send: SaveRequest,
    private readonly onSaved: (doc: Document) => void,
    private readonly timers: EditorTimers = realTimers
  ) {
    this.markdown = doc.body;
    this.savedBody = doc.body;
    this.savedTitle = doc.title;
    this.titleInput = doc.title;
    this.expectedRev = doc.rev;
  }

  get unsaved(): boolean {
    return this.richPending || this.markdown !== this.savedBody || this.titleInput.trim() !== this.savedTitle;
  }

  /** The rich view changed: mark the body for conversion and schedule a save. */
  richChanged(): void {
    this.#richVersion++;
    this.richPending = true;
    this.schedule();
  }

  /** Brings `markdown` up to date with the rich view; edits made while it converts stay pending. */
  async syncRich(): Promise<void> {
    if (!this.richPending || !this.convertRich) return;
    const version = this.#richVersion;
    const markdown = await this.convertRich();
    if (markdown !== null) this.markdown = markdown;
    if (markdown === null || version === this.#richVersion) this.richPending = false;
  }

  /** The rich view was rebuilt from `markdown` (a mode switch, a reload): nothing is pending. */
  richReloaded(): void {
    this.#richVersion++;
    this.richPending = false;
  }

  get pending(): boolean {
    return this.#timer !== null;
  }

  get stateLabel(): string {
    if (this.conflict) return 'not saved';
    if (this.saving) return 'Saving…';
    if (this.unsaved) return 'Unsaved';
    if (!this.savedOnce) return `rev ${this.expectedRev}`;
    return `Saved · rev ${this.expectedRev}`;
  }

  get warn(): boolean {
    return this.unsaved || this.conflict !== null;
  }

  schedule(): void {
    this.#cancel();
    this.#timer = this.timers.set(() => {
      this.#timer = null;
      void this.save();
    }, AUTOSAVE_DELAY_MS);
  }

  #cancel(): void {
    if (this.#timer !== null) this.timers.clear(this.#timer);
    this.#timer = null;
  }

  /** True when the stored state holds this editor's words (or there was nothing to send). */
  save(rev?: number): Promise<boolean> {
    this.#cancel();
    if (this.#running) {
      // Falls due while another runs: it goes out as soon as that one ends.
      return this.#running.then(() => this.save(rev));
    }
    if (this.richPending && this.convertRich) {
      const converting = this.syncRich().then(
        () => {
          this.#running = null;
          return this.#send(rev);
        },
        (err: unknown) => {
          this.#running = null;
          this.error = failure_text(err, FALLBACK.save);
          return false;
        }
      );
      this.#running = converting;
      return converting;
    }
    return this.#send(rev);
  }

  #send(rev?: number): Promise<boolean> {
    const body = this.markdown;
    const title = this.titleInput.trim();
    if (title === '') {
      this.error = NEEDS_TITLE_TEXT;
      return Promise.resolve(false);
    }
    if (body === this.savedBody && title === this.savedTitle && rev === undefined) return Promise.resolve(true);
    this.saving = true;
    this.error = null;
    const run = this.send({ expected_rev: rev ?? this.expectedRev, title, body }).then(
      (reply) => {
        this.expectedRev = reply.rev;
        this.savedBody = body;
        this.savedTitle = title;
        this.savedOnce = true;
        this.conflict = null;
        this.comparing = false;
        this.onSaved(reply);
        return true;
      },
      (err: unknown) => {
        const conflict = conflict_of(err);
        if (conflict) this.conflict = conflict;
        else this.error = failure_text(err, FALLBACK.save);
        return false;
      }
    );
    const running = run.finally(() => {
      this.saving = false;
      this.#running = null;
    });
    this.#running = running;
    return running;
  }

  /** Leaving the page: a save that is waiting for quiet goes out now. */
  flush(): void {
    if (this.#timer !== null || this.unsaved) void this.save();
  }

  takeTheirs(): void {
    const c = this.conflict;
    if (!c) return;
    this.markdown = c.current.body;
    this.richReloaded();
    this.savedBody = c.current.body;
    this.titleInput = c.current.title;
    this.savedTitle = c.current.title;
    this.expectedRev = c.current.rev;
    this.conflict = null;
    this.comparing = false;
  }

  saveMine(): Promise<boolean> {
    const c = this.conflict;
    return c ? this.save(c.current.rev) : Promise.resolve(false);
  }

  dispose(): void {
    this.flush();
  }
}
