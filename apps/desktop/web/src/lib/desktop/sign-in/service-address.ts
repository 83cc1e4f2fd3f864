/**
 * The web service's base address is a build setting. Tokens and passwords travel to it, so a release
 * build accepts plain http only for this machine's own loopback addresses.
 */

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]', '::1']);

function isLoopback(hostname: string): boolean {
  const h = hostname.toLowerCase();
  return LOOPBACK_HOSTS.has(h) || h.endsWith('.localhost') || /^127(\.\d{1,3}){3}$/.test(h);
}

/** Why the address cannot be used, or null when it can. */
export function serviceAddressProblem(address: string, release: boolean): string | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return `The web service address "${address}" is not an address`;
  }
  if (url.protocol === 'https:') return null;
  if (url.protocol !== 'http:') return `The web service address "${address}" must use https`;
  if (!release || isLoopback(url.hostname)) return null;
  return `The web service address "${address}" uses plain http; a release build needs https (plain http only for loopback)`;
}
