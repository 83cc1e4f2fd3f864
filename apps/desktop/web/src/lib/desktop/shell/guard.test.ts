import { describe, expect, it } from 'vitest';
import { guardRedirect, showsSidebar } from './guard';

describe('route guard', () => {
  it.each([
    [{ loading: true, localMode: false, signedIn: false, path: '/settings' }, null],
    [{ loading: false, localMode: false, signedIn: false, path: '/settings' }, '/login'],
    [{ loading: false, localMode: false, signedIn: false, path: '/' }, '/login'],
    [{ loading: false, localMode: false, signedIn: false, path: '/login' }, null],
    [{ loading: false, localMode: true, signedIn: false, path: '/settings' }, null],
    [{ loading: false, localMode: false, signedIn: true, path: '/settings' }, null]
  ])('%j goes to %j', (state, to) => {
    expect(guardRedirect(state)).toBe(to);
  });

  it('hides the sidebar on the sign-in screen and without a user', () => {
    expect([showsSidebar(true, '/'), showsSidebar(true, '/login'), showsSidebar(false, '/'), showsSidebar(false, '/', true)]).toEqual([
      true,
      false,
      false,
      true
    ]);
  });
});
