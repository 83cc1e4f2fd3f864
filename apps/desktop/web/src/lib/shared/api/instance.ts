/** The interface's one service client and sign-in state, and the names other screens know them by. */
import { ApiClient, type LocalAdapter } from './client';
import { AuthStore } from './auth.svelte';


export const api = new ApiClient();
export const auth = new AuthStore(api);

/** The service's base address in force, without a trailing "/". */
export const apiBaseUrl = (): string => api.baseUrl();

/** A service media path ("/storage/…") as a full address on the service in force. */
export const mediaUrl = (path: string): string => api.mediaUrl(path);

/** Installs (or with null removes) the adapter that answers every call in local mode. */
export const setLocalAdapter = (adapter: LocalAdapter | null): void => api.setLocalAdapter(adapter);

export const refreshAfterUnauthorized = (usedToken: string | null | undefined) => api.refreshAfterUnauthorized(usedToken);
export const postBytes = <T = unknown>(path: string, bytes: ArrayBuffer | ArrayBufferView | Blob) => api.postBytes<T>(path, bytes);
export const sendRaw = <T = unknown>(method: string, path: string, body: unknown) => api.sendRaw<T>(method, path, body);
