/** The add-segment sheet's state: the draft it opens with, and the request that adds the segment. */
import { DialogState } from './dialog-state.svelte';
import type { SegmentDraft } from '../segments/rules';

export class AddSegmentSheetState extends DialogState {
  draft = $state<SegmentDraft | null>(null);

  showDraft(draft: SegmentDraft): void {
    this.draft = draft;
    this.show();
  }

  /** Sends the new segment (`post`); a refusal stays in the sheet, named with the game's word for a segment. */
  submit(post: () => Promise<void>, segmentNoun: string): Promise<boolean> {
    return this.run(post, `Could not add that ${segmentNoun}.`);
  }
}
