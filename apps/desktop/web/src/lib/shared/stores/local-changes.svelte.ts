/**
 * What a recording, a clip or an import changed: bumped when one lands, so every list that shows
 * such things (home's recent captures, the Library, a night's POVs) reads again at once instead of
 * when its screen is next opened.
 */
class LocalChanges {
  version = $state(0);

  /** A recording started or ended, a clip was saved, a POV was linked or uploaded, or a log was imported. */
  changed(): void {
    this.version++;
  }
}

export const localChanges = new LocalChanges();
