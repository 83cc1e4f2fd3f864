/** Whether the review stage fills the window; one per interface, as only one stage is ever shown. */
class StageFullscreenStore {
  active = $state(false);
  enter(): void {
    this.active = true;
  }
  exit(): void {
    this.active = false;
  }
  toggle(): void {
    this.active = !this.active;
  }
}

export const StageFullscreen = new StageFullscreenStore();
