// How long one step of the opacity slider takes as a person feels it, in headless Chromium: from
// the input event to the frame that shows its result, with two pictures of each size opened in
// the page (a smooth canvas and a layer with soft alpha, drawn in the page and dropped on the
// boxes), and where the time goes: the page's thread until the settings are sent, the engine's
// compositing (what the page reports), the rest until the result is back on the page's thread
// (making the picture to show and handing it over), and the drawing with the frame (a 2D canvas
// draws when the frame is made, not in drawImage). Medians of `--steps` steps, each waited for
// before the next; the view fitted (as opened) and, where the page has it, at 1:1.
//   node latency.mjs WEB_DIR [--steps N] [--sizes 3840x2160,6000x4000]   (scripts/bench-web --latency)
import { findChromium, launch, serve } from './browser.mjs';

const dir = process.argv[2];
const option = (name, fallback) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : fallback);
const steps = Number(option('--steps', 15));
const sizes = option('--sizes', '3840x2160,6000x4000').split(',').map((s) => s.split('x').map(Number));
if (!dir) {
  console.error('usage: node latency.mjs WEB_DIR [--steps N] [--sizes WxH,...]');
  process.exit(2);
}

const { server, url } = await serve(dir);
const browser = await launch(findChromium());

// In the page, before its own modules: the arrival of each result from the engine.
function instrument() {
  window.bench = { arrived: [] };
  const Base = window.Worker;
  window.Worker = class extends Base {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', ({ data }) => data?.type === 'result' && window.bench.arrived.push(performance.now()));
    }
  };
}

// One picture of the size, drawn on a canvas and written as PNG by the browser, dropped on a box.
async function openPictures(width, height) {
  const make = async (layer) => {
    const c = new OffscreenCanvas(width, height), g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, width, height);
    grad.addColorStop(0, layer ? 'rgba(250,40,20,0.9)' : '#2050a0');
    grad.addColorStop(0.5, layer ? 'rgba(20,200,90,0.2)' : '#e0c060');
    grad.addColorStop(1, layer ? 'rgba(30,30,220,1)' : '#406020');
    g.fillStyle = grad;
    g.fillRect(0, 0, width, height);
    if (layer) {
      g.globalCompositeOperation = 'destination-out';
      for (let i = 0; i < 40; ++i) g.fillRect((i * width) / 40, 0, width / 120, height);
    }
    return new File([await c.convertToBlob({ type: 'image/png' })], layer ? 'layer.png' : 'canvas.png', { type: 'image/png' });
  };
  const drop = (slot, file) => {
    const dt = new DataTransfer();
    dt.items.add(file);
    document.getElementById(`drop-${slot}`).dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  };
  drop('lower', await make(false));
  drop('upper', await make(true));
}

// Each step: the slider moved by an input event, then the result's description changed (the
// page has drawn it), then the frame: a requestAnimationFrame and the task after it.
async function measure(n) {
  const slider = document.getElementById('opacity'), view = document.getElementById('view');
  const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor((a.length - 1) / 2)];
  const rows = [];
  for (let i = 0; i < n; ++i) {
    const value = String(i % 2 ? 60 + i : 40 - i);
    const shown = new Promise((resolve) => {
      const o = new MutationObserver(() => {
        if (view.getAttribute('aria-label').includes(`opacity ${value}%`)) {
          o.disconnect();
          resolve(performance.now());
        }
      });
      o.observe(view, { attributes: true, attributeFilter: ['aria-label'] });
    });
    const t0 = performance.now();
    slider.value = value;
    slider.dispatchEvent(new Event('input', { bubbles: true }));
    const sent = performance.now();
    const t1 = await shown;
    const frame = await new Promise((resolve) => requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => resolve(performance.now());
      c.port2.postMessage(0);
    }));
    const arrived = window.bench.arrived[window.bench.arrived.length - 1];
    const engine = Number(/: ([\d.]+) ms$/.exec(document.getElementById('timing').textContent)?.[1]);
    rows.push({ total: frame - t0, page: sent - t0, engine, handover: arrived - sent - engine, drawn: frame - arrived });
  }
  return Object.fromEntries(Object.keys(rows[0]).map((k) => [k, median(rows.map((r) => r[k]))]));
}

console.log(`One opacity step, input event to drawn frame, median of ${steps}; headless Chromium ${browser.version()}, ` +
  `${(await import('node:os')).availableParallelism?.() ?? '?'} cores available\n`);
console.log('| picture | view | input to frame | page until sent | engine | back to the page | drawn, the frame |');
console.log('|---|---|---|---|---|---|---|');
for (const [width, height] of sizes) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(instrument);
  await page.goto(url);
  await page.waitForSelector('body[data-ready=true]');
  await page.evaluate(`(${openPictures})(${width}, ${height})`);
  await page.waitForFunction((s) => (document.getElementById('view').getAttribute('aria-label') ?? '').endsWith(`${s}: layer.png over canvas.png`),
    `${width}x${height}`, { timeout: 300000 });
  const views = [['fitted', null]];
  if (await page.$('#zoom-1')) views.push(['1:1', '#zoom-1']);
  for (const [name, button] of views) {
    if (button) await page.click(button);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    await page.evaluate(measure, 3);
    const r = await page.evaluate(measure, steps);
    const ms = (v) => `${v.toFixed(1)} ms`;
    console.log(`| ${width}x${height} | ${name} | ${ms(r.total)} | ${ms(r.page)} | ${ms(r.engine)} | ${ms(r.handover)} | ${ms(r.drawn)} |`);
  }
  await page.close();
}
await browser.close();
server.kill();
