// The page's engine, a worker: it holds the pictures and the result, composites them through
// pallemo.mjs, hands the page what to show as ImageBitmaps, decodes each file in a worker of its
// own (decoder.mjs) and writes the PNG with its bands deflated in parallel (encoder.mjs), or a
// JPEG or WebP with the browser's own encoder, so that the page's own thread never waits on
// pixels. Messages in and out are described by `handle` and the page's app.mjs. Only the outcome
// of the last file opened for a slot counts.
//
// What it hands over is what the page shows, not the whole picture: the part in view (all of it
// when fitted, a window of it at 1:1), at the size it is shown in device pixels where that is
// smaller than the part. A picture of 24 megapixels is thus a bitmap of a megapixel or two, made
// in a few milliseconds and drawn in less, where the whole of it took over 100 ms to hand over and
// as long again to draw. The picture before (the canvas) is made for the same view, only when the
// view or the canvas changes.

// The largest picture taken: what a 2D canvas in every current browser can show, with room
// for three RGBA copies (canvas, layer, result) in memory.
const LIMITS = { maxPixels: 64 * 1024 * 1024, maxSide: 32767, limitText: '64 megapixels (8192x8192) and 32767 pixels a side' };
// Pictures from this size on are composited with word of it on the page.
const LARGE = 4 * 1024 * 1024;

const pictures = { lower: null, upper: null };
let pallemo, png, result = null, resultKind = null;
// What the result was composited from (the settings and which pictures), and what the last
// picture before was made of (the canvas and the view).
let composedFrom = null, beforeFrom = null, generation = 0;

const post = (message, transfer = []) => postMessage(message, transfer);
const imageData = ({ width, height, data }) =>
  new ImageData(data instanceof Uint8ClampedArray ? data : new Uint8ClampedArray(data.buffer, data.byteOffset, data.length), width, height);

// The part of `image` a view asks for, { sx, sy, sw, sh } within the picture, as a bitmap of
// { dw, dh } pixels where that is smaller (resampled at `quality`, 'low' or 'medium'), of the
// part's own size otherwise (the page enlarges it with crisp pixels).
function bitmapOf(image, view) {
  const sw = Math.max(1, Math.min(image.width, view?.sw ?? image.width)), sh = Math.max(1, Math.min(image.height, view?.sh ?? image.height));
  const sx = Math.max(0, Math.min(image.width - sw, view?.sx ?? 0)), sy = Math.max(0, Math.min(image.height - sh, view?.sy ?? 0));
  const dw = Math.max(1, Math.round(view?.dw ?? sw)), dh = Math.max(1, Math.round(view?.dh ?? sh));
  if (dw >= sw && dh >= sh) return createImageBitmap(imageData(image), sx, sy, sw, sh);
  return createImageBitmap(imageData(image), sx, sy, sw, sh,
    { resizeWidth: Math.min(dw, sw), resizeHeight: Math.min(dh, sh), resizeQuality: view.quality === 'medium' ? 'medium' : 'low' });
}

async function start() {
  try {
    const { load } = await import('./pallemo.mjs');
    pallemo = await load({ scalar: new URL(location.href).searchParams.has('scalar') });
    png = await import('./png.mjs');
  } catch (e) {
    post({ type: 'failed', message: e.message });
    return false;
  }
  post({ type: 'ready', functions: pallemo.functions, file: new URL(pallemo.url).pathname.split('/').pop(),
          simd: pallemo.simd, fallback: pallemo.fallback ?? null, limits: LIMITS });
  return true;
}

// The newest decoder of each slot, and the turn of the file it reads.
const decoders = { lower: null, upper: null };

function open({ slot, turn, file }) {
  decoders[slot]?.worker.terminate();
  const worker = new Worker(new URL('decoder.mjs', import.meta.url), { type: 'module' });
  decoders[slot] = { worker, turn };
  const done = () => {
    worker.terminate();
    if (decoders[slot]?.worker === worker) decoders[slot] = null;
  };
  worker.onmessage = ({ data }) => {
    if (data.progress !== undefined) return post({ type: 'progress', task: 'reading', slot, turn, name: file.name, fraction: data.progress });
    done();
    queue(async () => {
      if (data.error) return post({ type: 'refused', slot, turn, message: data.error });
      const picture = { ...data.picture, name: file.name };
      pictures[slot] = picture;
      ++generation;
      const info = { name: file.name, width: picture.width, height: picture.height, showsColour: picture.showsColour,
                     translucent: picture.translucent, clear: picture.clear, colourNote: picture.colourNote ?? null };
      post({ type: 'opened', slot, turn, info });
    });
  };
  worker.onerror = (e) => {
    e.preventDefault();
    done();
    post({ type: 'refused', slot, turn, message: `${file.name}: the decoder failed (${e.message || 'it did not start'})` });
  };
  worker.postMessage({ ...file, ...LIMITS }, [file.bytes]);
}

// The result for the settings, composited again only where they or the pictures changed since
// (a view that moved or zoomed needs only new bitmaps), and what to show of it for `view`.
async function compose({ id, op, func, x, y, opacity, view }) {
  const { lower, upper } = pictures;
  if (!lower || !upper) return post({ type: 'result', id, error: null });
  const from = JSON.stringify([op, func, x, y, opacity, generation]);
  const composed = !result || composedFrom !== from;
  const large = lower.width * lower.height >= LARGE;
  const t0 = performance.now();
  if (composed) {
    if (large) post({ type: 'progress', task: 'composing', fraction: null });
    try {
      composedFrom = null;
    // The last result is written over where it has the new one's size: fresh memory for a new
    // image on every step of the slider costs about as much as the compositing itself.
    // Not one a download is still writing, though.
      const into = result !== lent && result?.width === lower.width && result?.height === lower.height ? result : null;
      const options = { func, x, y, opacity, into };
      result = op === 'blend' ? pallemo.blend(lower, upper, options) : pallemo.merge(upper, lower, options);
    } catch (e) {
      result = null;
      return post({ type: 'result', id, error: e.message });
    }
    composedFrom = from;
    // For the download: the kind of file pallemo-host writes from the same two inputs.
    resultKind = { colour: lower.colour || upper.colour, alpha: op === 'merge' || lower.alpha };
  }
  const spent = performance.now() - t0;
  const outside = x >= lower.width || y >= lower.height || x + upper.width <= 0 || y + upper.height <= 0;
  const shownFrom = JSON.stringify([view, generation]);
  const [bitmap, before] = await Promise.all([bitmapOf(result, view), beforeFrom === shownFrom ? null : bitmapOf(lower, view)]);
  beforeFrom = shownFrom;
  post({ type: 'result', id, bitmap, before, view, width: result.width, height: result.height, spent, composed, outside, large },
    before ? [bitmap, before] : [bitmap]);
}

// Workers that deflate bands, one a core (at most 8), made on the first download and kept.
let encoders = null;

function encodeInParallel(layout, data, progress) {
  encoders ??= Array.from({ length: Math.min(8, Math.max(1, navigator.hardwareConcurrency || 2)) },
    () => new Worker(new URL('encoder.mjs', import.meta.url), { type: 'module' }));
  // Runs of bands, a few a worker, handed out as workers come free.
  const per = Math.max(1, Math.ceil(layout.bands / (encoders.length * 3)));
  const runs = [];
  for (let k = 0; k < layout.bands; k += per) runs.push([k, Math.min(layout.bands, k + per)]);
  const bands = [], row = layout.width * 4;
  return new Promise((resolve, reject) => {
    let next = 0;
    const give = (worker) => {
      if (next === runs.length) return;
      const [k0, k1] = runs[next++];
      const rgba = data.slice(png.bandRows(layout, k0).from * row, png.bandRows(layout, k1 - 1).to * row);
      worker.pending = k1 - k0;
      worker.postMessage({ layout, k0, k1, rgba }, [rgba.buffer]);
    };
    for (const worker of encoders) {
      worker.onmessage = ({ data: m }) => {
        if (m.error) return reject(new Error(m.error));
        bands.push(m.band);
        progress(bands.length / layout.bands);
        if (--worker.pending === 0) give(worker);
        if (bands.length === layout.bands) resolve(bands);
      };
      worker.onerror = (e) => {
        e.preventDefault();
        reject(new Error(`an encoder did not start (${e.message || 'encoder.mjs'})`));
      };
      give(worker);
    }
  });
}

// The file of the result as it is when the download (or copy) is asked for, written while the
// engine goes on compositing: the result is lent to the writing (the next update composites into
// new memory meanwhile), and the writing runs beside the queue, one file after another. PNG as
// pallemo-host writes it; JPEG (flattened onto white, as it has no alpha) and WebP by the
// browser's own encoders, lossy.
let writing = Promise.resolve(), lent = null;
const TYPES = { png: 'image/png', jpeg: 'image/jpeg', webp: 'image/webp' };

function encode({ id, format = 'png' }) {
  if (!result) return post({ type: 'encoded', id, error: 'nothing to write yet' });
  const image = result, kind = resultKind;
  lent = image;
  writing = writing.then(() => (format === 'png' ? write(id, image, kind) : writeLossy(id, image, format)))
    .finally(() => lent === image && (lent = null));
}

async function write(id, image, kind) {
  try {
    const layout = png.pngLayout(image.width, image.height, kind);
    post({ type: 'progress', task: 'writing', fraction: 0 });
    const bands = await encodeInParallel(layout, image.data, (fraction) => post({ type: 'progress', task: 'writing', fraction }));
    const file = png.assemblePng(layout, bands);
    post({ type: 'encoded', id, blob: new Blob([file], { type: 'image/png' }) });
  } catch (e) {
    encoders?.forEach((w) => w.terminate());
    encoders = null;
    post({ type: 'encoded', id, error: e.message });
  }
}

async function writeLossy(id, image, format) {
  try {
    post({ type: 'progress', task: 'writing', fraction: null });
    const canvas = new OffscreenCanvas(image.width, image.height), context = canvas.getContext('2d');
    const bitmap = await createImageBitmap(imageData(image));
    if (format === 'jpeg') {
      context.fillStyle = '#fff';
      context.fillRect(0, 0, image.width, image.height);
    }
    context.drawImage(bitmap, 0, 0);
    bitmap.close();
    const blob = await canvas.convertToBlob({ type: TYPES[format], quality: 0.92 });
    if (blob.type !== TYPES[format]) throw new Error(`this browser does not write ${format === 'jpeg' ? 'JPEG' : 'WebP'}`);
    post({ type: 'encoded', id, blob });
  } catch (e) {
    post({ type: 'encoded', id, error: e.message });
  }
}

// Messages are handled one after another, each to its end, a file's decoding and a PNG's
// writing apart.
let chain = start();
const queue = (task) => (chain = chain.then((ok) => (ok === false ? false : Promise.resolve().then(task).then(
  () => true, (e) => (post({ type: 'error', message: e.message }), true)))));

function handle(message) {
  if (message.type === 'open') return open(message);
  queue(() => (message.type === 'update' ? compose(message) : encode(message)));
}
onmessage = ({ data }) => handle(data);
