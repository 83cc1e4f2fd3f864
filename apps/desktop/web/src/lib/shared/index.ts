// Everything the screens share: bridge and command wrappers, service client, stores, texts and kit.
export * from './bridge';
export * from './commands';
export * from './types';
export * from './storage';
export * from './api';
export * from './recording-defaults';
export * from './vocabulary';
export * from './format';
export * from './group-texts';
export * from './placement';
export * from './capture-info';
export * from './stores/groups.svelte';
export * from './stores/toasts.svelte';
export * from './stores/active-group';
export * from './stores/join-dialog.svelte';
export * from './stores/presence.svelte';
export * from './kit';
