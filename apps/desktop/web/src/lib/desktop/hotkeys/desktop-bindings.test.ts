import { describe, expect, it } from 'vitest';
import { desktopHoldsKeys, desktopLine, desktopLines, syntaxOf, xkbKeyName } from './desktop-bindings';
import { normaliseAccelerator } from './vocabulary';

const CLI = "'/opt/Lorvek Apps/lorvek_desktop' --action";

describe('desktop binding lines', () => {
  it('writes each key in the desktop’s own syntax', () => {
    const cases: [string, string, string][] = [
      ['sway', 'Ctrl+Shift+F5', `bindsym Ctrl+Shift+F5 exec ${CLI} lorvek.save-buffer`],
      ['sway', 'Alt+Super+K', `bindsym Mod1+Mod4+k exec ${CLI} lorvek.save-buffer`],
      ['sway', 'Numpad3', `bindsym KP_3 exec ${CLI} lorvek.save-buffer`],
      ['hyprland', 'Ctrl+Shift+F5', `bind = CTRL SHIFT, F5, exec, ${CLI} lorvek.save-buffer`],
      ['hyprland', 'PageDown', `bind = , Next, exec, ${CLI} lorvek.save-buffer`],
      ['hyprland', 'Super+Quote', `bind = SUPER, apostrophe, exec, ${CLI} lorvek.save-buffer`],
      ['kde', 'Ctrl+F5', `${CLI} lorvek.save-buffer`]
    ];
    for (const [desktop, keys, line] of cases) {
      expect(desktopLine(syntaxOf(desktop), normaliseAccelerator(keys)!, CLI, 'lorvek.save-buffer'), `${desktop} ${keys}`).toBe(line);
    }
  });

  it('names every key the pane can capture', () => {
    const table: [string, string][] = [['A', 'a'], ['7', '7'], ['F24', 'F24'], ['ENTER', 'Return'], ['ARROWUP', 'Up'], ['MEDIAPLAYPAUSE', 'XF86AudioPlay'], ['PRINTSCREEN', 'Print']];
    for (const [key, name] of table) expect(xkbKeyName(key)).toBe(name);
    expect(xkbKeyName('CONTEXTMENU')).toBeNull();
  });

  it('lists bound keys only, in binding order, and only where the desktop holds the keys', () => {
    const list = [
      { action: 'lorvek.stop', accelerator: 'ctrl+shift+s', label: null },
      { action: 'lorvek.marker.death', accelerator: null, label: 'Death' },
      { action: 'lorvek.save-buffer', accelerator: 'F9', label: null }
    ];
    expect(desktopLines(list, 'sway', 'lorvek_desktop --action').map((l) => l.line)).toEqual([
      'bindsym Ctrl+Shift+s exec lorvek_desktop --action lorvek.stop',
      'bindsym F9 exec lorvek_desktop --action lorvek.save-buffer'
    ]);
    const status = { session_type: 'wayland', compositor: 'sway', grabs_keys: false, socket_path: '/run/user/1000/lorvek/actions.sock', last_action_at_ms: null, cli: 'lorvek_desktop --action', failed: [] };
    expect(desktopHoldsKeys(status)).toBe(true);
    expect(desktopHoldsKeys({ ...status, grabs_keys: true })).toBe(false);
    expect(desktopHoldsKeys({ ...status, cli: null })).toBe(false);
  });
});
