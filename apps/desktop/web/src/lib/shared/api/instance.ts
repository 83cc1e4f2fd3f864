/** The interface's one service client, its sign-in state and the catalogue of calls over it. */
import { ApiClient, type LocalAdapter } from './client';
import { AuthStore } from './auth.svelte';
import { createEndpoints, type EndpointCatalogue } from './endpoints';

export const api = new ApiClient();
export const auth = new AuthStore(api);

/** The service's base address in force, without a trailing "/". */
export const apiBaseUrl = (): string => api.baseUrl();

/** A service media path ("/storage/…") as a full address on the service in force. */
export const mediaUrl = (path: string): string => api.mediaUrl(path);

/** Installs (or with null removes) the adapter that answers every call in local mode. */
export const setLocalAdapter = (adapter: LocalAdapter | null): void => api.setLocalAdapter(adapter);

/** The catalogue over the interface's one client. */
export const endpoints: EndpointCatalogue = createEndpoints(api);
export const {
  zonesApi,
  encountersApi,
  groupsApi,
  membersApi,
  invitesApi,
  joinCodesApi,
  presenceApi,
  availabilityApi,
  documentsApi,
  sessionsApi,
  pullsApi,
  markersApi,
  commentsApi,
  actImportsApi,
  videosApi,
  libraryApi,
  fflogsApi,
  notificationsApi,
  usersApi,
  passwordResetApi
} = endpoints;
