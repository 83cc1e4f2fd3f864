/** The interface's one POV upload store: the recorder's uploads and the review page's share it, so
 * only one upload runs at a time. */
import { untrack } from 'svelte';
import { api, auth } from '$lib/shared/api';
import { PovUploadStore, bridgeTransfer } from './upload.svelte';

export const povUploads = new PovUploadStore({ client: api, token: () => untrack(() => auth.tokens?.token || null), transfer: bridgeTransfer });
