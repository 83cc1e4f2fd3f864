// What the whole-program tests' stand-in services share: their arguments, CORS headers and start-up.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

// The <port> and <folder> a stand-in is started with; a bad call exits with status 2.
export function serviceArgs(name) {
  const port = Number(process.argv[2]);
  const dir = process.argv[3];
  if (!Number.isInteger(port) || !dir) {
    console.error(`usage: ${name} <port> <folder>`);
    process.exit(2);
  }
  return { port, dir };
}

// The page calls from its own origin, with a bearer token.
export const cors = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
  'access-control-allow-headers': 'authorization, content-type',
  'access-control-max-age': '600'
};

// Listens on 127.0.0.1:<port> and writes <folder>/ready (holding the pid) once it does. Another run's
// stand-in may hold the port for a while, so a port in use is tried again every 250 ms for at most
// `waitSeconds`; after that, or on any other error, <folder>/failed says why and the process exits
// with status 1. The process stops itself after 15 minutes, and on SIGTERM.
export function listenWhenFree(server, { port, dir, waitSeconds }) {
  const giveUpAt = Date.now() + waitSeconds * 1000;
  let told = false;
  server.on('error', (err) => {
    if (err.code === 'EADDRINUSE' && Date.now() < giveUpAt) {
      if (!told) console.error(`port ${port} is in use; waiting for it`);
      told = true;
      setTimeout(() => {
        server.close();
        server.listen(port, '127.0.0.1');
      }, 250);
      return;
    }
    const why = err.code === 'EADDRINUSE' ? `port ${port} stayed in use for ${waitSeconds} s` : String(err);
    writeFileSync(join(dir, 'failed'), why);
    console.error(why);
    process.exit(1);
  });
  server.on('listening', () => writeFileSync(join(dir, 'ready'), String(process.pid)));
  server.listen(port, '127.0.0.1');
  setTimeout(() => process.exit(0), 15 * 60 * 1000).unref();
  process.on('SIGTERM', () => process.exit(0));
}
