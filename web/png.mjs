// PNG files to and from RGBA images, with pallemo-host's own PNG code.
//
// png.wasm is pallemo-host's reading and writing built for wasm32: Debian's libpng and zlib, of
// the versions pallemo-host links, driven as pallemo-host's reader drives libpng, and
// pallemo-host's encoder. decodePng delivers the samples libpng delivers to pallemo-host
// (palettes and tRNS expanded to alpha, low bit depths widened, 16-bit samples scaled by
// png_set_scale_16; no gamma or colour management), plus what kind of file it was; encodePng
// writes the file pallemo-host writes for the same pixels, byte for byte, by the same code. This
// file is the glue: it lays bytes out in the module's memory and says in the page's words what
// libpng found wrong. The bands of a file are independent of each other: pngLayout, encodeBand
// and assemblePng let a host deflate them on several threads at once.
// png.wasm from this file's folder, fetched in browsers and read from disk in node.
async function instantiateFile(url, imports = {}) {
  const name = url.pathname.split('/').pop();
  let bytes;
  try {
    if (url.protocol === 'file:') {
      const { readFile } = await import('node:fs/promises');
      bytes = await readFile(url);
    } else {
      const response = await fetch(url);
      if (!response.ok) throw new Error(`${response.status} ${response.statusText}`.trim());
      bytes = await response.arrayBuffer();
    }
  } catch (e) {
    throw new Error(`${name} could not be fetched from ${url.href}: ${e.message}`);
  }
  try {
    return await WebAssembly.instantiate(bytes, imports);
  } catch (e) {
    const Kind = e instanceof WebAssembly.CompileError ? WebAssembly.CompileError : Error;
    throw new Kind(`${name} did not load here: ${e.message}`);
  }
}

// A file that is not a PNG, or a damaged one; `tooLarge` when it is too large to decode here.
export class PngError extends Error {}

const { module } = await instantiateFile(new URL('png.wasm', import.meta.url));

// The module as it stands. A libpng error ends its call in a trap, after a note of what went
// wrong: the module is then started afresh for the next call, as the memory it leaves is not to
// be used again.
let wasm = null;
function run(use) {
  const x = wasm ??= new WebAssembly.Instance(module, {}).exports;
  try {
    return use(x);
  } catch (e) {
    if (!(e instanceof WebAssembly.RuntimeError)) throw e;
    wasm = null;
    throw failure(x);
  }
}

const bytesOf = (x) => new Uint8Array(x.memory.buffer);
// The 32-bit fields of a struct the module returns, in order.
const fields = (x, at, n, signed = []) => {
  const v = new DataView(x.memory.buffer, at, 4 * n);
  return Array.from({ length: n }, (_, i) => (signed.includes(i) ? v.getInt32(4 * i, true) : v.getUint32(4 * i, true)));
};
const text = (x, at) => {
  if (!at) return '';
  const b = bytesOf(x);
  let end = at;
  while (b[end]) ++end;
  return String.fromCharCode(...b.subarray(at, end));
};
const chunkName = (v) => String.fromCharCode(v >>> 24, (v >>> 16) & 255, (v >>> 8) & 255, v & 255);

// The versions of the zlib and libpng in png.wasm, as their headers name them ("1.2.13", "1.6.39").
export function zlibVersion() {
  return run((x) => text(x, x.zlib_version()));
}
export function libpngVersion() {
  return run((x) => text(x, x.libpng_version()));
}

// Widest and tallest image PNG allows, which pallemo-host's reader and png.wasm take.
const MAX_SIDE = 2147483647;
// libpng's input state while a chunk's header is read.
const PNG_IO_CHUNK_HDR = 0x20;

// libpng's errors in the page's words: its message (and, for a header it refuses, its last
// warning, which says why), matched in turn; any other stays libpng's own.
const DAMAGE = [
  [/^(\w{4}): CRC error$/, (n, m) => `damaged PNG (CRC error in its ${m[1]} chunk)`],
  [/invalid chunk type$/, (n) => `damaged PNG (invalid chunk type ${JSON.stringify(n.chunk)})`],
  [/^Invalid IHDR data$/, (n) => (/width|height/i.test(n.warning)
    ? `damaged PNG (it claims ${n.width}x${n.height} pixels; from 1 to ${MAX_SIDE} a side are read)`
    : `damaged PNG (colour type ${n.type} at bit depth ${n.depth}, or methods it cannot be read with)`)],
  [/^IHDR: (out of place|duplicate)$/, () => 'damaged PNG (a second IHDR chunk)'],
  [/^Missing IHDR before /, () => 'damaged PNG (no IHDR chunk first)'],
  [/^IHDR: invalid$/, () => 'damaged PNG (no IHDR chunk first)'],
  [/^PLTE: duplicate$/, () => 'damaged PNG (a second PLTE chunk)'],
  [/^PLTE: invalid$/, () => 'damaged PNG (invalid palette)'],
  [/^(\w{4}): unhandled critical chunk$/, (n, m) => `damaged PNG (unknown critical chunk ${m[1]})`],
  [/Missing PLTE before IDAT$/, () => 'damaged PNG (a palette image without a palette)'],
  [/^bad adaptive filter value$/, (n) => `damaged PNG (filter type ${n.filter} in row ${n.row + 1})`],
  [/^Not enough image data$/, () => 'damaged or truncated PNG (not enough image data)'],
  [/^IDAT: (.*)$/, (n, m) => `damaged PNG (its image data: ${m[1]})`],
  [/memory/i, () => 'out of memory reading the PNG'],
];

// The PngError for the note the module left before its trap: a libpng error, the file ending
// before libpng was done, or (no note) memory running out.
function failure(x) {
  const [message, warning, chunk, ioState, row, pass, width, height, depth, type, filter, ranOut] =
    fields(x, x.failure(), 12, [5, 10]);
  const n = { message: text(x, message), warning: text(x, warning), chunk: chunkName(chunk), ioState, row, pass,
              width, height, depth, type, filter };
  if (ranOut)
    return new PngError(ioState & PNG_IO_CHUNK_HDR ? 'damaged or truncated PNG (it ends before its IEND chunk)'
      : `damaged or truncated PNG (the ${n.chunk} chunk runs past the end)`);
  if (!n.message) return new PngError('out of memory for the PNG code');
  for (const [pattern, say] of DAMAGE) {
    const m = pattern.exec(n.message);
    if (m) return new PngError(say(n, m));
  }
  return new PngError(`damaged PNG (${n.message})`);
}

// The most bytes of pixels one image may take here: what a typed array holds.
const MAX_IMAGE_BYTES = 2 ** 32 - 4;
// The rows handed over at a time, about this many bytes of them.
const ROWS_BYTES = 1 << 20;

// Decodes a PNG file into { width, height, data, colour, alpha }: data RGBA, colour and alpha
// what the file holds (grey files have red = green = blue; alpha is 255 without alpha or tRNS).
// Throws PngError for what is not a readable PNG, and before taking any pixel memory for an
// image of more than `maxPixels` pixels or more than this engine can hold (with `tooLarge`
// set). `progress(fraction)` is told how far the rows are, now and then.
export function decodePng(input, { maxPixels = Infinity, progress = null } = {}) {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  return run((x) => {
    try {
      const at = x.read_input(bytes.length);
      bytesOf(x).set(bytes, at);
      const h = x.read_header();
      if (!h) throw new PngError('not a PNG file');
      const [width, height, , , interlaced, colour, alpha] = fields(x, h, 7);
      const tooLarge = (why) => Object.assign(new PngError(`${width}x${height} pixels is too large${why}`), { tooLarge: true });
      if (width * height > maxPixels) throw tooLarge('');
      if (width * height * 4 > MAX_IMAGE_BYTES) throw tooLarge(' to decode here');
      let data;
      try {
        data = new Uint8ClampedArray(width * height * 4);
      } catch {
        throw tooLarge(' for the memory this engine gives');
      }
      if (x.read_start() !== 0) throw new PngError('damaged PNG (its rows do not come as RGBA)');
      const row = width * 4, batch = interlaced ? height : Math.max(1, Math.floor(ROWS_BYTES / row));
      for (let y = 0; y < height; y += batch) {
        const n = Math.min(batch, height - y), rows = x.read_rows(n);
        if (!rows) throw tooLarge(' to hold whole, as an interlaced picture is read');
        data.set(bytesOf(x).subarray(rows, rows + n * row), y * row);
        progress?.((y + n) / height);
      }
      x.read_end();
      return { width, height, data, colour: colour !== 0, alpha: alpha !== 0 };
    } catch (e) {
      // The reading's memory given back, unless the module is to be started afresh anyway.
      if (!(e instanceof WebAssembly.RuntimeError)) x.read_end();
      throw e;
    }
  });
}

// --- Encoding, by pallemo-host's encoder.

// How an image of `width` x `height` is written with `colour` and `alpha`: the PNG's channels,
// a filtered row's bytes (behind its filter byte), the rows a band holds (the last may hold
// fewer), the bands, and the rows above a band whose filtered bytes give its dictionary, as
// pallemo-host's encoder cuts it.
export function pngLayout(width, height, { colour = true, alpha = true } = {}) {
  for (const [name, v] of [['width', width], ['height', height]])
    if (!Number.isInteger(v) || v < 1 || v > 0x7fffffff)
      throw new PngError(`a PNG's ${name} must be a whole number from 1 to ${0x7fffffff}, not ${v}`);
  const channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
  const [bandRows, bands, dictionaryRows] = run((x) => fields(x, begin(x, width, height, channels), 3));
  return { width, height, colour: !!colour, alpha: !!alpha, channels, rowBytes: width * channels + 1, bandRows, bands,
           dictionaryRows };
}

// The rows of RGBA pixels band `k` needs, [from, to): its own, those whose filtered bytes give
// its dictionary, and the one above those, which they are filtered against.
export function bandRows({ height, bandRows: rows, dictionaryRows }, k) {
  const first = k * rows;
  return { from: Math.max(0, first - dictionaryRows - 1), first, to: Math.min(height, first + rows) };
}

// The module's encoder, made for one image at a time: made again where it was made for another
// image (or the module was started afresh).
let writer = null;
function begin(x, width, height, channels) {
  const layout = x.write_begin(width, height, channels);
  if (!layout) throw new PngError(`${width}x${height} pixels is too large to encode here`);
  writer = { x, key: `${width}x${height}x${channels}` };
  return layout;
}
function encoderFor(x, { width, height, channels }) {
  if (writer?.x !== x || writer.key !== `${width}x${height}x${channels}`) begin(x, width, height, channels);
}

// Band `k` of an image laid out as `layout`, from `rgba`, which holds the RGBA rows
// bandRows(layout, k) names (from its `from` row on): its deflated bytes, and the Adler-32 and
// length of its filtered bytes, for assemblePng.
export function encodeBand(layout, k, rgba) {
  const { from, to } = bandRows(layout, k), { bands } = layout;
  if (!(k >= 0 && k < bands) || rgba.length < (to - from) * layout.width * 4)
    throw new PngError(`band ${k} of ${bands} needs rows ${from} to ${to - 1}`);
  return run((x) => {
    encoderFor(x, layout);
    const at = x.write_rows(k, from, to), pixels = (to - from) * layout.width * 4;
    bytesOf(x).set(rgba.subarray(0, pixels), at);
    const band = x.write_band(k, from, to);
    if (!band) throw new PngError('deflate failed');
    const [deflated, size, adler, length] = fields(x, band, 4);
    return { k, deflated: bytesOf(x).slice(deflated, deflated + size), adler, length };
  });
}

// The PNG file from every band encodeBand gave for `layout`, in any order.
export function assemblePng(layout, encoded) {
  const bands = [...encoded].sort((a, b) => a.k - b.k);
  if (bands.length !== layout.bands || bands.some((b, i) => b.k !== i))
    throw new PngError(`${bands.length} bands given where the picture has ${layout.bands}`);
  const pieces = run((x) => {
    encoderFor(x, layout);
    const take = (output) => {
      if (!output) throw new PngError('the PNG file could not be put together');
      const [at, size] = fields(x, output, 2);
      return bytesOf(x).slice(at, at + size);
    };
    const out = [take(x.write_header())];
    for (const b of bands) {
      const at = x.write_deflated(b.deflated.length);  // which may grow the memory: its view after
      bytesOf(x).set(b.deflated, at);
      out.push(take(x.write_chunk(b.k, b.adler, b.length)));
    }
    out.push(take(x.write_trailer()));
    return out;
  });
  const file = new Uint8Array(pieces.reduce((s, p) => s + p.length, 0));
  pieces.reduce((at, p) => (file.set(p, at), at + p.length), 0);
  return file;
}

// The checks encodePng makes of an image; its width, height and data, each read once.
export function checkedImage(image) {
  if (typeof image !== 'object' || image === null) throw new PngError('encodePng: not an image');
  const { width, height, data } = image;
  const layoutError = (() => { try { pngLayout(width, height); return null; } catch (e) { return e; } })();
  if (layoutError) throw new PngError(`encodePng: ${layoutError.message.replace("a PNG's ", 'the ')}`);
  if (!(data instanceof Uint8ClampedArray || data instanceof Uint8Array))
    throw new PngError('encodePng: data must be a Uint8ClampedArray or Uint8Array');
  if (data.length !== width * height * 4)
    throw new PngError(`encodePng: data holds ${data.length} bytes, but ${width}x${height} RGBA takes ${width * height * 4}`);
  return { width, height, data };
}

// Encodes { width, height, data } (RGBA) as an 8-bit PNG of grey or RGB, with or without
// alpha: grey takes the red samples. On this thread, one band after another.
export function encodePng(image, { colour = true, alpha = true } = {}) {
  const { width, height, data } = checkedImage(image);
  const layout = pngLayout(width, height, { colour, alpha });
  const bands = [];
  for (let k = 0; k < layout.bands; ++k) {
    const { from, to } = bandRows(layout, k);
    bands.push(encodeBand(layout, k, data.subarray(from * width * 4, to * width * 4)));
  }
  return assemblePng(layout, bands);
}
