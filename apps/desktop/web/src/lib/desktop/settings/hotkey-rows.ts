/** Which hotkey rows the pane shows, and its texts about the markers and ends left over. */
import type { HotkeyBinding } from '$lib/shared/types';
import { capabilities_of, capitalise, vocabulary_of, type Game } from '$lib/shared/vocabulary';
import { detectorName } from '$lib/desktop/hotkeys/actions';
import type { CatalogueEntry } from '$lib/desktop/hotkeys/vocabulary';
import type { Tone } from './rules';

export interface HotkeyRows {
  recording: CatalogueEntry[];
  markers: CatalogueEntry[];
  moreMarkers: CatalogueEntry[];
  caller: CatalogueEntry[];
  moreEnds: CatalogueEntry[];
}

const bound = (list: HotkeyBinding[], entries: CatalogueEntry[]) =>
  list.map((b) => entries.find((e) => e.id === b.action)).filter((e): e is CatalogueEntry => !!e);

export function hotkeyRows(catalogue: CatalogueEntry[], list: HotkeyBinding[]): HotkeyRows {
  const recording = catalogue.filter((e) => e.section === 'recording');
  const allMarkers = catalogue.filter((e) => e.section === 'markers');
  let markers = bound(list, allMarkers);
  if (markers.length === 0 && allMarkers.length > 0) markers = [allMarkers.find((e) => e.id === 'lorvek.marker.death') ?? allMarkers[0]];
  const moreMarkers = allMarkers.filter((e) => !markers.includes(e));
  const start = catalogue.filter((e) => e.id === 'lorvek.segment.start');
  const allEnds = catalogue.filter((e) => e.section === 'caller' && e.id !== 'lorvek.segment.start');
  let ends = bound(list, allEnds);
  if (ends.length === 0) ends = allEnds.filter((e) => e.id === 'lorvek.segment.end');
  const moreEnds = allEnds.filter((e) => !ends.includes(e));
  return { recording, markers, moreMarkers, caller: [...start, ...ends], moreEnds };
}

const WORDS = ['no', 'one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten', 'eleven', 'twelve'];
export const countWord = (n: number) => (n < WORDS.length ? WORDS[n] : String(n));

export function moreMarkersText(more: CatalogueEntry[], someBound: boolean): string {
  const n = more.length;
  const labels = more.map((e) => e.label.toLowerCase()).join(', ');
  const head = `${capitalise(countWord(n))} more ${n === 1 ? 'type' : 'types'} — ${labels}`;
  return someBound ? `${head} — ${n === 1 ? 'is' : 'are'} unbound.` : `${head}.`;
}

export function unboundStatusesText(statusLabels: string[]): string {
  if (statusLabels.length === 0) return 'Every status has a key.';
  const words = statusLabels.map((s) => s.toLowerCase());
  const joined = words.length === 1 ? words[0] : `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`;
  return `${capitalise(joined)} ${words.length === 1 ? 'is' : 'are'} unbound.`;
}

export function markerHint(game: Game | null, anyBound: boolean): string {
  if (!anyBound) return 'Nothing bound yet. Most people use one.';
  const count = capabilities_of(game).marker_types.length;
  return `${game?.display_name || 'This game'} offers ${countWord(count)} marker types. Bind the two or three you actually call — the rest stay available in review.`;
}

export function detectorState(game: Game | null, receiving: boolean | null): { value: string; tone: Tone } {
  const v = vocabulary_of(game);
  const name = detectorName(game);
  if (receiving === null) return { value: 'Checking…', tone: 'idle' };
  if (receiving) return { value: `${name ?? 'A detector'} receiving — ${v.caller} keys are inert until it drops`, tone: 'healthy' };
  if (name) return { value: `${name} not receiving — ${v.caller} keys cut ${v.segment_plural} tonight`, tone: 'idle' };
  return { value: `No detector — ${v.caller} keys cut ${v.segment_plural} tonight`, tone: 'idle' };
}
