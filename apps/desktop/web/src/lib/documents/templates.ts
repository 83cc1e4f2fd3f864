/** The roster's assignments table and the starting templates of a new document. */
import type { GameVocabulary } from '$lib/shared/vocabulary';

export interface TemplateMember {
  character_name?: string | null;
  username?: string | null;
}

export interface DocumentTemplate {
  key: string;
  title: string;
  summary: string;
  body: string;
}

/** A name as one table cell: a "|" would end the cell, and a line break the row. */
function cell(text: string): string {
  return text.replace(/\s+/g, ' ').replace(/\|/g, '\\|');
}

export function assignment_table(members: TemplateMember[], mechanics: string[]): string {
  const names = members.map((m) => cell((m.character_name ?? '').trim() || (m.username ?? '')));
  if (names.length === 0) return '';
  const rows = mechanics.length ? mechanics : [''];
  const lines = [
    `| Mechanic | ${names.join(' | ')} |`,
    `| --- | ${names.map(() => '---').join(' | ')} |`,
    ...rows.map((mechanic) => `| ${mechanic} | ${names.map(() => ' ').join('|')} |`)
  ];
  return lines.join('\n') + '\n';
}

export function document_templates(vocab: GameVocabulary): DocumentTemplate[] {
  return [
    {
      key: 'strategy',
      title: 'Strategy',
      summary: 'Phases, what everyone does, and where it goes wrong.',
      body: [
        '## Order of the cast',
        '',
        '## Where we keep dying',
        '',
        `Link the ${vocab.segment} it happens in, so somebody can watch it.`,
        '',
        '## Mitigation',
        ''
      ].join('\n')
    },
    { key: 'assignments', title: 'Assignments', summary: 'A table of who does what, filled from the roster.', body: '' },
    {
      key: 'timings',
      title: 'Timings',
      summary: 'A running order, by the clock.',
      body: ['## Timeline', '', '| Time | What happens | What we do |', '| --- | --- | --- |', '| 0:00 | | |', ''].join('\n')
    }
  ];
}

export function template_body(key: string | null, vocab: GameVocabulary, members: TemplateMember[]): string {
  if (key === null) return '';
  if (key === 'assignments') {
    const table = assignment_table(members, ['', '', '']);
    return ['## Assignments', '', table || '_Add the roster first._', ''].join('\n');
  }
  return document_templates(vocab).find((t) => t.key === key)?.body ?? '';
}
