// Debian's Chromium, headless, driven by playwright-core: found on PATH or in PALLEMO_CHROMIUM,
// never downloaded. The flags keep it from reaching for the network at start. And the page's
// folder served as scripts/web serves it.
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { delimiter, extname, join } from 'node:path';
import { chromium } from 'playwright-core';

// The browser to drive, or null with none installed.
export function findChromium() {
  const candidates = process.env.PALLEMO_CHROMIUM
    ? [process.env.PALLEMO_CHROMIUM]
    : (process.env.PATH || '').split(delimiter).filter(Boolean).flatMap((d) =>
        ['chromium', 'chromium-browser'].map((n) => join(d, n)));
  for (const c of candidates) {
    try {
      accessSync(c, constants.X_OK);
      return c;
    } catch {}
  }
  return null;
}

export async function launch(executablePath = findChromium()) {
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--js-flags=--expose-gc',
           '--enable-precise-memory-info'],
  });
}

// python3's http.server on a free port of 127.0.0.1, serving `dir`; resolves to the server
// and its address.
export function serve(dir) {
  const server = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', dir],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    let seen = '';
    server.stdout.on('data', (d) => {
      seen += d;
      const port = /port (\d+)/.exec(seen)?.[1];
      if (port) resolve({ server, url: `http://127.0.0.1:${port}/` });
    });
    server.on('exit', (code) => reject(new Error(`http.server exited with ${code}`)));
  });
}

// The folder served by node itself, every file as python3's server serves it, but requests for
// `held` (a file name) kept waiting until release() is called: a slow network or server, for a
// page's worker that must not start yet. Resolves to { url, release, close }.
export function serveHolding(dir, held) {
  const types = { '.html': 'text/html', '.css': 'text/css', '.mjs': 'text/javascript', '.js': 'text/javascript',
                  '.wasm': 'application/wasm', '.png': 'image/png' };
  const waiting = [];
  let released = false;
  const server = createServer(async (request, response) => {
    const asked = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const path = asked.endsWith('/') ? `${asked}index.html` : asked;
    if (path.endsWith(`/${held}`) && !released) await new Promise((r) => waiting.push(r));
    try {
      const body = await readFile(join(dir, path));
      response.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' }).end(body);
    } catch {
      response.writeHead(404).end('not found');
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/`,
    release: () => {
      released = true;
      waiting.splice(0).forEach((r) => r());
    },
    close: () => new Promise((r) => {
      released = true;
      waiting.splice(0).forEach((w) => w());
      server.closeAllConnections();
      server.close(r);
    }),
  })));
}
