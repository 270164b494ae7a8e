// pallemo for web hosts, in browsers and in node: the module's catalogue, and blend and merge
// on whole RGBA images, through pallemo.wasm (SIMD128) or pallemo-scalar.wasm.
//
//   const p = await load();
//   p.blend(canvas, layer, { func: 'gray', x: 0, y: 0, opacity: 100 })
//
// Images are { width, height, data } with data a Uint8ClampedArray or Uint8Array of RGBA bytes,
// not premultiplied (what ImageData holds). Rows go to the module one call each, in row buffers
// of 4 bytes a pixel with the alpha in place, or of 2 bytes, grey and alpha, where both rows are
// grey: the formulas give the same bytes either way. The upper row is converted to
// blue-green-red by a SIMD128 routine of this module's own (upper-row.mjs) where SIMD128
// validates, and by a plain loop otherwise or when `scalar` is asked for.
//
// Hazard: pixels are moved as 32-bit words through Uint32Array views, which take the
// platform's byte order; every browser and node platform is little-endian, as wasm memory is.
import { upperRowConverter } from './upper-row.mjs';

// The smallest module that uses SIMD128: a function that returns v128.const 0.
const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // magic, version 1
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b, // types: () -> v128
  0x03, 0x02, 0x01, 0x00, // one function of type 0
  0x0a, 0x16, 0x01, 0x14, 0x00, 0xfd, 0x0c, // code: no locals, v128.const
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b,
]);

const WASM_PAGE = 65536;
// A wasm32 memory holds at most 65536 pages.
const WASM_MAX_BYTES = 65536 * WASM_PAGE;
// Widest and tallest image: the module counts pixels in 32 bits.
const MAX_SIDE = 0xffffffff;

// True where this engine validates SIMD128 code.
export function simdSupported() {
  return WebAssembly.validate(SIMD_PROBE);
}

async function readBytes(url) {
  if (url.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
  return response.arrayBuffer();
}

// Loads the module from the folder `base` (by default this file's own): pallemo.wasm where
// SIMD128 validates, pallemo-scalar.wasm otherwise or when `scalar` is true.
export async function load({ base = new URL('./', import.meta.url), scalar = false } = {}) {
  const simd = !scalar && simdSupported();
  const url = new URL(simd ? 'pallemo.wasm' : 'pallemo-scalar.wasm', base);
  const { instance } = await WebAssembly.instantiate(await readBytes(url), {});
  return new Pallemo(instance.exports, simd, url.href);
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

function checkSize(role, image) {
  if (typeof image !== 'object' || image === null) fail(`${role} is not an image`);
  for (const name of ['width', 'height']) {
    const v = image[name];
    if (!Number.isInteger(v) || v < 1 || v > MAX_SIDE)
      fail(`${role} ${name} must be a whole number from 1 to ${MAX_SIDE}, not ${v}`);
  }
}

function checkData(role, { width, height, data }) {
  if (!(data instanceof Uint8ClampedArray || data instanceof Uint8Array))
    fail(`${role} data must be a Uint8ClampedArray or Uint8Array`);
  if (data.length !== width * height * 4)
    fail(`${role} data holds ${data.length} bytes, but ${width}x${height} RGBA takes ${width * height * 4}`);
}

// The RGBA words of `data`, copied first where its bytes do not start on a word boundary.
function words(data) {
  const bytes = data.byteOffset % 4 ? new Uint8Array(data) : data;
  return new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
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
  if (!Number.isSafeInteger(v)) fail(`${name} must be a whole number, not ${v}`);
}

// Bytes of the upper row buffer for `width` pixels: whole 16-byte vectors.
const rowBytes = (width) => (width * 4 + 15) & ~15;

// Whether the `n` RGBA words from `at` are all grey (red = green = blue).
function greyRun(w, at, n) {
  for (let i = at, end = at + n; i < end; ++i) if ((w[i] ^ (w[i] >>> 8)) & 0xffff) return false;
  return true;
}

class Pallemo {
  #e;
  #heap;
  #capacity = 0; // bytes of row buffers from #heap that the memory holds
  #m8;
  #m16;
  #m32;
  #toBgra;

  constructor(exports, simd, url) {
    this.#e = exports;
    this.#toBgra = simd ? upperRowConverter(exports.memory) : null;
    this.simd = simd;
    this.url = url;
    // Row buffers start at the first 16-byte boundary past the module's own data.
    this.#heap = (exports.__heap_base.value + 15) & ~15;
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

  // Room for two rows of `width` pixels at 4 bytes each, the memory grown when it lacks it.
  #reserve(width) {
    const need = rowBytes(width) + width * 4;
    if (need <= this.#capacity) return;
    if (this.#heap + need > WASM_MAX_BYTES)
      fail(`an image ${width} pixels wide is too large for a wasm memory (rows of at most ` +
           `${Math.floor((WASM_MAX_BYTES - this.#heap) / 8)} pixels)`);
    const pages = Math.ceil((this.#heap + need - this.#e.memory.buffer.byteLength) / WASM_PAGE);
    try {
      this.#e.memory.grow(pages);
    } catch {
      fail(`an image ${width} pixels wide is too large for the wasm memory this engine gives ` +
           `(${need} bytes of rows wanted)`);
    }
    this.#views();
  }

  // Bytes of wasm memory the module holds: its own data and the row buffers, which grow with
  // the widest row composited and are reused by every later call.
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

  #compose(blend, upper, lower, { func, x = 0, y = 0, opacity = 100 }) {
    const roles = blend ? ['layer', 'canvas'] : ['upper', 'lower'];
    checkSize(roles[0], upper);
    checkSize(roles[1], lower);
    const f = this.#funcIndex(func);
    checkPlace('x', x);
    checkPlace('y', y);
    const scale = opacityScale(opacity);
    // The lower image's columns and rows that the upper one covers.
    const x0 = Math.max(0, x), x1 = Math.min(lower.width, x + upper.width);
    const y0 = Math.max(0, y), y1 = Math.min(lower.height, y + upper.height);
    if (x0 < x1) this.#reserve(x1 - x0);
    checkData(roles[0], upper);
    checkData(roles[1], lower);
    let data;
    try {
      data = new Uint8ClampedArray(lower.data);
    } catch {
      fail(`${lower.width}x${lower.height} is too large to hold the result`);
    }
    const result = { width: lower.width, height: lower.height, data };
    if (x0 >= x1 || y0 >= y1) return result;
    const up = words(upper.data), out = words(data);
    const n = x1 - x0;
    for (let row = y0; row < y1; ++row) {
      const u = (row - y) * upper.width + (x0 - x), l = row * lower.width + x0;
      if (greyRun(up, u, n) && greyRun(out, l, n)) this.#greyRow(blend, f, up, u, out, l, n, scale);
      else this.#colourRow(blend, f, up, u, out, l, n, scale);
    }
    return result;
  }

  // One row in colour, 4 bytes a pixel: the upper row as blue-green-red-alpha, the lower row
  // copied in and out as it is. Only the upper pixel's luminance depends on the colour order:
  // each formula treats the lower pixel's three colour samples alike, one by one, so they give
  // the same bytes in red-green-blue order, and the lower row needs no conversion.
  #colourRow(blend, f, up, u, out, l, n, { o, table }) {
    const src = this.#heap, dst = src + rowBytes(n);
    if (this.#toBgra) {
      this.#m8.set(new Uint8Array(up.buffer, up.byteOffset + u * 4, n * 4), src);
      this.#toBgra(src, n, o);
    } else {
      const m = this.#m32;
      for (let i = 0, s = src >> 2; i < n; ++i) {
        const a = up[u + i];
        // RGBA and BGRA words differ in the places of their first and third bytes.
        m[s + i] = (table[a >>> 24] << 24) | ((a & 0xff) << 16) | (a & 0xff00) | ((a >>> 16) & 0xff);
      }
    }
    const bytes = new Uint8Array(out.buffer, out.byteOffset + l * 4, n * 4);
    this.#m8.set(bytes, dst);
    // blend's canvas alpha rides in the 4th byte, which the module never writes at this step.
    if (blend) this.#e.blend(dst, src, src + 3, 4, 4, 3, n, f);
    else this.#e.merge(dst, src, dst, src + 3, dst + 3, 4, 4, 4, 3, n, f);
    bytes.set(this.#m8.subarray(dst, dst + n * 4));
  }

  // One row as grey-alpha, 2 bytes a pixel.
  #greyRow(blend, f, up, u, out, l, n, { table }) {
    const m = this.#m16, src = this.#heap, dst = src + n * 2;
    for (let i = 0, s = src >> 1, d = dst >> 1; i < n; ++i) {
      const a = up[u + i], b = out[l + i];
      m[s + i] = (table[a >>> 24] << 8) | (a & 0xff);
      m[d + i] = ((b >>> 16) & 0xff00) | (b & 0xff);
    }
    if (blend) this.#e.blend(dst, src, src + 1, 2, 2, 1, n, f);
    else this.#e.merge(dst, src, dst, src + 1, dst + 1, 2, 2, 2, 1, n, f);
    for (let i = 0, d = dst >> 1; i < n; ++i) {
      const b = m[d + i];
      out[l + i] = ((b & 0xff00) << 16) | ((b & 0xff) * 0x010101);
    }
  }
}
