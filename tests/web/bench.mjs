// Speed of the web module and page in headless Chromium: a 1920x1080 layer recomposited over a
// 1920x1080 canvas as the opacity changes, as the page does on every slider step, with
// pallemo.wasm and pallemo-scalar.wasm (median and 90th percentile per update, the drawing of the
// result, and wasm memory and JS heap before and after the updates); then, with two 3840x2160
// PNG files (GIMP's splash screen, which Debian ships, scaled up, and mirrored for the layer;
// a drawn landscape where it is missing), png.mjs's encodePng of the 4K result on one thread, and
// the page's "Download PNG" from the click to the file on disk.
//   node bench.mjs WEB_DIR [--updates N] [--pictures DIR]     (scripts/bench-web runs it)
import { findChromium, launch, serve } from './browser.mjs';

const dir = process.argv[2];
const updates = Number(process.argv[process.argv.indexOf('--updates') + 1]) || 200;
if (!dir) {
  console.error('usage: node bench.mjs WEB_DIR [--updates N]');
  process.exit(2);
}

const pictures = process.argv.includes('--pictures') ? process.argv[process.argv.indexOf('--pictures') + 1] : null;
const { server, url } = await serve(dir);

// In the page: both pictures drawn once, then `updates` recompositions at opacities 0 to 100
// and back, each timed alone and with the result drawn on a 2D canvas as the page shows it;
// each into a new image, or with `reuse` into the last result, as the page does.
async function run(scalar, op, func, n, reuse) {
  const { load } = await import('./pallemo.mjs');
  const p = await load({ scalar });
  const w = 1920, h = 1080;
  const draw = (seed, alpha) => {
    const data = new Uint8ClampedArray(w * h * 4);
    let s = seed;
    for (let y = 0, o = 0; y < h; ++y)
      for (let x = 0; x < w; ++x, o += 4) {
        s = (s * 1103515245 + 12345) >>> 0;
        data[o] = (x * 255) / w + ((s >>> 24) & 15);
        data[o + 1] = (y * 255) / h + ((s >>> 16) & 15);
        data[o + 2] = 128 + Math.sin((x + y) / 90) * 100;
        // Alpha in long clear and opaque runs, with soft edges between, as strokes have.
        const band = Math.sin(x / 150) * Math.cos(y / 110);
        data[o + 3] = !alpha ? 255 : band < -0.3 ? 0 : band > 0.3 ? 255 : (band + 0.3) * 425;
      }
    return { width: w, height: h, data };
  };
  const canvas = draw(1, false), layer = draw(2, true);
  const view = document.createElement('canvas');
  view.width = w;
  view.height = h;
  const context = view.getContext('2d');
  let r = null;
  const compose = (opacity) => {
    const options = { func, opacity, into: reuse ? r : null };
    r = op === 'blend' ? p.blend(canvas, layer, options) : p.merge(layer, canvas, options);
  };
  for (let i = 0; i < 20; ++i) compose(i * 5);
  gc();
  const memory0 = p.memoryBytes, heap0 = performance.memory.usedJSHeapSize;
  const composite = [], shown = [];
  for (let i = 0; i < n; ++i) {
    const opacity = Math.abs(100 - (i % 200));
    const t0 = performance.now();
    compose(opacity);
    const t1 = performance.now();
    context.putImageData(new ImageData(r.data, w, h), 0, 0);
    context.getImageData(0, 0, 1, 1); // waits for the drawing to land
    const t2 = performance.now();
    composite.push(t1 - t0);
    shown.push(t2 - t0);
  }
  gc();
  const at = (a, q) => a.slice().sort((x, y) => x - y)[Math.floor(q * (a.length - 1))];
  return {
    simd: p.simd, file: p.url.split('/').pop(),
    median: at(composite, 0.5), p90: at(composite, 0.9), shown: at(shown, 0.5),
    memory: [memory0, p.memoryBytes], heap: [heap0, performance.memory.usedJSHeapSize],
  };
}

const browser = await launch(findChromium());
const page = await browser.newPage();
await page.goto(url);
const mb = (b) => (b / 1e6).toFixed(1);
console.log(`${updates} updates of 1920x1080 each, headless Chromium ${browser.version()}\n`);
console.log('| module | update | result | median | 90th pct | with drawing | wasm memory before, after | JS heap before, after |');
console.log('|---|---|---|---|---|---|---|---|');
for (const scalar of [false, true])
  for (const [op, func] of [['blend', 'gray'], ['blend', 'niti'], ['merge', 'gray'], ['merge', 'niti']])
    for (const reuse of [false, true]) {
      const r = await page.evaluate(`(${run})(${scalar}, '${op}', '${func}', ${updates}, ${reuse})`);
      console.log(`| ${r.file}${r.simd ? ' (SIMD128)' : ' (scalar)'} | ${op} ${func} | ` +
        `${reuse ? 'into the last' : 'new image'} | ${r.median.toFixed(2)} ms | ${r.p90.toFixed(2)} ms | ` +
        `${r.shown.toFixed(2)} ms | ${mb(r.memory[0])}, ${mb(r.memory[1])} MB | ${mb(r.heap[0])}, ${mb(r.heap[1])} MB |`);
    }

if (pictures) {
  const { readFileSync } = await import('node:fs');
  const canvas = `${pictures}/canvas4k.png`, layer = `${pictures}/layer4k.png`;
  // encodePng of the blended 4K picture, in the page, on its own thread.
  const encode = await page.evaluate(async ([c, l]) => {
    const { load } = await import('./pallemo.mjs');
    const { decodePng, encodePng } = await import('./png.mjs');
    const p = await load();
    const a = decodePng(Uint8Array.from(atob(c), (x) => x.charCodeAt(0)));
    const b = decodePng(Uint8Array.from(atob(l), (x) => x.charCodeAt(0)));
    const r = p.blend(a, b, { func: 'gray', opacity: 70 });
    const times = [];
    for (let i = 0; i < 3; ++i) {
      const t0 = performance.now();
      encodePng(r, { colour: true, alpha: false });
      times.push(performance.now() - t0);
    }
    return times.sort((x, y) => x - y)[1];
  }, [readFileSync(canvas).toString('base64'), readFileSync(layer).toString('base64')]);
  // The page: both files opened, 70%, then Download PNG from the click to the file.
  const p2 = await browser.newPage();
  await p2.goto(url);
  await p2.waitForSelector('#func:not([disabled])');
  await p2.setInputFiles('#file-lower', canvas);
  await p2.setInputFiles('#file-upper', layer);
  await p2.selectOption('#func', '1');
  await p2.fill('#opacity', '70');
  await p2.waitForFunction(() => /opacity 70%, 3840x2160/.test(document.getElementById('view').getAttribute('aria-label')), null, { timeout: 120000 });
  const clicks = [];
  for (let i = 0; i < 3; ++i) {
    const t0 = performance.now();
    const [d] = await Promise.all([p2.waitForEvent('download', { timeout: 120000 }), p2.click('#download')]);
    await d.path();
    clicks.push(performance.now() - t0);
    await p2.waitForFunction(() => !document.getElementById('download').disabled);
  }
  console.log(`\n3840x2160, blend gray at 70%: encodePng ${encode.toFixed(0)} ms on one thread; ` +
    `Download PNG, click to file: ${clicks.sort((x, y) => x - y)[1].toFixed(0)} ms (median of 3)`);
}
await browser.close();
server.kill();
