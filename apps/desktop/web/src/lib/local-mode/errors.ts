/** The error every local handler raises. Deliberately not an ApiError: callers that test for one
 * fall through to their generic handling, exactly as for any other failure. */
export type LocalModeStatus = 400 | 403 | 404 | 405 | 409 | 507;

export interface LocalModeErrorBody {
  error: 'local_mode';
  message: string;
  status: LocalModeStatus;
  /** A 409 names the record as it is stored, so the caller can settle the conflict. */
  current?: unknown;
}

export class LocalModeError extends Error {
  readonly status: LocalModeStatus;
  readonly body: LocalModeErrorBody;

  constructor(status: LocalModeStatus, message: string, extra?: { current?: unknown }) {
    super(message);
    this.name = 'LocalModeError';
    this.status = status;
    this.body = { error: 'local_mode', message, status };
    if (extra && extra.current !== undefined) this.body.current = extra.current;
  }
}

export function is_local_mode_error(value: unknown): value is LocalModeError {
  return value instanceof LocalModeError;
}

export const STORAGE_FULL_TEXT =
  'Local mode storage is full. Lorvek stores local data in IndexedDB, but this import still exceeded the available app storage.';
