/** The sidebar footer's texts for the signed-in user, the local user or nobody. */
export interface FooterUser {
  username?: string | null;
  email?: string | null;
}

export interface FooterTexts {
  avatar: string;
  name: string;
  detail: string;
}

export const LOCAL_MODE_TEXT = 'Local mode';
export const SIGNED_OUT_TEXT = 'Signed out';

export const UNCONFIRMED_NAME = 'Offline';
export const UNCONFIRMED_DETAIL = 'Waiting for the service';

/** `unconfirmed`: a stored sign-in is held but the service has not said whose it is yet. */
export function footerTexts(user: FooterUser | null, localMode: boolean, unconfirmed = false): FooterTexts {
  if (!user && unconfirmed && !localMode) return { avatar: '··', name: UNCONFIRMED_NAME, detail: UNCONFIRMED_DETAIL };
  const label = user?.username || user?.email || '';
  return {
    avatar: label ? [...label].slice(0, 2).join('').toUpperCase() : '··',
    name: user?.username || SIGNED_OUT_TEXT,
    detail: localMode ? LOCAL_MODE_TEXT : (user?.email ?? '')
  };
}

export const VERSION_TEXT = 'v0.1.29';

export function versionText(localMode: boolean): string {
  return localMode ? `${VERSION_TEXT} · local` : VERSION_TEXT;
}
