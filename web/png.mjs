// PNG files to and from RGBA images, giving the same bytes as pallemo-host.
//
// decodePng reads every PNG kind into the samples libpng delivers to pallemo-host (palettes and
// tRNS expanded to alpha, low bit depths widened, 16-bit samples scaled as libpng's
// png_set_scale_16 does; no gamma or colour management), plus what kind of file it was.
// encodePng writes what pallemo-host's encoder writes for the same pixels, byte for byte: the
// same filter choice, the same bands of deflate streams with their dictionaries, the same chunks.
import { Deflate, Inflate } from './vendor/pako.esm.mjs';

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

// A file that is not a PNG, or a damaged one; `truncated` when it ends too early.
export class PngError extends Error {}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes, crc = 0) {
  let c = ~crc;
  for (let i = 0; i < bytes.length; ++i) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

function adler32(bytes, adler = 1) {
  let a = adler & 0xffff, b = adler >>> 16;
  for (let i = 0; i < bytes.length; ) {
    // 5552 bytes keep both sums below 2^32 before the modulo.
    const end = Math.min(bytes.length, i + 5552);
    for (; i < end; ++i) b += a += bytes[i];
    a %= 65521;
    b %= 65521;
  }
  return ((b << 16) | a) >>> 0;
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

// Rows of unfiltered bytes from `rows` filtered rows at raw[at], `bpp` bytes a pixel.
function unfilter(raw, at, rows, rowBytes, bpp) {
  const out = new Uint8Array(rows * rowBytes);
  for (let r = 0; r < rows; ++r, at += rowBytes + 1) {
    const filter = raw[at], o = r * rowBytes, p = o - rowBytes, x = at + 1;
    if (filter > 4) throw new PngError(`damaged PNG (filter type ${filter} in row ${r + 1})`);
    for (let i = 0; i < rowBytes; ++i) {
      const a = i >= bpp ? out[o + i - bpp] : 0, b = r ? out[p + i] : 0;
      let v = raw[x + i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const c = r && i >= bpp ? out[p + i - bpp] : 0;
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[o + i] = v;
    }
  }
  return out;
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

// Compressed bytes inflated at a time: deflate gives at most 1032 bytes a byte, so a stream
// that holds far more than the rows need is read at most about 1 MiB past them.
const PIECE = 1024;

function zlibHeaderError(b0, b1) {
  if (((b0 << 8) | b1) % 31) return 'incorrect header check';
  if ((b0 & 0x0f) !== 8) return 'unknown compression method';
  if ((b0 >> 4) > 7) return 'invalid window size';
  return b1 & 0x20 ? 'need dictionary' : null;
}

// The first `expected` bytes the zlib stream in `compressed` holds, as libpng takes them: once
// they are in, the rest is left unread (libpng only warns of image data past the rows, and of
// damage in it); what goes wrong before then is an error. The header and checksum are checked
// here, around a raw inflate, so that bytes after the stream's end are ignored as libpng does.
// Hazard: this reads pako's stream state (strm: total_in, total_out, output), as its push hands
// over an output buffer only once it is full or the stream has ended.
function inflateRows(compressed, expected) {
  const damaged = (why) => new PngError(`damaged PNG (its image data: ${why})`);
  const headerError = compressed.length < 2 ? null : zlibHeaderError(compressed[0], compressed[1]);
  if (headerError) throw damaged(headerError);
  // The first output buffer holds all the rows; at least 64 KiB, so a bomb comes in few of them.
  const z = new Inflate({ raw: true, chunkSize: Math.max(expected, 65536) });
  let first = null;
  z.onData = (chunk) => (first ??= chunk);
  const { strm } = z;
  for (let at = 2; at < compressed.length && strm.total_out <= expected && !z.ended; at += PIECE) {
    z.push(compressed.subarray(at, at + PIECE), false);
    if (z.err && strm.total_out <= expected) throw damaged(z.msg);
  }
  const raw = first ?? strm.output, got = strm.total_out;
  if (got > expected) return raw;
  const check = 2 + (z.ended ? strm.total_in : compressed.length);
  if (check + 4 > compressed.length) throw new PngError('damaged or truncated PNG (not enough image data)');
  if (u32(compressed, check) !== adler32(raw.subarray(0, got))) throw damaged('incorrect data check');
  if (got < expected) throw new PngError('damaged or truncated PNG (not enough image data)');
  return raw;
}

// Decodes a PNG file into { width, height, data, colour, alpha }: data RGBA, colour and alpha
// what the file holds (grey files have red = green = blue; alpha is 255 without alpha or tRNS).
// Throws PngError for what is not a readable PNG, and before taking any pixel memory for an
// image of more than `maxPixels` pixels (with `tooLarge` set).
export function decodePng(input, { maxPixels = Infinity } = {}) {
  const png = parse(readChunks(input instanceof Uint8Array ? input : new Uint8Array(input)));
  const { width, height, depth, type } = png;
  if (width * height > maxPixels) {
    const e = new PngError(`${width}x${height} pixels is too large`);
    e.tooLarge = true;
    throw e;
  }
  const samples = SAMPLES[type], bpp = Math.max(1, (samples * depth) >> 3);
  const passes = png.interlaced ? ADAM7 : [[0, 0, 1, 1]];
  const sizes = passes.map(([x0, y0, dx, dy]) => {
    const w = Math.max(0, Math.ceil((width - x0) / dx)), h = Math.max(0, Math.ceil((height - y0) / dy));
    return { w, h: w ? h : 0, rowBytes: Math.ceil((w * samples * depth) / 8) };
  });
  const expected = sizes.reduce((n, s) => n + s.h * (s.rowBytes + 1), 0);
  const compressed = new Uint8Array(png.idat.reduce((n, d) => n + d.length, 0));
  png.idat.reduce((at, d) => (compressed.set(d, at), at + d.length), 0);
  const raw = inflateRows(compressed, expected);

  const data = new Uint8ClampedArray(width * height * 4);
  const expand = rowExpander(png);
  let at = 0;
  passes.forEach(([x0, y0, dx, dy], k) => {
    const { w, h, rowBytes } = sizes[k];
    if (!h) return;
    const rows = unfilter(raw, at, h, rowBytes, bpp);
    at += h * (rowBytes + 1);
    for (let r = 0; r < h; ++r)
      expand(rows.subarray(r * rowBytes, (r + 1) * rowBytes), w, data, (y0 + r * dy) * width + x0, dx);
  });
  return { width, height, data, colour: (type & 2) !== 0, alpha: (type & 4) !== 0 || !!png.trns };
}

// --- Encoding, as pallemo-host's encoder does it.

// Filtered bytes a band holds at least, and deflate's window: the dictionary a band starts from.
const BAND_BYTES = 128 * 1024;
const WINDOW = 32 * 1024;
const LEVEL = 6;
const Z_FILTERED = 1;
const Z_SYNC_FLUSH = 2;

// Every row filtered with the filter of least sum of bytes taken as signed (the lowest filter
// type on a tie), each behind its filter byte.
function filterRows(png, height, n, bpp) {
  const out = new Uint8Array(height * (n + 1));
  const cand = Array.from({ length: 5 }, () => new Uint8Array(n));
  const zeros = new Uint8Array(n);
  for (let r = 0; r < height; ++r) {
    const row = png.subarray(r * n, (r + 1) * n), prior = r ? png.subarray((r - 1) * n, r * n) : zeros;
    const costs = [0, 0, 0, 0, 0];
    for (let i = 0; i < n; ++i) {
      const x = row[i], a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
      const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
      const predicted = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c];
      for (let t = 0; t < 5; ++t) {
        const v = (x - predicted[t]) & 0xff;
        cand[t][i] = v;
        costs[t] += v < 128 ? v : 256 - v;
      }
    }
    let best = 0;
    for (let t = 1; t < 5; ++t) if (costs[t] < costs[best]) best = t;
    out[r * (n + 1)] = best;
    out.set(cand[best], r * (n + 1) + 1);
  }
  return out;
}

function chunk(type, ...pieces) {
  const size = pieces.reduce((s, p) => s + p.length, 0);
  const out = new Uint8Array(12 + size);
  const view = new DataView(out.buffer);
  view.setUint32(0, size);
  for (let i = 0; i < 4; ++i) out[4 + i] = type.charCodeAt(i);
  pieces.reduce((at, p) => (out.set(p, at), at + p.length), 8);
  view.setUint32(8 + size, crc32(out.subarray(4, 8 + size)));
  return out;
}

function deflateBand(bytes, dictionary, last) {
  const d = new Deflate({
    level: LEVEL, windowBits: -15, memLevel: 8, strategy: Z_FILTERED,
    // Room for all a band can give, so no flush ever meets a full buffer.
    chunkSize: bytes.length + (bytes.length >> 10) + 1024,
    ...(dictionary && { dictionary }),
  });
  const parts = [];
  d.onData = (c) => parts.push(c.slice());
  d.push(bytes, last ? true : Z_SYNC_FLUSH);
  if (d.err) throw new Error(`deflate failed: ${d.msg}`);
  return parts;
}

// Encodes { width, height, data } (RGBA) as an 8-bit PNG of grey or RGB, with or without
// alpha: grey takes the red samples.
export function encodePng({ width, height, data }, { colour = true, alpha = true } = {}) {
  const channels = (colour ? 3 : 1) + (alpha ? 1 : 0), n = width * channels;
  const png = new Uint8Array(height * n);
  for (let p = 0, o = 0; p < data.length; p += 4) {
    png[o++] = data[p];
    if (colour) png[o++] = data[p + 1], png[o++] = data[p + 2];
    if (alpha) png[o++] = data[p + 3];
  }
  const filtered = filterRows(png, height, n, channels);
  const rowBytes = n + 1;
  const dictionaryRows = Math.ceil(WINDOW / rowBytes);
  const bandRows = Math.min(Math.max(Math.ceil(BAND_BYTES / rowBytes), dictionaryRows + 1), height);
  const ihdr = new Uint8Array(13);
  new DataView(ihdr.buffer).setUint32(0, width);
  new DataView(ihdr.buffer).setUint32(4, height);
  ihdr.set([8, [0, 4, 2, 6][channels - 1], 0, 0, 0], 8);
  const out = [new Uint8Array(SIGNATURE), chunk('IHDR', ihdr)];
  // One zlib header (32 KiB window, the default level class), the checksum after the last band.
  const header = new Uint8Array([0x78, 0x9c]);
  const check = new Uint8Array(4);
  new DataView(check.buffer).setUint32(0, adler32(filtered));
  for (let first = 0; first < height; first += bandRows) {
    const from = first * rowBytes, to = Math.min(height, first + bandRows) * rowBytes;
    const last = to === filtered.length;
    const parts = deflateBand(filtered.subarray(from, to), first ? filtered.subarray(from - WINDOW, from) : null, last);
    out.push(chunk('IDAT', ...(first ? [] : [header]), ...parts, ...(last ? [check] : [])));
  }
  out.push(chunk('IEND'));
  const file = new Uint8Array(out.reduce((s, p) => s + p.length, 0));
  out.reduce((at, p) => (file.set(p, at), at + p.length), 0);
  return file;
}
