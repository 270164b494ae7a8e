// Keeps the page working once it has been loaded, with the server gone: every file the page
// needs is stored when this worker is installed, and each request goes to the network first, the
// stored copy answering only where the network cannot (the copy refreshed whenever it can, so
// that a rebuilt page is never hidden behind an old one). Registered by app.mjs.
const CACHE = 'pallemo-web';
const FILES = ['./', 'index.html', 'style.css', 'app.mjs', 'engine.mjs', 'decoder.mjs', 'encoder.mjs', 'pallemo.mjs',
  'png.mjs', 'picture-header.mjs', 'pallemo.wasm', 'pallemo-scalar.wasm', 'pallemo-kit.wasm',
  'pallemo-kit-scalar.wasm', 'png.wasm', 'demo/canvas.png', 'demo/layer.png', 'demo/lower.png'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

// The page that registered this worker, and the workers it has started, are served from now on.
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith(fetch(request).then((response) => {
    if (response.ok) {
      const copy = response.clone();
      event.waitUntil(caches.open(CACHE).then((cache) => cache.put(request, copy)));
    }
    return response;
  }, () => caches.match(request, { ignoreSearch: true }).then((stored) => stored ?? Response.error())));
});
