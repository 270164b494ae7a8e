// How fast png.mjs reads and writes a large PNG in headless Chromium, against the browser's own
// decoder: for each file given, decodePng (file bytes to RGBA), the browser's createImageBitmap
// of the same file without colour conversion, alone and with its pixels read back through a 2D
// canvas (as the page reads JPEG and WebP), and encodePng of the decoded picture on one thread
// (with the colour and alpha the file has). Medians of `--runs` runs, on the page's own thread.
//   node png-bench.mjs WEB_DIR FILE.png... [--runs N]     (scripts/bench-web --png)
import { basename } from 'node:path';
import { findChromium, launch, serve } from './browser.mjs';

const dir = process.argv[2];
const runs = process.argv.includes('--runs') ? Number(process.argv[process.argv.indexOf('--runs') + 1]) : 3;
const files = process.argv.slice(3).filter((a, i, all) => a !== '--runs' && all[i - 1] !== '--runs');
if (!dir || !files.length) {
  console.error('usage: node png-bench.mjs WEB_DIR FILE.png... [--runs N]');
  process.exit(2);
}

const { server, url } = await serve(dir);
const browser = await launch(findChromium());
const page = await browser.newPage();
await page.goto(url);
// The files reach the page through a file input of its own, not through the page's server.
await page.evaluate(() => {
  const input = Object.assign(document.createElement('input'), { type: 'file', id: 'bench-file' });
  document.body.append(input);
});

async function measure(n) {
  const file = document.getElementById('bench-file').files[0];
  const bytes = new Uint8Array(await file.arrayBuffer());
  const { decodePng, encodePng } = await import('./png.mjs');
  const median = (a) => a.sort((x, y) => x - y)[Math.floor((a.length - 1) / 2)];
  const timed = async (f) => {
    const times = [];
    let last;
    for (let i = 0; i < n; ++i) {
      const t0 = performance.now();
      last = await f();
      times.push(performance.now() - t0);
    }
    return [median(times), last];
  };
  const [decode, picture] = await timed(() => decodePng(bytes));
  const options = { premultiplyAlpha: 'none', colorSpaceConversion: 'none' };
  const blob = new Blob([bytes], { type: 'image/png' });
  const [bitmap] = await timed(async () => (await createImageBitmap(blob, options)).close());
  const [pixels] = await timed(async () => {
    const b = await createImageBitmap(blob, options);
    const context = new OffscreenCanvas(b.width, b.height).getContext('2d', { willReadFrequently: true });
    context.drawImage(b, 0, 0);
    b.close();
    return context.getImageData(0, 0, picture.width, picture.height).data.length;
  });
  const [encode, written] = await timed(() => encodePng(picture, picture));
  return { width: picture.width, height: picture.height, colour: picture.colour, alpha: picture.alpha,
           bytes: bytes.length, decode, bitmap, pixels, encode, written: written.length };
}

console.log(`png.mjs of ${dir}, headless Chromium ${browser.version()}, medians of ${runs}\n`);
console.log('| file | decodePng | createImageBitmap | with its pixels | decodePng / with pixels | encodePng (one thread) | file written |');
console.log('|---|---|---|---|---|---|---|');
for (const f of files) {
  await page.setInputFiles('#bench-file', f);
  const r = await page.evaluate(`(${measure})(${runs})`);
  const mb = (b) => `${(b / 1e6).toFixed(1)} MB`;
  console.log(`| ${basename(f)}: ${r.width}x${r.height} ${r.colour ? 'RGB' : 'grey'}${r.alpha ? 'A' : ''}, ${mb(r.bytes)} | ` +
    `${r.decode.toFixed(0)} ms | ${r.bitmap.toFixed(0)} ms | ${r.pixels.toFixed(0)} ms | ${(r.decode / r.pixels).toFixed(2)}x | ` +
    `${r.encode.toFixed(0)} ms | ${mb(r.written)} |`);
}
await browser.close();
server.kill();
