/** The state a dialog of the review page holds while open: whether it shows, its request, and its failure text. */

/** The message of a thrown value, or `fallback` when it has none. */
export const messageOf = (e: unknown, fallback: string): string => {
  const m = e && typeof e === 'object' && 'message' in e ? String((e as { message: unknown }).message ?? '') : typeof e === 'string' ? e : '';
  return m.trim() !== '' ? m : fallback;
};

export class DialogState {
  open = $state(false);
  busy = $state(false);
  error = $state<string | null>(null);

  show(): void {
    this.error = null;
    this.open = true;
  }

  close(): void {
    this.open = false;
  }

  /**
   * Runs the dialog's request, one at a time: on success the dialog closes; on failure it stays with
   * the error's message (or `fallback`). Says whether the request went through.
   */
  async run(action: () => Promise<void>, fallback: string): Promise<boolean> {
    if (this.busy) return false;
    this.busy = true;
    this.error = null;
    try {
      await action();
      this.open = false;
      return true;
    } catch (e) {
      this.error = messageOf(e, fallback);
      return false;
    } finally {
      this.busy = false;
    }
  }
}
