/** Records the roster page reads from the service. */
import type { GroupSummary, Upload } from '$lib/shared/api/records';
export type { GroupSummary, Upload };
