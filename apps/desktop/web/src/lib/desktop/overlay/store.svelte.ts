/**
 * The overlay's settings, its program's status and the desktop session type, for the driver and the
 * Overlay settings pane.
 */
import type { AppSettings, HotkeyStatus, OverlaySettings, OverlayStatus } from '$lib/shared/types';
import * as commands from '$lib/shared/commands';
import { DEFAULT_OVERLAY, normaliseSettings, PREVIEW_MS } from './compose';

export interface OverlayStoreDeps {
  get_overlay_status(): Promise<OverlayStatus>;
  set_overlay_settings(overlay: OverlaySettings): Promise<AppSettings>;
  get_hotkey_status(): Promise<HotkeyStatus>;
}

export class OverlayStore {
  settings = $state<OverlaySettings>({ ...DEFAULT_OVERLAY });
  status = $state<OverlayStatus | null>(null);
  preview = $state<{ from: number; until: number } | null>(null);
  /** The session type the hotkey status reports; "unknown" until it has answered. */
  sessionType = $state('unknown');
  #loading: Promise<void> | null = null;

  constructor(private deps: OverlayStoreDeps = commands) {}

  get available(): boolean {
    return this.status?.available === true;
  }
  get excludedFromCapture(): boolean {
    return (this.status?.probe as { exclude_from_capture?: unknown } | null)?.exclude_from_capture === true;
  }

  /**
   * How the HUD reaches the screen in a Wayland session: a layer surface above every window, or, where
   * the desktop has no layer shell, an X11 window under XWayland (seen over X11 windows only). Null
   * outside Wayland or before the overlay program has answered its probe.
   */
  get waylandRoute(): 'layer-shell' | 'xwayland' | null {
    const probe = this.status?.probe as { backend?: unknown; layer_shell?: unknown } | null | undefined;
    if (this.sessionType !== 'wayland' || !probe) return null;
    if (probe.layer_shell === true) return 'layer-shell';
    return probe.backend === 'x11' ? 'xwayland' : null;
  }

  load(): Promise<void> {
    if (this.#loading) return this.#loading;
    this.#loading = (async () => {
      void this.deps.get_hotkey_status().then(
        (s) => {
          if (typeof s?.session_type === 'string') this.sessionType = s.session_type;
        },
        () => {}
      );
      try {
        const status = await this.deps.get_overlay_status();
        this.status = status;
        this.settings = normaliseSettings(status?.settings);
      } catch {
        this.status = null;
      }
    })();
    return this.#loading;
  }

  refresh(): Promise<void> {
    this.#loading = null;
    return this.load();
  }

  async save(settings: Partial<OverlaySettings>): Promise<void> {
    const wanted = normaliseSettings(settings);
    const saved = await this.deps.set_overlay_settings(wanted);
    this.settings = saved?.overlay ? normaliseSettings(saved.overlay) : wanted;
  }

  startPreview(now: number): void {
    this.preview = { from: now, until: now + PREVIEW_MS };
  }
  stopPreview(): void {
    this.preview = null;
  }
}

export const overlayStore = new OverlayStore();
