// The page: two pictures composited live through pallemo.mjs, shown over a checkerboard, and
// the result downloaded as PNG. `?scalar` in the address runs pallemo-scalar.wasm.
import { load } from './pallemo.mjs';
import { decodePng, encodePng, PngError } from './png.mjs';

// The largest picture taken: what a 2D canvas in every current browser can show, with room
// for three RGBA copies (canvas, layer, result) in memory.
const MAX_PIXELS = 64 * 1024 * 1024;
const MAX_SIDE = 32767;
const LIMIT_TEXT = `${MAX_PIXELS / (1024 * 1024)} megapixels (8192x8192) and ${MAX_SIDE} pixels a side`;

const $ = (id) => document.getElementById(id);
const ui = {
  engine: $('engine'), func: $('func'), opacity: $('opacity'), opacityValue: $('opacity-value'),
  x: $('x'), y: $('y'), before: $('before'), download: $('download'), message: $('message'), notice: $('notice'),
  timing: $('timing'), view: $('view'), nameLower: $('name-lower'),
};
const pictures = { lower: null, upper: null };
let pallemo = null, result = null, showBefore = false, pending = false, composeFailed = false;

const operation = () => document.querySelector('input[name=op]:checked').value;
const place = () => ({ x: Math.trunc(Number(ui.x.value) || 0), y: Math.trunc(Number(ui.y.value) || 0) });

// What went wrong with the last picture opened or the last update; cleared by the next that works.
function say(text) {
  ui.message.textContent = text;
}

class PictureError extends Error {}

// Pixels of a picture the browser decodes itself (JPEG, WebP, …): through a canvas, which
// keeps opaque pixels exact; colour and alpha are read off the pixels.
async function decodeInBrowser(file) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(file, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
  } catch {
    throw new PictureError(file.type.startsWith('image/')
      ? `${file.name}: this browser cannot decode this picture (${file.type})`
      : `${file.name} is not a picture`);
  }
  const { width, height } = bitmap;
  checkSize(file, width, height);
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(bitmap, 0, 0);
  bitmap.close();
  const data = context.getImageData(0, 0, width, height).data;
  let colour = false, alpha = false;
  for (let i = 0; i < data.length && !(colour && alpha); i += 4) {
    colour ||= data[i] !== data[i + 1] || data[i] !== data[i + 2];
    alpha ||= data[i + 3] !== 255;
  }
  return { width, height, data, colour, alpha };
}

function checkSize(file, width, height) {
  if (width * height > MAX_PIXELS || width > MAX_SIDE || height > MAX_SIDE)
    throw new PictureError(`${file.name}: ${width}x${height} pixels is too large; this page takes pictures up to ${LIMIT_TEXT}`);
}

async function decode(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const png = bytes.length >= 8 && bytes[0] === 0x89 && String.fromCharCode(...bytes.subarray(1, 4)) === 'PNG';
  if (!png) return decodeInBrowser(file);
  try {
    const picture = decodePng(bytes, { maxPixels: MAX_PIXELS });
    checkSize(file, picture.width, picture.height);
    return picture;
  } catch (e) {
    if (!(e instanceof PngError)) throw e;
    throw new PictureError(`${file.name}: ${e.message}${e.tooLarge ? `; this page takes pictures up to ${LIMIT_TEXT}` : ''}`);
  }
}

function describe(p) {
  return `${p.name}: ${p.width}x${p.height}, ${p.colour ? 'colour' : 'grey'}${p.alpha ? ' with alpha' : ''}`;
}

// Files are read and decoded at their own pace: only the outcome of the last one chosen for a
// slot counts, so a slow earlier file never replaces it, nor its message the later one's.
const opened = { lower: 0, upper: 0 };

async function open(slot, file) {
  if (!file) return;
  const turn = ++opened[slot];
  try {
    const picture = await decode(file);
    if (turn !== opened[slot]) return;
    picture.name = file.name;
    pictures[slot] = picture;
    $(`info-${slot}`).textContent = describe(picture);
    say('');
    schedule();
  } catch (e) {
    if (turn !== opened[slot]) return;
    say(e instanceof PictureError ? e.message : `${file.name}: ${e.message}`);
  }
}

// One update per frame, however many inputs change within it.
function schedule() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(() => {
    pending = false;
    update();
  });
}

function update() {
  const { lower, upper } = pictures;
  const op = operation();
  ui.nameLower.textContent = op === 'blend' ? 'Canvas' : 'Lower layer';
  ui.opacityValue.textContent = `${ui.opacity.value}%`;
  if (!pallemo || !lower || !upper) return;
  const { x, y } = place();
  const t0 = performance.now();
  try {
    // The last result is written over where it has the new one's size: fresh memory for a new
    // image on every step of the slider costs about as much as the compositing itself.
    const into = result?.width === lower.width && result?.height === lower.height ? result : null;
    const options = { func: Number(ui.func.value), x, y, opacity: Number(ui.opacity.value), into };
    result = op === 'blend' ? pallemo.blend(lower, upper, options) : pallemo.merge(upper, lower, options);
  } catch (e) {
    result = null;
    composeFailed = true;
    say(e.message);
    ui.notice.textContent = '';
    show();
    return;
  }
  if (composeFailed) say('');
  composeFailed = false;
  const spent = performance.now() - t0;
  // For the download: the kind of file pallemo-host writes from the same two inputs.
  result.colour = lower.colour || upper.colour;
  result.alpha = op === 'merge' || lower.alpha;
  result.op = op;
  const outside = x >= lower.width || y >= lower.height || x + upper.width <= 0 || y + upper.height <= 0;
  ui.notice.textContent = outside ? `The layer lies entirely outside the ${op === 'blend' ? 'canvas' : 'lower layer'} ` +
    `at (${x}, ${y}): the result is that picture unchanged.` : '';
  ui.timing.textContent = `${op} ${ui.func.selectedOptions[0].dataset.key}, ${lower.width}x${lower.height}: ${spent.toFixed(1)} ms`;
  show();
}

function show() {
  const picture = showBefore ? pictures.lower : result;
  ui.download.disabled = !result;
  ui.before.disabled = !result;
  const { view } = ui;
  if (!picture) {
    // No result for what is asked (the message says why): the last one is not left showing.
    view.getContext('2d').clearRect(0, 0, view.width, view.height);
    view.setAttribute('aria-label', 'No result: see the message above');
    return;
  }
  if (view.width !== picture.width || view.height !== picture.height) {
    view.width = picture.width;
    view.height = picture.height;
  }
  view.getContext('2d').putImageData(new ImageData(picture.data, picture.width, picture.height), 0, 0);
  const { x, y } = place();
  view.setAttribute('aria-label', showBefore ? `Before: ${describe(pictures.lower)}`
    : `Result of ${result.op} with ${ui.func.selectedOptions[0].textContent}, layer at (${x}, ${y}), ` +
      `opacity ${ui.opacity.value}%, ${result.width}x${result.height}`);
}

function download() {
  if (!result) return;
  const file = encodePng(result, { colour: result.colour, alpha: result.alpha });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([file], { type: 'image/png' }));
  a.download = `pallemo-${result.op}-${ui.func.selectedOptions[0].dataset.key}.png`;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 0);
}

function moveLayer(dx, dy) {
  const { x, y } = place();
  ui.x.value = x + dx;
  ui.y.value = y + dy;
  schedule();
}

function wireDragging() {
  const { view } = ui;
  let from = null;
  view.addEventListener('pointerdown', (e) => {
    if (!result) return;
    view.setPointerCapture(e.pointerId);
    from = { cx: e.clientX, cy: e.clientY, ...place() };
  });
  view.addEventListener('pointermove', (e) => {
    if (!from) return;
    // Screen pixels to picture pixels: the canvas may be shown scaled.
    const rect = view.getBoundingClientRect();
    ui.x.value = from.x + Math.round(((e.clientX - from.cx) * view.width) / rect.width);
    ui.y.value = from.y + Math.round(((e.clientY - from.cy) * view.height) / rect.height);
    schedule();
  });
  const stop = () => (from = null);
  view.addEventListener('pointerup', stop);
  view.addEventListener('pointercancel', stop);
  view.addEventListener('keydown', (e) => {
    const step = e.shiftKey ? 10 : 1;
    const moves = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    if (!moves[e.key]) return;
    e.preventDefault();
    moveLayer(...moves[e.key]);
  });
}

function wireFiles() {
  for (const slot of ['lower', 'upper']) {
    const input = $(`file-${slot}`), zone = $(`drop-${slot}`);
    input.addEventListener('change', () => open(slot, input.files[0]));
    zone.addEventListener('dragover', (e) => {
      e.preventDefault();
      zone.classList.add('over');
    });
    zone.addEventListener('dragleave', () => zone.classList.remove('over'));
    zone.addEventListener('drop', (e) => {
      e.preventDefault();
      zone.classList.remove('over');
      open(slot, e.dataTransfer.files[0]);
    });
  }
}

async function start() {
  $('limit').textContent = LIMIT_TEXT;
  wireFiles();
  wireDragging();
  for (const el of [ui.func, ui.opacity, ui.x, ui.y]) el.addEventListener('input', schedule);
  for (const el of document.querySelectorAll('input[name=op]')) el.addEventListener('change', schedule);
  ui.before.addEventListener('click', () => {
    showBefore = !showBefore;
    ui.before.setAttribute('aria-pressed', String(showBefore));
    ui.before.textContent = showBefore ? 'Show after' : 'Show before';
    show();
  });
  ui.download.addEventListener('click', download);
  try {
    pallemo = await load({ scalar: new URLSearchParams(location.search).has('scalar') });
  } catch (e) {
    ui.engine.textContent = `The module did not load: ${e.message}`;
    return;
  }
  const file = new URL(pallemo.url).pathname.split('/').pop();
  ui.engine.textContent = `Running ${file} (${pallemo.simd ? 'SIMD128' : 'scalar'}).`;
  for (const f of pallemo.functions) {
    const option = new Option(`${f.name} (${f.key})`, String(f.index));
    option.dataset.key = f.key;
    ui.func.add(option);
  }
  ui.func.disabled = false;
  document.body.dataset.ready = 'true';
  schedule();
}

start();
