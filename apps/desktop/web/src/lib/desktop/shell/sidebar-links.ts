/** The navigation rail's links, when each counts as the current page, and which are shown. */

export type LinkId = 'sessions' | 'library' | 'timeline' | 'parses' | 'history' | 'availability' | 'documents' | 'roster' | 'settings';

export interface SidebarLinkDef {
  id: LinkId;
  glyph: string;
  /** The route file the link leads to, as a route pattern. */
  route: string;
  current(path: string): boolean;
}

const under = (prefix: string) => (path: string) => path.startsWith(prefix);

export const SIDEBAR_LINKS: readonly SidebarLinkDef[] = [
  { id: 'sessions', glyph: 'S', route: '/', current: (p) => p === '/' },
  { id: 'library', glyph: 'L', route: '/library', current: under('/library') },
  { id: 'timeline', glyph: 'T', route: '/timeline', current: under('/timeline') },
  { id: 'parses', glyph: 'P', route: '/parses', current: under('/parses') },
  { id: 'history', glyph: 'H', route: '/history', current: under('/history') },
  {
    id: 'availability',
    glyph: 'A',
    route: '/static/[id]/availability',
    current: (p) => p.startsWith('/static') && p.endsWith('/availability')
  },
  { id: 'documents', glyph: 'D', route: '/static/[id]/documents', current: (p) => p.startsWith('/static') && p.includes('/documents') },
  {
    id: 'roster',
    glyph: 'R',
    route: '/static/[id]',
    current: (p) => p.startsWith('/static') && !p.includes('/session/') && !p.includes('/documents') && !p.endsWith('/availability')
  },
  { id: 'settings', glyph: '⚙', route: '/settings', current: under('/settings') }
];

export interface SidebarContext {
  path: string;
  activeGroup: { id: string; name: string } | null;
  /** Any of the viewer's groups plays a game with parse integration. */
  anyParses: boolean;
  updateWaiting: boolean;
  /** Route patterns that have a screen in this build. */
  routes: ReadonlySet<string>;
}

export interface SidebarLink {
  id: LinkId;
  glyph: string;
  label: string;
  href: string;
  current: boolean;
  dot: string | null;
}

const LABELS: Record<LinkId, string> = {
  sessions: 'Sessions',
  library: 'Library',
  timeline: 'Timeline',
  parses: 'Parses',
  history: 'History',
  availability: 'Availability',
  documents: 'Documents',
  roster: '',
  settings: 'Settings'
};

export const UPDATE_WAITING_TEXT = 'An update is waiting';

export function sidebarLinks(ctx: SidebarContext): SidebarLink[] {
  const out: SidebarLink[] = [];
  for (const def of SIDEBAR_LINKS) {
    // Settings is always there; the others once their screen is in this build.
    if (def.id !== 'settings' && !ctx.routes.has(def.route)) continue;
    const group = ctx.activeGroup;
    const needsGroup = def.route.includes('[id]');
    if (needsGroup && !group) continue;
    if (def.id === 'parses' && !ctx.anyParses) continue;
    out.push({
      id: def.id,
      glyph: def.glyph,
      label: def.id === 'roster' ? group!.name : LABELS[def.id],
      href: needsGroup ? def.route.replace('[id]', encodeURIComponent(group!.id)) : def.route,
      current: def.current(ctx.path),
      dot: def.id === 'settings' && ctx.updateWaiting ? UPDATE_WAITING_TEXT : null
    });
  }
  return out;
}

/** "/src/routes/static/[id]/+page.svelte" → "/static/[id]"; route groups "(x)" leave no trace. */
export function routeOfPageFile(file: string): string {
  const inner = file.replace(/^.*?\/routes/, '').replace(/\/\+page\.svelte$/, '');
  const parts = inner.split('/').filter((p) => p && !/^\(.*\)$/.test(p));
  return '/' + parts.join('/');
}

/** The routes of this build, read from its page files. */
export const BUILT_ROUTES: ReadonlySet<string> = new Set(
  Object.keys(import.meta.glob('/src/routes/**/+page.svelte')).map(routeOfPageFile)
);
