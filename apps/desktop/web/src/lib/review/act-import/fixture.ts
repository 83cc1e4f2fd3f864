/** Builds ACT network-log lines for tests and benches: times as ACT writes them (seven fraction
 * digits and an offset), fields joined by "|", a stand-in hash last. */
export const BOSS = '40001234';
export const ADD = '40005678';
export const ME = '10A0B0C0';
export const MATE = '10A0B0C1';

/** "20:00:14.7" on 2024-05-01 in UTC, written with a +02:00 offset as a player's clock would. */
export function act_time(hms: string, day = '2024-05-01'): string {
  const [h, m, s] = hms.split(':');
  const [whole, frac = ''] = s.split('.');
  const utc = new Date(`${day}T${h.padStart(2, '0')}:${m}:${whole.padStart(2, '0')}.${frac.padEnd(3, '0').slice(0, 3)}Z`);
  const local = new Date(utc.getTime() + 2 * 3_600_000).toISOString();
  return `${local.slice(0, 19)}.${frac.padEnd(7, '0')}+02:00`;
}

export function line(type: string, hms: string, ...fields: (string | number)[]): string {
  return [type, act_time(hms), ...fields.map(String), '0123456789abcdef'].join('|');
}

export const log = (...lines: string[]) => lines.join('\r\n') + '\r\n';

export const at = (hms: string, day = '2024-05-01') => {
  const [h, m, s] = hms.split(':');
  const [whole, frac = ''] = s.split('.');
  return `${day}T${h.padStart(2, '0')}:${m}:${whole.padStart(2, '0')}.${frac.padEnd(3, '0').slice(0, 3)}Z`;
};

export const cast = (hms: string, ability = 'X', id = '1A2B', src = BOSS, name = 'Boss') => line('20', hms, src, name, id, ability, ME, 'Me', '2.70');
export const ability = (hms: string, ability = 'X', id = '1A2B', src = BOSS, name = 'Boss', target = ME, targetName = 'Me') =>
  line('21', hms, src, name, id, ability, target, targetName, '0', '0');
export const director = (hms: string, command: string) => line('33', hms, '80037569', command, '00', '00', '00', '00');
export const countdown = (hms: string, seconds = 10, result = '00', name = 'Me') => line('268', hms, ME, '73', seconds, result, name);
export const engage = (hms: string, text = 'Engage!') => line('00', hms, '0039', '', text);
export const zone = (hms: string, id = '4A7', name = 'The Arena') => line('01', hms, id, name);
export const combat = (hms: string, on: boolean) => line('260', hms, on ? '1' : '0', '0', '1', '0');
export const idle = (hms: string) => line('03', hms, ME, 'Me', '13', '5a', '0', '0');
