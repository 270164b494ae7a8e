// The upper rows' conversion for the module at SIMD128 speed: RGBA to blue-green-red-alpha,
// the alpha scaled by the opacity, in place in the module's own memory, 4 pixels a step. A
// tiny wasm module written out here instruction by instruction, which imports that memory.
//
// Per alpha a and opacity o (0 to 255), in each pixel's 32-bit lane: x = a × o + 127 (at most
// 65152), and a' = x / 255 rounded down is the top byte of x × 0x10102, which stays below 2^32:
// x × 0x10102 = (x × 0x8081) << 1, and (x × 0x8081) >> 23 = x / 255 for every x below 2^16.
// The colour bytes are one shuffle, red and blue exchanged, and a' takes the top byte's place.

const SIMD = 0xfd;
const op = {
  load: [SIMD, 0x00, 4, 0], store: [SIMD, 0x0b, 4, 0], // align 16, offset 0
  const: (bytes) => [SIMD, 0x0c, ...bytes],
  const32: (v) => op.const(Array.from({ length: 4 }, () => [v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >>> 24]).flat()),
  shuffle: (lanes) => [SIMD, 0x0d, ...lanes],
  splat32: [SIMD, 0x11], and: [SIMD, 0x4e], or: [SIMD, 0x50],
  shl32: [SIMD, 0xab, 0x01], shrU32: [SIMD, 0xad, 0x01], add32: [SIMD, 0xae, 0x01], mul32: [SIMD, 0xb5, 0x01],
  get: (i) => [0x20, i], set: (i) => [0x21, i], tee: (i) => [0x22, i], i32: (v) => [0x41, v],
};
// Params: address, vectors, opacity; locals: the pixels, the opacity in every lane.
const P = 0, N = 1, O = 2, V = 3, OS = 4;

const code = [
  ...op.get(O), ...op.splat32, ...op.set(OS),
  0x03, 0x40, // loop, no result
  ...op.get(P), // the store's address
  // Blue, green, red from red, green, blue; the alpha byte cleared.
  ...op.get(P), ...op.load, ...op.tee(V), ...op.get(V),
  ...op.shuffle([2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15]), ...op.const32(0x00ffffff), ...op.and,
  // a' in the top byte.
  ...op.get(V), ...op.i32(24), ...op.shrU32, ...op.get(OS), ...op.mul32, ...op.const32(127), ...op.add32,
  ...op.const32(0x10102), ...op.mul32, ...op.const32(0xff000000), ...op.and,
  ...op.or, ...op.store,
  ...op.get(P), ...op.i32(16), 0x6a, ...op.set(P), // p += 16
  ...op.get(N), ...op.i32(1), 0x6b, ...op.tee(N), 0x0d, 0, // --n, again while n != 0
  0x0b, 0x0b, // end loop, end function
];
const body = [1, 2, 0x7b, ...code]; // locals: one group of 2 v128

const leb = (n) => (n < 128 ? [n] : [(n & 0x7f) | 0x80, ...leb(n >> 7)]);
const section = (id, bytes) => [id, ...leb(bytes.length), ...bytes];
const name = (s) => [s.length, ...Array.from(s, (c) => c.charCodeAt(0))];
const BYTES = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
  ...section(1, [1, 0x60, 3, 0x7f, 0x7f, 0x7f, 0]), // (i32, i32, i32) -> ()
  ...section(2, [1, ...name('m'), ...name('memory'), 0x02, 0x00, 0]), // the module's memory
  ...section(3, [1, 0]),
  ...section(7, [1, ...name('upper_row'), 0x00, 0]),
  ...section(10, [1, ...leb(body.length), ...body]),
]);

// The converter over `memory`, or null where SIMD128 does not validate:
// convert(address, pixels, o) works on whole groups of 4 pixels, so it may touch up to 3
// pixels past `pixels`: the caller keeps the room for them. Hazard: `pixels` must be at least 1
// (the loop tests its count after each step).
export function upperRowConverter(memory) {
  if (!WebAssembly.validate(BYTES)) return null;
  const { upper_row } = new WebAssembly.Instance(new WebAssembly.Module(BYTES), { m: { memory } }).exports;
  return (address, pixels, o) => upper_row(address, Math.ceil(pixels / 4), o);
}
