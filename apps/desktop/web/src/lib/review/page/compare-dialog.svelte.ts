/** The compare dialog's state: whether it shows, and its two picks. */
export class CompareDialogState {
  open = $state(false);
  /** The two picks outlive the dialog, so a reopening shows the same pair. */
  leftId = $state<string | null>(null);
  rightId = $state<string | null>(null);

  show(): void {
    this.open = true;
  }

  close(): void {
    this.open = false;
  }
}
