// The web-service client, sign-in state and endpoint catalogue.
export * from './client';
export * from './auth.svelte';
export * from './session';
export * from './instance';
export * from './endpoints';
