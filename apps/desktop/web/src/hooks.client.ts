import type { HandleClientError } from '@sveltejs/kit';

// The error page shows the status and message; the details go to the console for diagnosis.
export const handleError: HandleClientError = ({ error, status, message }) => {
  console.error(`Router error ${status}: ${message}`, error);
  return { message };
};
