// The shared interface kit. Every text passed in is shown as text, never read as HTML.
export { default as ConfirmModal } from './ConfirmModal.svelte';
export { default as ToggleSwitch } from './ToggleSwitch.svelte';
export { default as PageHeader } from './PageHeader.svelte';
export { default as BreadcrumbBar } from './BreadcrumbBar.svelte';
export { default as EmptyState } from './EmptyState.svelte';
export { default as LoadingBlock } from './LoadingBlock.svelte';
export { default as DialogFrame } from './DialogFrame.svelte';
export { default as Icon } from './Icon.svelte';
export type { Crumb } from './BreadcrumbBar.svelte';
