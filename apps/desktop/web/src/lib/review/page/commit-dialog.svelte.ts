/** The commit dialog's state: it confirms how the session's segments are cut. */
import { DialogState } from './dialog-state.svelte';

const COMMIT_FAILED_TEXT = 'Could not commit.';

export class CommitDialogState extends DialogState {
  /** Sends the choice (`post` takes in the reply); on success the dialog closes. */
  confirm(post: () => Promise<void>): Promise<boolean> {
    return this.run(post, COMMIT_FAILED_TEXT);
  }
}
