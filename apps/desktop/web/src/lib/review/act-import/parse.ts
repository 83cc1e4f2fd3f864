/** Reads a whole ACT network log text into fights, encounters, markers, sync points and zones. */
import { read_act_line_at } from './lines';
import { finish, new_state, type ActParseResult } from './state';

export function parse_act_log(text: string): ActParseResult {
  const state = new_state();
  const n = text.length;
  let at = 0;
  while (at < n) {
    let nl = text.indexOf('\n', at);
    if (nl < 0) nl = n;
    let end = nl;
    if (end > at && text.charCodeAt(end - 1) === 13) end--;
    if (end > at) read_act_line_at(state, text, at, end);
    at = nl + 1;
  }
  return finish(state);
}
