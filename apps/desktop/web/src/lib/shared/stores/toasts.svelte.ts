/** The toast list; a toast removes itself after 5 s, or 8 s for an error. */

export type ToastTone = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  tone: ToastTone;
  title: string;
  body: string | null;
  createdAt: number;
}

export const TOAST_MS: Record<ToastTone, number> = { info: 5_000, success: 5_000, error: 8_000 };
export const SOMETHING_WENT_WRONG = 'Something went wrong';

export class ToastStore {
  items = $state<Toast[]>([]);
  #nextId = 1;
  readonly #now: () => number;

  constructor(now: () => number = () => Date.now()) {
    this.#now = now;
  }

  #add(tone: ToastTone, title: string, body?: string | null): number {
    const id = this.#nextId++;
    this.items = [...this.items, { id, tone, title, body: body ?? null, createdAt: this.#now() }];
    if (typeof window !== 'undefined') setTimeout(() => this.dismiss(id), TOAST_MS[tone]);
    return id;
  }

  info(title: string, body?: string | null): number {
    return this.#add('info', title, body);
  }
  success(title: string, body?: string | null): number {
    return this.#add('success', title, body);
  }
  error(title: string, body?: string | null): number {
    return this.#add('error', title, body);
  }

  /** An error toast titled by the error's message, a non-empty text as it is, else the fallback. */
  fromError(error: unknown, fallback: string = SOMETHING_WENT_WRONG): number {
    let title = fallback;
    if (error instanceof Error && error.message) title = error.message;
    else if (typeof error === 'string' && error) title = error;
    return this.#add('error', title);
  }

  dismiss(id: number): void {
    if (this.items.some((t) => t.id === id)) this.items = this.items.filter((t) => t.id !== id);
  }
}

export const toasts = new ToastStore();
