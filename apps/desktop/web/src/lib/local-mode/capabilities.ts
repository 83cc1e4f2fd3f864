/**
 * What the interface can do where it runs: against the web service, or in local mode, which keeps
 * everything on this machine. The mode is read here and nowhere else; screens ask for the one thing
 * they need, so a new difference between the two is a new line here, not a branch in a screen.
 */
export class ModeCapabilities {
  readonly #mode: { readonly enabled: boolean };

  constructor(mode: { readonly enabled: boolean }) {
    this.#mode = mode;
  }

  /** The store answering every service call is this machine's; for controllers that take it as input. */
  get local(): boolean {
    return this.#mode.enabled;
  }
  /** Calls reach the web service: a kept sign-in is checked, queued presses and notifications go there. */
  get usesService(): boolean {
    return !this.#mode.enabled;
  }
  /** Recordings go up to the service (live, after the run, from the upload dialog). */
  get uploadsPovs(): boolean {
    return !this.#mode.enabled;
  }
  /** A recording on disk is filed as a POV where it lies, instead of uploaded. */
  get linksLocalFiles(): boolean {
    return this.#mode.enabled;
  }
  /** Who records which session is shared with the group. */
  get sharesPresence(): boolean {
    return !this.#mode.enabled;
  }
  /** Other people: joining and inviting, join codes, member time zones set by their owners. */
  get hasOtherMembers(): boolean {
    return !this.#mode.enabled;
  }
  /** The viewer manages every session (the local user owns all there is). */
  get managesEverything(): boolean {
    return this.#mode.enabled;
  }
  /** An account with a name, photo, address and password to change. */
  get hasAccount(): boolean {
    return !this.#mode.enabled;
  }
  /** Storage is counted against the group's allowance on the service. */
  get countsServiceStorage(): boolean {
    return !this.#mode.enabled;
  }
  /** A segment's POVs can be told apart as uploaded or only on disk. */
  get marksUploaded(): boolean {
    return !this.#mode.enabled;
  }
  /** The log's player name becomes the viewer's character name once an ACT import reads it. */
  get takesNameFromLog(): boolean {
    return this.#mode.enabled;
  }
}
