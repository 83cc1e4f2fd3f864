// Where the desktop holds the keys (Wayland without key grabs), the player binds each key in the
// desktop's own configuration to `lorvek_desktop --action NAME`. These are the lines to paste, in the
// desktop's key syntax (xkb key names; sway's and Hyprland's modifier words).
import type { HotkeyBinding, HotkeyStatus } from '$lib/shared/types';
import { normaliseAccelerator, type Accelerator } from './vocabulary';

export type DesktopSyntax = 'sway' | 'hyprland' | 'other';

const XKB_NAMES: Record<string, string> = {
  BACKQUOTE: 'grave', BACKSLASH: 'backslash', BRACKETLEFT: 'bracketleft', BRACKETRIGHT: 'bracketright', PAUSE: 'Pause',
  COMMA: 'comma', EQUAL: 'equal', MINUS: 'minus', PERIOD: 'period', QUOTE: 'apostrophe', SEMICOLON: 'semicolon',
  SLASH: 'slash', BACKSPACE: 'BackSpace', ENTER: 'Return', SPACE: 'space', TAB: 'Tab', DELETE: 'Delete', END: 'End',
  HOME: 'Home', INSERT: 'Insert', PAGEDOWN: 'Next', PAGEUP: 'Prior', PRINTSCREEN: 'Print', SCROLLLOCK: 'Scroll_Lock',
  ARROWDOWN: 'Down', ARROWLEFT: 'Left', ARROWRIGHT: 'Right', ARROWUP: 'Up', NUMLOCK: 'Num_Lock', NUMPADADD: 'KP_Add',
  NUMPADDECIMAL: 'KP_Decimal', NUMPADDIVIDE: 'KP_Divide', NUMPADENTER: 'KP_Enter', NUMPADEQUAL: 'KP_Equal',
  NUMPADMULTIPLY: 'KP_Multiply', NUMPADSUBTRACT: 'KP_Subtract', ESCAPE: 'Escape',
  AUDIOVOLUMEDOWN: 'XF86AudioLowerVolume', AUDIOVOLUMEUP: 'XF86AudioRaiseVolume', AUDIOVOLUMEMUTE: 'XF86AudioMute',
  MEDIAPLAYPAUSE: 'XF86AudioPlay', MEDIASTOP: 'XF86AudioStop', MEDIATRACKNEXT: 'XF86AudioNext', MEDIATRACKPREVIOUS: 'XF86AudioPrev'
};

/** The xkb key name of a normalised main key ("A" → "a", "NUMPAD3" → "KP_3", "PAGEDOWN" → "Next"). */
export function xkbKeyName(key: string): string | null {
  if (/^[A-Z]$/.test(key)) return key.toLowerCase();
  if (/^[0-9]$/.test(key)) return key;
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(key)) return key;
  const np = /^NUMPAD([0-9])$/.exec(key);
  if (np) return `KP_${np[1]}`;
  return XKB_NAMES[key] ?? null;
}

const SWAY_MODS: Record<string, string> = { CTRL: 'Ctrl', ALT: 'Mod1', SHIFT: 'Shift', SUPER: 'Mod4' };

export function syntaxOf(compositor: string | null | undefined): DesktopSyntax {
  return compositor === 'sway' || compositor === 'hyprland' ? compositor : 'other';
}

/** The command the desktop runs for one action. */
export const actionCommand = (cli: string, action: string) => `${cli} ${action}`;

/** The configuration line for one key, or null when the key has no name in the desktop's syntax. */
export function desktopLine(syntax: DesktopSyntax, acc: Accelerator, cli: string, action: string): string | null {
  const key = xkbKeyName(acc.key);
  if (!key) return null;
  const command = actionCommand(cli, action);
  if (syntax === 'sway') return `bindsym ${[...acc.modifiers.map((m) => SWAY_MODS[m]), key].join('+')} exec ${command}`;
  if (syntax === 'hyprland') return `bind = ${acc.modifiers.join(' ')}, ${key}, exec, ${command}`;
  return command;
}

export interface DesktopBindingLine {
  action: string;
  keys: Accelerator;
  line: string;
}

/** Every bound key's line, in binding order. */
export function desktopLines(list: HotkeyBinding[], syntax: DesktopSyntax, cli: string): DesktopBindingLine[] {
  const out: DesktopBindingLine[] = [];
  for (const b of list) {
    const keys = normaliseAccelerator(b.accelerator);
    if (!keys) continue;
    const line = desktopLine(syntax, keys, cli, b.action);
    if (line) out.push({ action: b.action, keys, line });
  }
  return out;
}

/** True when the keys are the desktop's to bind: nothing grabbed here, and the action command works. */
export function desktopHoldsKeys(status: HotkeyStatus | null): status is HotkeyStatus & { cli: string } {
  return !!status && !status.grabs_keys && typeof status.cli === 'string' && status.cli.length > 0;
}

/** Where the lines go, said to the player. */
export function configPlace(syntax: DesktopSyntax): string {
  if (syntax === 'sway') return 'Paste each line into ~/.config/sway/config (or a file it includes), then reload sway (swaymsg reload).';
  if (syntax === 'hyprland') return 'Paste each line into ~/.config/hypr/hyprland.conf; Hyprland reloads it when the file is saved.';
  return 'In your desktop’s keyboard shortcut settings, bind each key to its command.';
}
