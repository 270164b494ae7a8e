// pallemo for web hosts, in browsers and in node: the module's catalogue, and blend and merge
// on whole RGBA images, through pallemo.wasm (SIMD128) or pallemo-scalar.wasm.
//
//   const p = await load();
//   p.blend(canvas, layer, { func: 'gray', x: 0, y: 0, opacity: 100 })
//
// Images are { width, height, data } with data a Uint8ClampedArray or Uint8Array of RGBA bytes,
// not premultiplied (what ImageData holds). The rows the upper image covers are copied into
// wasm memory a band at a time, the upper rows' covered parts and the lower rows whole,
// composited there with one module call a row, and the band copied straight into the result;
// the rows it does not cover go from the lower image to the result in one copy. A row
// goes to the module at 4 bytes a pixel with the alpha in place, or at 2 bytes, grey and alpha,
// where both rows are grey: the formulas give the same bytes either way. The upper rows are
// converted to blue-green-red, a band in one call, by a SIMD128 routine of this module's own
// (upper-row.mjs) where SIMD128 validates, and by a plain loop otherwise or when `scalar` is
// asked for.
//
// Hazard: pixels are moved as 32-bit words through Uint32Array views, which take the
// platform's byte order; every browser and node platform is little-endian, as wasm memory is.
import { upperRowConverter } from './upper-row.mjs';
import { instantiateFile } from './wasm-file.mjs';

// The smallest module that uses SIMD128: a function that returns v128.const 0.
const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // magic, version 1
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b, // types: () -> v128
  0x03, 0x02, 0x01, 0x00, // one function of type 0
  0x0a, 0x16, 0x01, 0x14, 0x00, 0xfd, 0x0c, // code: no locals, v128.const
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b,
]);

const WASM_PAGE = 65536;
// The most wasm memory used: 2 GiB, so that every address in it is below 2^31 and reads the
// same as a signed 32-bit number (what wasm and the views' indices take it for) as unsigned.
const WASM_MAX_BYTES = 32768 * WASM_PAGE;
// Widest and tallest image: the module counts pixels in 32 bits.
const MAX_SIDE = 0xffffffff;

// True where this engine validates SIMD128 code.
export function simdSupported() {
  return WebAssembly.validate(SIMD_PROBE);
}

// Loads the module from the folder `base` (by default this file's own): pallemo.wasm where
// SIMD128 validates, pallemo-scalar.wasm otherwise or when `scalar` is true. Where pallemo.wasm
// does not compile (an engine whose SIMD128 falls short of it), pallemo-scalar.wasm is loaded
// instead and `fallback` says why; a file that cannot be had throws, naming it.
export async function load({ base = new URL('./', import.meta.url), scalar = false } = {}) {
  let fallback = null;
  if (!scalar && simdSupported()) {
    const url = new URL('pallemo.wasm', base);
    try {
      return new Pallemo((await instantiateFile(url)).exports, true, url.href, null);
    } catch (e) {
      if (!(e instanceof WebAssembly.CompileError)) throw e;
      fallback = e.message;
    }
  }
  const url = new URL('pallemo-scalar.wasm', base);
  return new Pallemo((await instantiateFile(url)).exports, false, url.href, fallback);
}

function fail(message) {
  throw new Error(`pallemo: ${message}`);
}

// A NUL-terminated string in `bytes` from `at`, as bytes.
function cString(bytes, at) {
  let end = at;
  while (bytes[end] !== 0) ++end;
  return bytes.slice(at, end);
}

// An image's width, height and data, each read once: only these are checked and used, so that
// an object whose properties answer differently from one read to the next cannot slip past.
function snapshot(role, image) {
  if (typeof image !== 'object' || image === null) fail(`${role} is not an image`);
  const { width, height, data } = image;
  return { width, height, data };
}

function checkSize(role, { width, height }) {
  for (const [name, v] of [['width', width], ['height', height]])
    if (!Number.isInteger(v) || v < 1 || v > MAX_SIDE)
      fail(`${role} ${name} must be a whole number from 1 to ${MAX_SIDE}, not ${v}`);
}

function checkData(role, { width, height, data }) {
  if (!(data instanceof Uint8ClampedArray || data instanceof Uint8Array))
    fail(`${role} data must be a Uint8ClampedArray or Uint8Array`);
  if (data.length !== width * height * 4)
    fail(`${role} data holds ${data.length} bytes, but ${width}x${height} RGBA takes ${width * height * 4}`);
}

// Whether the first byte of `view` is seen through `buffer` at the same place: the same buffer,
// or another SharedArrayBuffer object over the same memory (from structuredClone, another
// thread, or a wasm memory that has grown). Told by flipping that byte, which is the caller's
// output, and flipping it back at once.
function seenThrough(view, buffer) {
  if (view.buffer === buffer) return true;
  const shared = typeof SharedArrayBuffer === 'function';
  if (!shared || !(view.buffer instanceof SharedArrayBuffer) || !(buffer instanceof SharedArrayBuffer)) return false;
  if (!view.length || view.byteOffset >= buffer.byteLength) return false;
  const mine = new Uint8Array(view.buffer, view.byteOffset, 1), theirs = new Uint8Array(buffer, view.byteOffset, 1);
  const was = Atomics.load(theirs, 0);
  Atomics.xor(mine, 0, 0xff);
  const same = Atomics.load(theirs, 0) !== was;
  Atomics.xor(mine, 0, 0xff);
  return same;
}

// Upper alpha scaled by the opacity: o = round(opacity × 255 / 100), a' = (a × o + 127) / 255
// rounded to nearest (at 100%, o = 255 and a stays a). Returns o, and a' as a table over a.
function opacityScale(opacity) {
  if (typeof opacity !== 'number' || !(opacity >= 0 && opacity <= 100))
    fail(`opacity must be a number from 0 to 100, not ${opacity}`);
  const o = Math.floor((opacity * 255) / 100 + 0.5);
  const table = new Uint8Array(256);
  for (let a = 0; a < 256; ++a) table[a] = Math.floor((a * o + 127) / 255);
  return { o, table };
}

function checkPlace(name, v) {
  if (!Number.isInteger(v)) fail(`${name} must be a whole number, not ${v}`);
  if (!Number.isSafeInteger(v))
    fail(`${name} is out of range: ${v} is not from ${Number.MIN_SAFE_INTEGER} to ${Number.MAX_SAFE_INTEGER}`);
}

// An image to write the result into: the lower image's size, and no memory shared with the
// upper one (its rows would be written over before they are read), nor with the lower one
// unless it is the lower image's own data, composited in place.
function checkInto(into, upper, lower, [upperRole, lowerRole]) {
  checkSize('into', into);
  checkData('into', into);
  if (into.width !== lower.width || into.height !== lower.height)
    fail(`into is ${into.width}x${into.height}, but the result is ${lower.width}x${lower.height}`);
  if (seenThrough(into.data, upper.data.buffer) ||
      (seenThrough(into.data, lower.data.buffer) && into.data.byteOffset !== lower.data.byteOffset))
    fail(`into must not share memory with the ${upperRole}, nor with the ${lowerRole} unless it is its data`);
}

function newData(bytes, width, height) {
  try {
    return new Uint8ClampedArray(bytes);
  } catch {
    fail(`${width}x${height} is too large to hold the result`);
  }
}

// Bytes of rows a band holds at most in wasm memory, upper and lower: little enough to stay in
// the core's cache from the copy in, through the module's calls, to the copy out.
const BAND_BYTES = 128 * 1024;
const round16 = (bytes) => Math.ceil(bytes / 16) * 16;

// Whether the `n` words of `w` from `at` are all grey pixels (first three bytes equal).
function greyRun(w, at, n) {
  for (let i = at, end = at + n; i < end; ++i) if ((w[i] ^ (w[i] >>> 8)) & 0xffff) return false;
  return true;
}

class Pallemo {
  #e;
  #heap;
  #capacity = 0; // bytes of band buffers from #heap that the memory holds
  #m8;
  #m16;
  #m32;
  #toBgra;

  constructor(exports, simd, url, fallback) {
    this.#e = exports;
    this.#toBgra = simd ? upperRowConverter(exports.memory) : null;
    this.simd = simd;
    this.url = url;
    // Why pallemo.wasm was not used where SIMD128 validates, or null.
    this.fallback = fallback;
    // Band buffers start at the first 16-byte boundary past the module's own data.
    this.#heap = round16(exports.__heap_base.value);
    this.#views();
    const count = exports.get_blend_func_count();
    const names = new TextDecoder('shift_jis');
    const ascii = new TextDecoder('latin1');
    this.functions = Object.freeze(
      Array.from({ length: count }, (_, index) =>
        Object.freeze({
          index,
          key: ascii.decode(cString(this.#m8, exports.get_blend_func_key(index))),
          name: names.decode(cString(this.#m8, exports.get_blend_func_name(index))),
        }),
      ),
    );
  }

  #views() {
    const buffer = this.#e.memory.buffer;
    this.#m8 = new Uint8Array(buffer);
    this.#m16 = new Uint16Array(buffer);
    this.#m32 = new Uint32Array(buffer);
    this.#capacity = buffer.byteLength - this.#heap;
  }

  // The rows a band takes for bands of up to `rows` rows, upper ones of `width` pixels and
  // lower ones of `lowerWidth`, 4 bytes a pixel: as many as BAND_BYTES holds, at least one;
  // and the bytes of memory past the heap's start they need. Throws where no wasm memory holds
  // them; grows nothing (#reserve does, once every argument has passed its checks).
  #plan(width, lowerWidth, rows) {
    const band = Math.max(1, Math.min(rows, Math.floor(BAND_BYTES / ((width + lowerWidth) * 4))));
    // The upper rows come first, rounded up to whole vectors for the SIMD128 conversion.
    const need = round16(band * width * 4) + band * lowerWidth * 4;
    if (this.#heap + need > WASM_MAX_BYTES)
      fail(`an image ${lowerWidth} pixels wide is too large for a wasm memory (rows of at most ` +
           `${Math.floor((WASM_MAX_BYTES - this.#heap - 16) / 8)} pixels)`);
    return { band, need, lowerWidth };
  }

  // Room for `need` bytes of band buffers, the memory grown when it lacks it.
  #reserve({ need, lowerWidth }) {
    if (need <= this.#capacity) return;
    const pages = Math.ceil((this.#heap + need - this.#e.memory.buffer.byteLength) / WASM_PAGE);
    try {
      this.#e.memory.grow(pages);
    } catch {
      fail(`an image ${lowerWidth} pixels wide is too large for the wasm memory this engine gives ` +
           `(${need} bytes of rows wanted)`);
    }
    this.#views();
  }

  // Bytes of wasm memory the module holds: its own data and the band buffers, which grow with
  // the widest rows composited (to BAND_BYTES, or one row where a row is larger) and are reused
  // by every later call.
  get memoryBytes() {
    return this.#e.memory.buffer.byteLength;
  }

  #funcIndex(func) {
    const f = this.functions.find((x) => x.key === func || x.index === func);
    if (!f) fail(`unknown function ${JSON.stringify(func)} (known: ${this.functions.map((x) => x.key).join(', ')})`);
    return f.index;
  }

  // The canvas with the layer applied; the canvas is opaque and its alpha comes out unchanged.
  blend(canvas, layer, options = {}) {
    return this.#compose(true, layer, canvas, options);
  }

  // The upper layer merged over the lower, both alphas counted, at the lower layer's size.
  merge(upper, lower, options = {}) {
    return this.#compose(false, upper, lower, options);
  }

  // The result in a new image, or written into `into` (returned), which nothing touches
  // before every argument has passed its checks.
  #compose(blend, upperImage, lowerImage, options) {
    if (typeof options !== 'object' || options === null) fail(`options must be an object, not ${options}`);
    const { func, x = 0, y = 0, opacity = 100, into: intoImage = null } = options;
    const roles = blend ? ['layer', 'canvas'] : ['upper', 'lower'];
    const upper = snapshot(roles[0], upperImage), lower = snapshot(roles[1], lowerImage);
    const into = intoImage === null ? null : snapshot('into', intoImage);
    checkSize(roles[0], upper);
    checkSize(roles[1], lower);
    const f = this.#funcIndex(func);
    checkPlace('x', x);
    checkPlace('y', y);
    const scale = opacityScale(opacity);
    // The lower image's columns and rows that the upper one covers.
    const x0 = Math.max(0, x), x1 = Math.min(lower.width, x + upper.width);
    const y0 = Math.max(0, y), y1 = Math.min(lower.height, y + upper.height);
    const covered = x0 < x1 && y0 < y1;
    const n = x1 - x0, stride = lower.width * 4;
    const plan = covered ? this.#plan(n, lower.width, y1 - y0) : { band: 0, need: 0 };
    checkData(roles[0], upper);
    checkData(roles[1], lower);
    if (into !== null) checkInto(into, upper, lower, roles);
    this.#reserve(plan);
    const { band } = plan;
    const { width, height } = lower;
    const result = intoImage ?? { width, height, data: newData(lower.data.length, width, height) };
    const out = into?.data ?? result.data;
    // The rows the upper image does not reach, as they are.
    const [top, bottom] = covered ? [y0, y1] : [lower.height, lower.height];
    if (out.buffer !== lower.data.buffer) {
      out.set(lower.data.subarray(0, top * stride));
      out.set(lower.data.subarray(bottom * stride), bottom * stride);
    }
    const U = this.#heap;
    const job = {
      blend, f, scale, n, x0, stride, U, L: U + round16(band * n * 4),
      upper: upper.data, lower: lower.data, out, upperStride: upper.width * 4,
      // Where the upper row over lower row r starts: upperAt + r × upperStride.
      upperAt: (x0 - x - y * upper.width) * 4,
    };
    for (let row = top; row < bottom; row += band) this.#band(job, row, Math.min(band, bottom - row));
    return result;
  }

  // Lower rows `row` to `row + rows - 1` composited in wasm memory and copied into the result:
  // the lower rows whole (the columns the upper image misses go back out as they came in), the
  // upper rows' covered parts packed before them and converted in one call, then one module
  // call a row.
  #band(job, row, rows) {
    const { n, stride, U, L, upperStride } = job, m8 = this.#m8;
    m8.set(job.lower.subarray(row * stride, (row + rows) * stride), L);
    for (let i = 0, u = job.upperAt + row * upperStride; i < rows; ++i, u += upperStride)
      m8.set(job.upper.subarray(u, u + n * 4), U + i * n * 4);
    this.#convert(U, rows * n, job.scale);
    for (let i = 0; i < rows; ++i) this.#row(job, U + i * n * 4, L + i * stride + job.x0 * 4);
    job.out.set(m8.subarray(L, L + rows * stride), row * stride);
  }

  // The upper pixels from `at` to blue-green-red-alpha with the alpha scaled, in place.
  #convert(at, pixels, { o, table }) {
    if (this.#toBgra) return this.#toBgra(at, pixels, o);
    const m = this.#m32;
    for (let i = at >>> 2, end = i + pixels; i < end; ++i) {
      const a = m[i];
      // RGBA and BGRA words differ in the places of their first and third bytes.
      m[i] = (table[a >>> 24] << 24) | ((a & 0xff) << 16) | (a & 0xff00) | ((a >>> 16) & 0xff);
    }
  }

  // One row of `n` pixels, the upper one at `src` and the lower one at `dst`, composited into
  // `dst`. Only the upper pixel's luminance depends on the colour order: each formula treats
  // the lower pixel's three colour samples alike, one by one, so they give the same bytes in
  // red-green-blue order, and the lower row needs no conversion.
  #row({ blend, f, n }, src, dst) {
    const m32 = this.#m32;
    if (greyRun(m32, src >>> 2, n) && greyRun(m32, dst >>> 2, n)) return this.#greyRow(blend, f, src, dst, n);
    // blend's canvas alpha rides in the 4th byte, which the module never writes at this step.
    if (blend) this.#e.blend(dst, src, src + 3, 4, 4, 3, n, f);
    else this.#e.merge(dst, src, dst, src + 3, dst + 3, 4, 4, 4, 3, n, f);
  }

  // One row as grey-alpha, 2 bytes a pixel, packed in place at the start of each row and
  // spread back to 4 bytes after the call. Hazard: in place, so packing walks forward (a
  // pixel's 2 bytes land at or before its own 4, already read) and spreading walks backward.
  #greyRow(blend, f, src, dst, n) {
    const m16 = this.#m16, m32 = this.#m32, s = src >>> 2, d = dst >>> 2, s2 = src >>> 1, d2 = dst >>> 1;
    for (let i = 0; i < n; ++i) {
      const a = m32[s + i], b = m32[d + i];
      m16[s2 + i] = ((a >>> 16) & 0xff00) | (a & 0xff);
      m16[d2 + i] = ((b >>> 16) & 0xff00) | (b & 0xff);
    }
    if (blend) this.#e.blend(dst, src, src + 1, 2, 2, 1, n, f);
    else this.#e.merge(dst, src, dst, src + 1, dst + 1, 2, 2, 2, 1, n, f);
    for (let i = n - 1; i >= 0; --i) {
      const b = m16[d2 + i];
      m32[d + i] = ((b & 0xff00) << 16) | ((b & 0xff) * 0x010101);
    }
  }
}
