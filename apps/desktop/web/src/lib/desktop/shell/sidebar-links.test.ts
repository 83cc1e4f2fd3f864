import { describe, expect, it } from 'vitest';
import { BUILT_ROUTES, routeOfPageFile, SIDEBAR_LINKS, sidebarLinks, type SidebarContext } from './sidebar-links';

describe('sidebar links', () => {
  const all = new Set(SIDEBAR_LINKS.map((l) => l.route));
  const ctx = (over: Partial<SidebarContext>): SidebarContext => ({
    path: '/',
    activeGroup: { id: 'g 1', name: 'Kanso' },
    anyParses: true,
    updateWaiting: false,
    routes: all,
    ...over
  });
  const current = (path: string) => sidebarLinks(ctx({ path })).filter((l) => l.current).map((l) => l.id);

  it.each([
    ['/', ['sessions']],
    ['/library/x', ['library']],
    ['/static/g1', ['roster']],
    ['/static/g1/availability', ['availability']],
    ['/static/g1/documents/d1', ['documents']],
    ['/static/g1/session/s1', []],
    ['/settings', ['settings']],
    ['/history', ['history']]
  ])('%s is the current page of %j', (path, ids) => {
    expect(current(path)).toEqual(ids);
  });

  it('fills the group into its links and shows them only with a group; parses only with a parse game', () => {
    const withGroup = sidebarLinks(ctx({ updateWaiting: true }));
    expect(withGroup.map((l) => l.id)).toEqual(['sessions', 'library', 'timeline', 'parses', 'history', 'availability', 'documents', 'roster', 'settings']);
    expect(withGroup.find((l) => l.id === 'roster')).toMatchObject({ label: 'Kanso', href: '/static/g%201' });
    expect(withGroup.find((l) => l.id === 'settings')?.dot).toBe('An update is waiting');
    expect(sidebarLinks(ctx({ activeGroup: null, anyParses: false })).map((l) => l.id)).toEqual(['sessions', 'library', 'timeline', 'history', 'settings']);
  });

  it('leaves out links to screens this build does not have, but never Settings', () => {
    expect(sidebarLinks(ctx({ routes: new Set(['/', '/settings']) })).map((l) => l.id)).toEqual(['sessions', 'settings']);
    expect(sidebarLinks(ctx({ routes: new Set(['/']) })).map((l) => l.id)).toEqual(['sessions', 'settings']);
    expect(routeOfPageFile('/src/routes/static/[id]/documents/[did]/+page.svelte')).toBe('/static/[id]/documents/[did]');
    expect(routeOfPageFile('/src/routes/(app)/+page.svelte')).toBe('/');
    expect(BUILT_ROUTES.has('/login')).toBe(true);
    expect(BUILT_ROUTES.has('/')).toBe(true);
  });
});
