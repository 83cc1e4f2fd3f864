/** Whether the root layout's join-a-group dialog is open. */
export class JoinDialogStore {
  open = $state(false);
  show(): void {
    this.open = true;
  }
  hide(): void {
    this.open = false;
  }
}

export const joinDialog = new JoinDialogStore();
