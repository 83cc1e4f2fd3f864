/** Which sheet reply may replace the screen's sheet: only the newest load's, and only when no save
 * landed while it was under way (its reply would bring back the state from before the save). */
export interface LoadTicket {
  readonly seq: number;
  readonly saves: number;
}

export class SheetLoads {
  #seq = 0;
  #saves = 0;

  begin(): LoadTicket {
    return { seq: ++this.#seq, saves: this.#saves };
  }
  /** A save's reply has been applied to the sheet. */
  saved(): void {
    this.#saves++;
  }
  /** Still the newest load: it owns the loading flag and the load error. */
  newest(t: LoadTicket): boolean {
    return t.seq === this.#seq;
  }
  /** Its reply may replace the sheet. */
  fresh(t: LoadTicket): boolean {
    return this.newest(t) && t.saves === this.#saves;
  }
}
