// PNG files to and from RGBA images, giving the same bytes as pallemo-host.
//
// decodePng reads every PNG kind into the samples libpng delivers to pallemo-host (palettes and
// tRNS expanded to alpha, low bit depths widened, 16-bit samples scaled as libpng's
// png_set_scale_16 does; no gamma or colour management), plus what kind of file it was.
// encodePng writes what pallemo-host's encoder writes for the same pixels, byte for byte: the
// same filter choice, the same bands of deflate streams with their dictionaries, the same chunks.
// Both go through zlib.wasm, Debian's zlib (the one pallemo-host links) built for wasm32, so the
// deflated bytes are pallemo-host's by construction. The bands are independent of each other:
// pngLayout, encodeBand and assemblePng let a host deflate them on several threads at once.
// zlib.wasm from this file's folder, fetched in browsers and read from disk in node.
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
    return (await WebAssembly.instantiate(bytes, imports)).instance;
  } catch (e) {
    const Kind = e instanceof WebAssembly.CompileError ? WebAssembly.CompileError : Error;
    throw new Kind(`${name} did not load here: ${e.message}`);
  }
}

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

// A file that is not a PNG, or a damaged one; `tooLarge` when it is too large to decode here.
export class PngError extends Error {}

const z = (await instantiateFile(new URL('zlib.wasm', import.meta.url))).exports;
const Z_OK = 0, Z_STREAM_END = 1, Z_NEED_DICT = 2, Z_MEM_ERROR = -4, Z_BUF_ERROR = -5;

// zlib.wasm's memory as bytes, the view made again whenever the memory has grown.
let m8 = new Uint8Array(z.memory.buffer);
const mem = () => (m8.buffer === z.memory.buffer ? m8 : (m8 = new Uint8Array(z.memory.buffer)));

// The struct a zlib.wasm call fills: status, input bytes used, output bytes given, message.
function outcome(at) {
  const v = new DataView(z.memory.buffer, at, 16), message = v.getUint32(12, true);
  let end = message;
  while (message && mem()[end]) ++end;
  return { status: v.getInt32(0, true), inUsed: v.getUint32(4, true), outUsed: v.getUint32(8, true),
           message: message ? String.fromCharCode(...mem().subarray(message, end)) : '' };
}

// `bytes` of zlib.wasm memory for the time of `use(address)`, freed after.
function withMemory(bytes, use) {
  const at = z.malloc(Math.max(1, bytes));
  if (!at) throw new PngError(`out of memory for ${bytes} bytes of zlib buffers`);
  try {
    return use(at);
  } finally {
    z.free(at);
  }
}

// The version of the zlib in zlib.wasm, as its zlib.h names it ("1.2.13").
export function zlibVersion() {
  const at = z.version();
  let end = at;
  while (mem()[end]) ++end;
  return String.fromCharCode(...mem().subarray(at, end));
}

// The CRC-32 of `bytes` continued from `crc`, by zlib, a piece at a time through its memory.
const PIECE_BYTES = 1 << 20;
export function crc32(bytes, crc = 0) {
  return withMemory(Math.min(bytes.length, PIECE_BYTES), (at) => {
    for (let i = 0; i < bytes.length; i += PIECE_BYTES) {
      const piece = bytes.subarray(i, i + PIECE_BYTES);
      mem().set(piece, at);
      crc = z.crc32(crc, at, piece.length);
    }
    return crc >>> 0;
  });
}

const u32 = (b, at) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
const u16 = (b, at) => (b[at] << 8) | b[at + 1];

// Samples a pixel stores, by colour type: grey, RGB, palette index, grey-alpha, RGBA.
const SAMPLES = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const DEPTHS = { 0: [1, 2, 4, 8, 16], 2: [8, 16], 3: [1, 2, 4, 8], 4: [8, 16], 6: [8, 16] };
// Adam7: first column, first row, column step, row step of each pass.
const ADAM7 = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];

// The chunks of a PNG file, CRCs checked: a damaged critical chunk is an error, a damaged
// ancillary one is dropped, as libpng does.
function readChunks(bytes) {
  if (bytes.length < 8 || SIGNATURE.some((v, i) => bytes[i] !== v)) throw new PngError('not a PNG file');
  const chunks = [];
  for (let at = 8; ; ) {
    if (at + 12 > bytes.length) throw new PngError('damaged or truncated PNG (it ends before its IEND chunk)');
    const length = u32(bytes, at), type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    // A chunk type is four ASCII letters: libpng refuses any other, whatever its CRC.
    if (!/^[A-Za-z]{4}$/.test(type)) throw new PngError(`damaged PNG (invalid chunk type ${JSON.stringify(type)})`);
    if (length > 0x7fffffff || at + 12 + length > bytes.length)
      throw new PngError(`damaged or truncated PNG (the ${type} chunk runs past the end)`);
    const data = bytes.subarray(at + 8, at + 8 + length);
    const critical = !(bytes[at + 4] & 0x20);
    if (crc32(bytes.subarray(at + 4, at + 8 + length)) !== u32(bytes, at + 8 + length)) {
      if (critical) throw new PngError(`damaged PNG (CRC error in its ${type} chunk)`);
    } else {
      chunks.push({ type, data });
    }
    if (type === 'IEND') return chunks;
    at += 12 + length;
  }
}

// Widest and tallest image libpng reads by default.
const MAX_SIDE = 1000000;

// The image's header, palette, transparency and compressed data, by libpng's rules for which
// chunks count: the image data is the first run of IDAT chunks (later ones are ignored); PLTE
// and tRNS only before it, PLTE once, tRNS of the right length and after PLTE for a palette;
// an unknown critical chunk is an error before the image data and ignored after it.
function parse(chunks) {
  if (chunks[0]?.type !== 'IHDR' || chunks[0].data.length !== 13) throw new PngError('damaged PNG (no IHDR chunk first)');
  const h = chunks[0].data;
  const png = { width: u32(h, 0), height: u32(h, 4), depth: h[8], type: h[9], interlaced: h[12] === 1 };
  if (!png.width || !png.height || png.width > MAX_SIDE || png.height > MAX_SIDE)
    throw new PngError(`damaged PNG (it claims ${png.width}x${png.height} pixels; from 1 to ${MAX_SIDE} a side are read)`);
  if (!DEPTHS[png.type]?.includes(png.depth) || h[10] !== 0 || h[11] !== 0 || h[12] > 1)
    throw new PngError(`damaged PNG (colour type ${png.type} at bit depth ${png.depth}, or methods it cannot be read with)`);
  const idat = [];
  let seenPalette = false, ended = false;
  for (const { type, data } of chunks.slice(1)) {
    if (type === 'IDAT') {
      if (!ended) idat.push(data);
      continue;
    }
    if (idat.length) ended = true;
    if (type === 'IHDR') throw new PngError('damaged PNG (a second IHDR chunk)');
    if (ended) continue;
    if (type === 'PLTE') {
      if (seenPalette) throw new PngError('damaged PNG (a second PLTE chunk)');
      seenPalette = true;
      // libpng keeps only the entries the bit depth can index, and checks tRNS against those.
      if (data.length % 3 || data.length > 768 || !data.length) {
        if (png.type === 3) throw new PngError('damaged PNG (invalid palette)');
      } else if (png.type === 3) png.palette = data.subarray(0, 3 * Math.min(data.length / 3, 1 << png.depth));
    } else if (type === 'tRNS') {
      if (!png.trns && (png.type === 3 ? png.palette && data.length && data.length <= png.palette.length / 3
          : data.length === (png.type === 0 ? 2 : png.type === 2 ? 6 : -1))) png.trns = data;
    } else if (type !== 'IEND' && !(type.charCodeAt(0) & 0x20)) {
      throw new PngError(`damaged PNG (unknown critical chunk ${type})`);
    }
  }
  if (png.type === 3 && !png.palette) throw new PngError('damaged PNG (a palette image without a palette)');
  if (!idat.length) throw new PngError('damaged PNG (no image data)');
  png.idat = idat;
  return png;
}

// One row of `rowBytes` unfiltered bytes into `out` from its filtered bytes at raw[at] (the
// filter type first), `prior` the row above unfiltered (zeros above a pass's first row).
function unfilterRow(raw, at, rowBytes, bpp, prior, out, row) {
  const filter = raw[at], x = at + 1;
  if (filter === 0) {
    out.set(raw.subarray(x, x + rowBytes));
  } else if (filter === 1) {
    for (let i = 0; i < bpp && i < rowBytes; ++i) out[i] = raw[x + i];
    for (let i = bpp; i < rowBytes; ++i) out[i] = raw[x + i] + out[i - bpp];
  } else if (filter === 2) {
    for (let i = 0; i < rowBytes; ++i) out[i] = raw[x + i] + prior[i];
  } else if (filter === 3) {
    for (let i = 0; i < bpp && i < rowBytes; ++i) out[i] = raw[x + i] + (prior[i] >> 1);
    for (let i = bpp; i < rowBytes; ++i) out[i] = raw[x + i] + ((out[i - bpp] + prior[i]) >> 1);
  } else if (filter === 4) {
    for (let i = 0; i < bpp && i < rowBytes; ++i) out[i] = raw[x + i] + prior[i];
    for (let i = bpp; i < rowBytes; ++i) {
      const a = out[i - bpp], b = prior[i], c = prior[i - bpp];
      const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
      out[i] = raw[x + i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    }
  } else {
    throw new PngError(`damaged PNG (filter type ${filter} in row ${row + 1})`);
  }
}

// A reader of the raw samples of one row of unfiltered bytes, at the file's bit depth.
function sampleReader(depth) {
  if (depth === 8) return (row, i) => row[i];
  if (depth === 16) return (row, i) => (row[2 * i] << 8) | row[2 * i + 1];
  const per = 8 / depth, mask = (1 << depth) - 1;
  return (row, i) => (row[(i / per) | 0] >> (8 - depth * (1 + (i % per)))) & mask;
}

// Writes the RGBA of one row's `w` pixels into `data`, at pixels start, start + step, ...,
// by libpng's expansion rules.
function rowExpander(png) {
  const { type, depth, palette, trns } = png;
  const get = sampleReader(depth), max = (1 << depth) - 1;
  if (type === 3) {
    const entries = palette.length / 3;
    return (row, w, data, start, step) => {
      for (let c = 0, o = start * 4; c < w; ++c, o += step * 4) {
        const i = get(row, c);
        // Indices past the palette read as black, as libpng's zero-filled palette gives.
        const e = i < entries ? i * 3 : -1;
        data[o] = e < 0 ? 0 : palette[e];
        data[o + 1] = e < 0 ? 0 : palette[e + 1];
        data[o + 2] = e < 0 ? 0 : palette[e + 2];
        data[o + 3] = trns && i < trns.length ? trns[i] : 255;
      }
    };
  }
  // 8-bit samples without a tRNS colour, the common case, byte by byte.
  if (depth === 8 && !trns) {
    const samples = SAMPLES[type];
    return (row, w, data, start, step) => {
      if (type === 6 && step === 1) return data.set(row.subarray(0, w * 4), start * 4);
      for (let c = 0, s = 0, o = start * 4; c < w; ++c, s += samples, o += step * 4) {
        const r = row[s];
        data[o] = r;
        data[o + 1] = type & 2 ? row[s + 1] : r;
        data[o + 2] = type & 2 ? row[s + 2] : r;
        data[o + 3] = type & 4 ? row[s + samples - 1] : 255;
      }
    };
  }
  // Samples to 8 bits: low depths widened, 16 bits scaled with rounding as png_set_scale_16.
  const eight = depth === 16 ? (v) => (v * 255 + 32895) >>> 16 : (v) => (v * 255) / max;
  // tRNS names one colour that is transparent, compared at the file's own depth.
  const key = trns && [u16(trns, 0) & max, type === 2 && u16(trns, 2) & max, type === 2 && u16(trns, 4) & max];
  const colour = type & 2, samples = SAMPLES[type], alphaAt = type & 4 ? samples - 1 : -1;
  return (row, w, data, start, step) => {
    for (let c = 0, s = 0, o = start * 4; c < w; ++c, s += samples, o += step * 4) {
      const r = get(row, s), g = colour ? get(row, s + 1) : r, b = colour ? get(row, s + 2) : r;
      data[o] = eight(r);
      data[o + 1] = eight(g);
      data[o + 2] = eight(b);
      data[o + 3] = alphaAt >= 0 ? eight(get(row, s + alphaAt))
        : key && r === key[0] && (!colour || (g === key[1] && b === key[2])) ? 0 : 255;
    }
  };
}

// Compressed bytes handed to zlib at a time, and the most inflated bytes held at once (at least
// two rows): a stream that holds far more than the rows need is read about one piece past them.
const PIECE = 64 * 1024;
const WINDOW_BYTES = 256 * 1024;

// The rows of the zlib stream in `compressed` fed to `row(raw, at)` one filtered row at a time,
// `rowBytes` giving each row's length, as libpng takes them: `expected` bytes in all, and once
// they are in, the rest is left unread (libpng only warns of image data past the rows, and of
// damage in it); what goes wrong before then is an error.
function inflateRows(compressed, expected, longest, rowBytes, row) {
  const damaged = (why) => new PngError(`damaged PNG (its image data: ${why})`);
  const short = () => new PngError('damaged or truncated PNG (not enough image data)');
  const room = Math.max(WINDOW_BYTES, 2 * (longest + 1));
  const stream = z.inflate_begin();
  if (!stream) throw new PngError('out of memory for zlib buffers');
  try {
    withMemory(PIECE + room, (input) => {
      const out = input + PIECE;
      let fed = 0, given = 0, held = 0, next = 0, inPiece = 0, used = 0;
      // Taken one byte past the rows, so that data past them is seen to be there.
      while (given <= expected) {
        if (used === inPiece) {
          if (fed === compressed.length) throw short();
          const piece = compressed.subarray(fed, fed + PIECE);
          mem().set(piece, input);
          fed += piece.length;
          inPiece = piece.length;
          used = 0;
        }
        const r = outcome(z.inflate_step(stream, input + used, inPiece - used, out + held,
                                         Math.min(room - held, expected + 1 - given)));
        used += r.inUsed;
        given += r.outUsed;
        held += r.outUsed;
        // Whole rows from the start of what is held; the part of a row left over moves up.
        const b = mem();
        let at = 0;
        for (let n = rowBytes(next); n >= 0 && at + n + 1 <= held; n = rowBytes(next)) {
          row(b, out + at);
          at += n + 1;
          ++next;
        }
        if (at) b.copyWithin(out, out + at, out + held);
        held -= at;
        if (r.status === Z_STREAM_END) break;
        if (r.status === Z_NEED_DICT) throw damaged('need dictionary');
        if (r.status === Z_MEM_ERROR) throw new PngError('out of memory inflating its image data');
        if (r.status !== Z_OK && r.status !== Z_BUF_ERROR) throw damaged(r.message || `zlib status ${r.status}`);
      }
      if (given < expected) throw short();
    });
  } finally {
    z.inflate_free(stream);
  }
}

// The most bytes of pixels one image may take here: what a typed array holds.
const MAX_IMAGE_BYTES = 2 ** 32 - 4;

// Decodes a PNG file into { width, height, data, colour, alpha }: data RGBA, colour and alpha
// what the file holds (grey files have red = green = blue; alpha is 255 without alpha or tRNS).
// Throws PngError for what is not a readable PNG, and before taking any pixel memory for an
// image of more than `maxPixels` pixels or more than this engine can hold (with `tooLarge`
// set). `progress(fraction)` is told how far the rows are, now and then.
export function decodePng(input, { maxPixels = Infinity, progress = null } = {}) {
  const png = parse(readChunks(input instanceof Uint8Array ? input : new Uint8Array(input)));
  const { width, height, depth, type } = png;
  const tooLarge = (why) => Object.assign(new PngError(`${width}x${height} pixels is too large${why}`), { tooLarge: true });
  if (width * height > maxPixels) throw tooLarge('');
  if (width * height * 4 > MAX_IMAGE_BYTES) throw tooLarge(' to decode here');
  const samples = SAMPLES[type], bpp = Math.max(1, (samples * depth) >> 3);
  const passes = (png.interlaced ? ADAM7 : [[0, 0, 1, 1]]).map(([x0, y0, dx, dy]) => {
    const w = Math.max(0, Math.ceil((width - x0) / dx)), h = Math.max(0, Math.ceil((height - y0) / dy));
    return { x0, y0, dx, dy, w, h: w ? h : 0, rowBytes: Math.ceil((w * samples * depth) / 8) };
  }).filter((p) => p.h);
  const expected = passes.reduce((n, s) => n + s.h * (s.rowBytes + 1), 0);
  const longest = Math.max(...passes.map((p) => p.rowBytes));
  let data;
  try {
    data = new Uint8ClampedArray(width * height * 4);
  } catch {
    throw tooLarge(' for the memory this engine gives');
  }
  const compressed = new Uint8Array(png.idat.reduce((n, d) => n + d.length, 0));
  png.idat.reduce((at, d) => (compressed.set(d, at), at + d.length), 0);

  // Rows counted through the passes: row `k` of the stream is row k - first of pass p.
  const firsts = [];
  passes.reduce((n, p) => (firsts.push(n), n + p.h), 0);
  const total = firsts.length ? firsts[firsts.length - 1] + passes[passes.length - 1].h : 0;
  const passOf = (k) => {
    let p = 0;
    while (p + 1 < passes.length && k >= firsts[p + 1]) ++p;
    return p;
  };
  const expand = rowExpander(png);
  let cur = new Uint8Array(longest), prior = new Uint8Array(longest), pass = -1, done = 0;
  const every = Math.max(1, Math.ceil(total / 64));
  inflateRows(compressed, expected, longest, (k) => (k < total ? passes[passOf(k)].rowBytes : -1), (raw, at) => {
    const p = passOf(done), s = passes[p], r = done - firsts[p];
    if (p !== pass) {
      pass = p;
      prior.fill(0);
    }
    unfilterRow(raw, at, s.rowBytes, bpp, prior, cur, r);
    expand(cur, s.w, data, (s.y0 + r * s.dy) * width + s.x0, s.dx);
    [cur, prior] = [prior, cur];
    if (++done % every === 0) progress?.(done / total);
  });
  return { width, height, data, colour: (type & 2) !== 0, alpha: (type & 4) !== 0 || !!png.trns };
}

// --- Encoding, as pallemo-host's encoder does it.

// Filtered bytes a band holds at least, and deflate's window: the dictionary a band starts from.
const BAND_BYTES = 128 * 1024;
const WINDOW = 32 * 1024;

// How an image of `width` x `height` is written with `colour` and `alpha`: the PNG's channels,
// a filtered row's bytes (behind its filter byte), the rows a band holds (the last may hold
// fewer), the bands, and the rows above a band whose filtered bytes give its dictionary.
export function pngLayout(width, height, { colour = true, alpha = true } = {}) {
  for (const [name, v] of [['width', width], ['height', height]])
    if (!Number.isInteger(v) || v < 1 || v > 0x7fffffff)
      throw new PngError(`a PNG's ${name} must be a whole number from 1 to ${0x7fffffff}, not ${v}`);
  const channels = (colour ? 3 : 1) + (alpha ? 1 : 0), rowBytes = width * channels + 1;
  const dictionaryRows = Math.ceil(WINDOW / rowBytes);
  const bandRows = Math.min(Math.max(Math.ceil(BAND_BYTES / rowBytes), dictionaryRows + 1), height);
  return { width, height, colour: !!colour, alpha: !!alpha, channels, rowBytes, bandRows,
           bands: Math.ceil(height / bandRows), dictionaryRows };
}

// The rows of RGBA pixels band `k` needs, [from, to): its own, those whose filtered bytes give
// its dictionary, and the one above those, which they are filtered against.
export function bandRows({ height, bandRows: rows, dictionaryRows }, k) {
  const first = k * rows;
  return { from: Math.max(0, first - dictionaryRows - 1), first, to: Math.min(height, first + rows) };
}

// Band `k` of an image laid out as `layout`, from `rgba`, which holds the RGBA rows
// bandRows(layout, k) names (from its `from` row on): its deflate stream, the Adler-32 and
// length of its filtered bytes, and the CRC-32 of its IDAT chunk so far (the type, the zlib
// header before the first band, the stream; assemblePng adds the checksum after the last).
export function encodeBand(layout, k, rgba) {
  const { from, first, to } = bandRows(layout, k), { rowBytes, bands } = layout;
  if (!(k >= 0 && k < bands) || rgba.length < (to - from) * layout.width * 4)
    throw new PngError(`band ${k} of ${bands} needs rows ${from} to ${to - 1}`);
  const dict = from < first ? (first - from - 1) * rowBytes : 0, length = (to - first) * rowBytes;
  const dictAt = Math.max(0, dict - WINDOW), dictBytes = dict - dictAt;
  if (z.deflate_begin() !== Z_OK) throw new PngError('zlib could not make a deflate stream');
  const room = z.deflate_bound(length), pixels = (to - from) * layout.width * 4;
  return withMemory(pixels + dict + length + room, (at) => {
    // The RGBA rows, then their filtered bytes: the dictionary's, the band's; then the stream.
    const filtered = at + pixels, out = filtered + dict + length;
    mem().set(rgba.subarray(0, pixels), at);
    const rowAt = (r) => at + (r - from) * layout.width * 4;
    const filter = (r0, r1, into) =>
      r0 < r1 && z.filter_rows(rowAt(r0), layout.width, r1 - r0, layout.colour, layout.alpha, r0 > from ? rowAt(r0 - 1) : 0, into);
    if (filter(from + 1, first, filtered) < 0 || filter(first, to, filtered + dict) < 0)
      throw new PngError('out of memory filtering rows');
    const last = k + 1 === bands;
    const r = outcome(z.deflate_band(filtered + dictAt, dictBytes, filtered + dict, length, last ? 1 : 0, out, room));
    if (r.status !== Z_OK) throw new PngError(`deflate failed: ${r.message || `zlib status ${r.status}`}`);
    const adler = z.adler32(1, filtered + dict, length) >>> 0;
    const type = new Uint8Array([0x49, 0x44, 0x41, 0x54]);
    const crc = z.crc32(crc32(k ? type : new Uint8Array([...type, ...ZLIB_HEADER])), out, r.outUsed) >>> 0;
    return { k, deflated: mem().slice(out, out + r.outUsed), adler, length, crc };
  });
}

// One zlib header (32 KiB window, the default level class) before the first band.
const ZLIB_HEADER = [0x78, 0x9c];

function chunk(type, crcAfter, ...pieces) {
  const size = pieces.reduce((s, p) => s + p.length, 0);
  const out = new Uint8Array(12 + size);
  const view = new DataView(out.buffer);
  view.setUint32(0, size);
  for (let i = 0; i < 4; ++i) out[4 + i] = type.charCodeAt(i);
  pieces.reduce((at, p) => (out.set(p, at), at + p.length), 8);
  view.setUint32(8 + size, crcAfter ?? crc32(out.subarray(4, 8 + size)));
  return out;
}

// The PNG file from every band encodeBand gave for `layout`, in any order.
export function assemblePng(layout, encoded) {
  const bands = [...encoded].sort((a, b) => a.k - b.k);
  if (bands.length !== layout.bands || bands.some((b, i) => b.k !== i))
    throw new PngError(`${bands.length} bands given where the picture has ${layout.bands}`);
  const ihdr = new Uint8Array(13);
  new DataView(ihdr.buffer).setUint32(0, layout.width);
  new DataView(ihdr.buffer).setUint32(4, layout.height);
  ihdr.set([8, [0, 4, 2, 6][layout.channels - 1], 0, 0, 0], 8);
  const out = [new Uint8Array(SIGNATURE), chunk('IHDR', null, ihdr)];
  let adler = 1;
  for (const b of bands) {
    adler = b.k ? z.adler32_combine(adler, b.adler, b.length) >>> 0 : b.adler;
    const last = b.k + 1 === bands.length, check = new Uint8Array(4);
    new DataView(check.buffer).setUint32(0, adler);
    const crc = last ? crc32(check, b.crc) : b.crc;
    out.push(chunk('IDAT', crc, ...(b.k ? [] : [ZLIB_HEADER]), b.deflated, ...(last ? [check] : [])));
  }
  out.push(chunk('IEND', null));
  const file = new Uint8Array(out.reduce((s, p) => s + p.length, 0));
  out.reduce((at, p) => (file.set(p, at), at + p.length), 0);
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
