/** The HLS players of live takes on the stage, one per POV key. */
import { LOAD_ERROR_TEXT, NO_MSE_TEXT } from './stage-texts';

interface LiveAttachment {
  url: string;
  element: HTMLVideoElement;
  cancelled: boolean;
  hls?: { destroy(): void };
  teardown: () => void;
}

export class LiveStreams {
  readonly #live = new Map<string, LiveAttachment>();

  /**
   * Points the POV's player at its live playlist, replacing a stream for another address or
   * element. `fail` gets the text to show when the stream cannot play.
   */
  follow(key: string, url: string, el: HTMLVideoElement, fail: (text: string) => void): void {
    const a = this.#live.get(key);
    if (a && (a.url !== url || a.element !== el)) {
      a.teardown();
      this.#live.delete(key);
    }
    if (!this.#live.has(key)) {
      if (el.getAttribute('src')) el.removeAttribute('src');
      this.#attach(key, url, el, fail);
    }
  }

  #attach(key: string, url: string, el: HTMLVideoElement, onFail: (text: string) => void): void {
    const a: LiveAttachment = {
      url,
      element: el,
      cancelled: false,
      teardown: () => {
        a.cancelled = true;
        a.hls?.destroy();
      }
    };
    this.#live.set(key, a);
    const fail = (message: string) => {
      if (this.#live.get(key) === a) this.#live.delete(key);
      a.teardown();
      onFail(message);
    };
    void import('hls.js').then(
      ({ default: Hls }) => {
        if (a.cancelled) return;
        if (!Hls.isSupported()) return fail(NO_MSE_TEXT);
        const hls = new Hls({ lowLatencyMode: false });
        a.hls = hls;
        hls.on(Hls.Events.ERROR, (_e, data) => {
          if (data.fatal) fail(LOAD_ERROR_TEXT);
        });
        hls.loadSource(url);
        hls.attachMedia(el);
      },
      () => fail(LOAD_ERROR_TEXT)
    );
  }

  /** Ends the POV's stream when it plays into `el` (the element is going). */
  release(key: string, el: HTMLVideoElement): void {
    const a = this.#live.get(key);
    if (a && a.element === el) {
      a.teardown();
      this.#live.delete(key);
    }
  }

  /** Ends every stream whose POV is not in `keys`. */
  keepOnly(keys: Set<string>): void {
    for (const [key, a] of this.#live) {
      if (!keys.has(key)) {
        a.teardown();
        this.#live.delete(key);
      }
    }
  }

  clear(): void {
    for (const a of this.#live.values()) a.teardown();
    this.#live.clear();
  }
}
