/** Where the route guard sends the interface, or null to stay. */
export interface GuardState {
  loading: boolean;
  localMode: boolean;
  signedIn: boolean;
  path: string;
}

export const LOGIN_PATH = '/login';

export function guardRedirect(s: GuardState): string | null {
  if (s.loading || s.localMode || s.signedIn) return null;
  return s.path.startsWith(LOGIN_PATH) ? null : LOGIN_PATH;
}

/**
 * The sidebar shows for a known user, except on the sign-in screen; also while a stored sign-in waits
 * for the service to confirm it, so an offline start can still sign out or go to local mode.
 */
export function showsSidebar(userKnown: boolean, path: string, unconfirmed = false): boolean {
  return (userKnown || unconfirmed) && !path.startsWith(LOGIN_PATH);
}
