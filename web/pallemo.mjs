// pallemo for web hosts, in browsers and in node: the module's catalogue, and blend and merge
// on whole RGBA images, through pallemo.wasm (SIMD128) or pallemo-scalar.wasm and the host kit
// beside it (pallemo-kit.wasm or pallemo-kit-scalar.wasm), which works in the module's memory.
//
//   const p = await load();
//   p.blend(canvas, layer, { func: 'gray', x: 0, y: 0, opacity: 100 })
//
// Images are { width, height, data } with data a Uint8ClampedArray or Uint8Array of RGBA bytes,
// not premultiplied (what ImageData holds). This file checks the arguments and moves the rows;
// the kit has the rules: the opacity as a byte, where the upper image lands, and its one
// composite, which every other host calls too. The rows the upper image covers are copied into
// wasm memory a band at a time, the upper rows' covered parts and the lower rows whole,
// composited there by one kit call a band (on a stack and scratch this file reserves for it in
// the same memory), and the band copied straight into the result; the rows it does not cover go
// from the lower image to the result in one copy.

// A wasm file, fetched in browsers and read from disk in node, compiled and instantiated; what
// fails says which file and why. A CompileError keeps its class, so that load can tell a file
// this engine cannot compile (SIMD128 it lacks) from one it cannot have.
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

// Loads the module from the folder `base` (by default this file's own): pallemo.wasm and
// pallemo-kit.wasm where SIMD128 validates, pallemo-scalar.wasm and pallemo-kit-scalar.wasm
// otherwise or when `scalar` is true. Where a SIMD128 file does not compile (an engine whose
// SIMD128 falls short of it), the scalar pair is loaded instead and `fallback` says why; a file
// that cannot be had throws, naming it.
export async function load({ base = new URL('./', import.meta.url), scalar = false } = {}) {
  const pair = async (module, kit) => {
    const url = new URL(module, base);
    const e = (await instantiateFile(url)).exports;
    const env = { memory: e.memory, blend: e.blend, merge: e.merge, get_blend_func_count: e.get_blend_func_count };
    const k = (await instantiateFile(new URL(kit, base), { env })).exports;
    return { e, k, url: url.href };
  };
  let fallback = null;
  if (!scalar && simdSupported()) {
    try {
      const { e, k, url } = await pair('pallemo.wasm', 'pallemo-kit.wasm');
      return new Pallemo(e, k, true, url, null);
    } catch (e) {
      if (!(e instanceof WebAssembly.CompileError)) throw e;
      fallback = e.message;
    }
  }
  const { e, k, url } = await pair('pallemo-scalar.wasm', 'pallemo-kit-scalar.wasm');
  return new Pallemo(e, k, false, url, fallback);
}

function fail(message) {
  throw new Error(`pallemo: ${message}`);
}

// The catalogue's bounds, the host kit's: at most 64 functions, keys and names of at most 256
// bytes before their terminator.
const MAX_FUNCTIONS = 64;
const MAX_TEXT_BYTES = 256;

// A NUL-terminated string in `bytes` from `at`, as bytes; one without a terminator within
// MAX_TEXT_BYTES (or before the memory's end) is refused.
function cString(bytes, at) {
  const end = bytes.subarray(at, at + MAX_TEXT_BYTES + 1).indexOf(0);
  if (end < 0) fail(`the module's catalogue holds a string longer than ${MAX_TEXT_BYTES} bytes`);
  return bytes.slice(at, at + end);
}

// Every key finds its own function, as the host kit's catalogue rule has it: decimal digits
// without a sign or leading zero ("0" itself aside) are an index wherever a host takes a
// function by name, so a key that reads as an index other than its own, or repeats an earlier
// function's key, is refused at load, with the kit's words.
function checkKeys(functions) {
  const count = functions.length;
  for (const { index, key } of functions) {
    if (/^(0|[1-9][0-9]*)$/.test(key) && Number(key) !== index) {
      const as = Number(key);
      fail(`blend function ${index} has the key ${JSON.stringify(key)}, which hosts read as ` +
           `${as < count ? `the index of blend function ${as}` : 'an index'}: a key that is a number must be its own function's index`);
    }
    const before = key === '' ? undefined : functions.find((f) => f.index < index && f.key === key);
    if (before) fail(`blend functions ${before.index} and ${index} have the same key ${JSON.stringify(key)}`);
  }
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
      fail(`${role} ${name} must be a whole number from 1 to ${MAX_SIDE}, not ${shown(v)}`);
}

function checkData(role, { width, height, data }) {
  if (!(data instanceof Uint8ClampedArray || data instanceof Uint8Array))
    fail(`${role} data must be a Uint8ClampedArray or Uint8Array`);
  if (data.length !== width * height * 4)
    fail(`${role} data holds ${data.length} bytes, but ${width}x${height} RGBA takes ${width * height * 4}`);
}

// Whether two views share memory: byte ranges that meet, in the same buffer or in another
// SharedArrayBuffer object over the same memory (from structuredClone, another thread, or a wasm
// memory that has grown). Over two such objects, told by flipping the first byte of `view` that
// both ranges hold (the caller's output) and flipping it back at once.
function overlap(view, other) {
  const start = Math.max(view.byteOffset, other.byteOffset);
  const end = Math.min(view.byteOffset + view.byteLength, other.byteOffset + other.byteLength);
  if (start >= end) return false;
  if (view.buffer === other.buffer) return true;
  const shared = typeof SharedArrayBuffer === 'function';
  if (!shared || !(view.buffer instanceof SharedArrayBuffer) || !(other.buffer instanceof SharedArrayBuffer)) return false;
  const mine = new Uint8Array(view.buffer, start, 1), theirs = new Uint8Array(other.buffer, start, 1);
  const was = Atomics.load(theirs, 0);
  Atomics.xor(mine, 0, 0xff);
  const same = Atomics.load(theirs, 0) !== was;
  Atomics.xor(mine, 0, 0xff);
  return same;
}

// A value as a message shows it: a string in quotes, so that '50' does not pass for 50.
const shown = (v) => (typeof v === 'string' ? `the string ${JSON.stringify(v)}` : String(v));

function checkOpacity(opacity) {
  if (typeof opacity !== 'number' || !(opacity >= 0 && opacity <= 100))
    fail(`opacity must be a number from 0 to 100, not ${shown(opacity)}`);
}

function checkPlace(name, v) {
  if (!Number.isInteger(v)) fail(`${name} must be a whole number, not ${shown(v)}`);
  if (!Number.isSafeInteger(v))
    fail(`${name} is out of range: ${v} is not from ${Number.MIN_SAFE_INTEGER} to ${Number.MAX_SAFE_INTEGER}`);
}

// An image to write the result into: the lower image's size, and no byte shared with the upper
// one (its rows would be written over before they are read), nor with the lower one unless it
// is the lower image's own data, composited in place. Separate views of one buffer (node's small
// Buffers share a pool) are fine.
function checkInto(into, upper, lower, [upperRole, lowerRole]) {
  checkSize('into', into);
  checkData('into', into);
  if (into.width !== lower.width || into.height !== lower.height)
    fail(`into is ${into.width}x${into.height}, but the result is ${lower.width}x${lower.height}`);
  if (overlap(into.data, upper.data) || (overlap(into.data, lower.data) && into.data.byteOffset !== lower.data.byteOffset))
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

// Where the kit writes a placement (six f64) at the start of the host's memory; after it the
// band's images as the kit's composite takes them (pallemo_kit_image, wasm32's layout: 56 bytes
// each, upper then lower, which is the out image too); then the region the composite takes as
// its stack and scratch (the kit's composite_region_bytes()); then the band buffers.
const PLACE_BYTES = 48;
const IMAGE_BYTES = 56;
const KIT_ALL_SAMPLES = 0xf;

// An image of `width` x `height` packed RGBA pixels at `data`, rows `rowStep` bytes apart, as a
// pallemo_kit_image at `at`: data, width and height (64-bit), the row, pixel and sample steps,
// samples, order (RGB), no alpha plane.
function writeImage(view, at, data, width, height, rowStep) {
  view.setUint32(at, data, true);
  view.setUint32(at + 8, width, true);
  view.setUint32(at + 12, 0, true);
  view.setUint32(at + 16, height, true);
  view.setUint32(at + 20, 0, true);
  view.setInt32(at + 24, rowStep, true);
  view.setInt32(at + 28, 4, true);
  view.setInt32(at + 32, 1, true);
  view.setInt32(at + 36, 4, true);
  view.setInt32(at + 40, 0, true);
  for (let i = 44; i < IMAGE_BYTES; i += 4) view.setUint32(at + i, 0, true);
}

class Pallemo {
  #e;
  #kit;
  #place; // the placement's address
  #images; // the band's upper and lower images, for the kit
  #region; // the composite's stack and scratch
  #regionBytes;
  #heap;
  #capacity = 0; // bytes of band buffers from #heap that the memory holds
  #m8;
  #view;

  constructor(exports, kit, simd, url, fallback) {
    this.#e = exports;
    this.#kit = kit;
    this.simd = simd;
    this.url = url;
    // Why pallemo.wasm was not used where SIMD128 validates, or null.
    this.fallback = fallback;
    // The placement, the band's images and the composite's region from the first 16-byte
    // boundary past the module's data, then the band buffers.
    this.#place = round16(exports.__heap_base.value);
    this.#images = this.#place + PLACE_BYTES;
    this.#region = round16(this.#images + 2 * IMAGE_BYTES);
    this.#regionBytes = kit.composite_region_bytes();
    this.#heap = this.#region + this.#regionBytes;
    const short = this.#heap - exports.memory.buffer.byteLength;
    if (short > 0) exports.memory.grow(Math.ceil(short / WASM_PAGE));
    this.#views();
    const count = exports.get_blend_func_count();
    if (!(count >= 0 && count <= MAX_FUNCTIONS))
      fail(`the module claims ${count} blend functions, where a catalogue holds 0 to ${MAX_FUNCTIONS}`);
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
    checkKeys(this.functions);
  }

  #views() {
    const buffer = this.#e.memory.buffer;
    this.#m8 = new Uint8Array(buffer);
    this.#view = new DataView(buffer);
    this.#capacity = buffer.byteLength - this.#heap;
  }

  // The rows a band takes for bands of up to `rows` rows, upper ones of `width` pixels and
  // lower ones of `lowerWidth`, 4 bytes a pixel: as many as BAND_BYTES holds, at least one;
  // and the bytes of memory past the heap's start they need. Throws where no wasm memory holds
  // them; grows nothing (#reserve does, once every argument has passed its checks).
  #plan(width, lowerWidth, rows) {
    const band = Math.max(1, Math.min(rows, Math.floor(BAND_BYTES / ((width + lowerWidth) * 4))));
    // The upper rows come first, the lower ones from the next 16-byte boundary.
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

  // Bytes of wasm memory the module holds: its own data, the kit's region and the band buffers,
  // which grow with the widest rows composited (to BAND_BYTES, or one row where a row is larger)
  // and are reused by every later call.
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
    checkOpacity(opacity);
    // The lower image's columns and rows that the upper one covers, by the kit.
    const covered = this.#kit.place(upper.width, upper.height, lower.width, lower.height, x, y, this.#place) === 1;
    const [x0, y0, x1, y1, ux, uy] = new Float64Array(this.#e.memory.buffer, this.#place, 6);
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
    // (Composited in place, they are there already; another view of the same buffer needs them.)
    if (out.buffer !== lower.data.buffer || out.byteOffset !== lower.data.byteOffset) {
      out.set(lower.data.subarray(0, top * stride));
      out.set(lower.data.subarray(bottom * stride), bottom * stride);
    }
    const U = this.#heap;
    const job = {
      op: blend ? 0 : 1, f, o: this.#kit.opacity_byte(opacity), n, x0: BigInt(x0), width, stride, U, L: U + round16(band * n * 4),
      upper: upper.data, lower: lower.data, out, upperStride: upper.width * 4,
      // Where the upper row over lower row r starts: upperAt + r × upperStride.
      upperAt: (ux - y0 * upper.width) * 4 + uy * upper.width * 4,
    };
    for (let row = top; row < bottom; row += band) this.#band(job, row, Math.min(band, bottom - row));
    return result;
  }

  // Lower rows `row` to `row + rows - 1` composited in wasm memory and copied into the result:
  // the lower rows whole (the columns the upper image misses go back out as they came in), the
  // upper rows' covered parts packed before them, then one kit composite for the band, the
  // upper rows laid at the covered columns' start, in place.
  #band(job, row, rows) {
    const { n, stride, U, L, upperStride } = job, m8 = this.#m8;
    m8.set(job.lower.subarray(row * stride, (row + rows) * stride), L);
    for (let i = 0, u = job.upperAt + row * upperStride; i < rows; ++i, u += upperStride)
      m8.set(job.upper.subarray(u, u + n * 4), U + i * n * 4);
    const upperImage = this.#images, lowerImage = upperImage + IMAGE_BYTES;
    writeImage(this.#view, upperImage, U, n, rows, n * 4);
    writeImage(this.#view, lowerImage, L, job.width, rows, stride);
    const r = this.#kit.composite(this.#region, this.#regionBytes, job.f, job.op, upperImage, lowerImage, lowerImage,
                                  job.x0, 0n, job.o, 0, KIT_ALL_SAMPLES, 0n, BigInt(rows));
    // Every argument has passed this file's checks, which are the kit's: a refusal is this file's fault.
    if (r !== 0) fail(`the host kit refused a band of ${rows} rows of ${job.width} pixels`);
    job.out.set(m8.subarray(L, L + rows * stride), row * stride);
  }
}
