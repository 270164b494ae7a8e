// The upper row's conversion for the module at SIMD128 speed: RGBA to blue-green-red-alpha,
// the alpha scaled by the opacity, in place in the module's own memory, 4 pixels a step. A
// tiny wasm module written out here instruction by instruction, which imports that memory.
//
// Per alpha a and opacity o (0 to 255): a' = (a × o + 127) / 255, computed in 16-bit lanes as
// x = a × o + 127 (at most 65152), a' = (x + 1 + (x >> 8)) >> 8, exact for every such x.

const SIMD = 0xfd;
const op = {
  load: [SIMD, 0x00, 4, 0], store: [SIMD, 0x0b, 4, 0], // align 16, offset 0
  shuffle: (lanes) => [SIMD, 0x0d, ...lanes],
  const16: (v) => [SIMD, 0x0c, ...Array.from({ length: 8 }, () => [v & 0xff, v >> 8]).flat()],
  splat16: [SIMD, 0x10], bitselect: [SIMD, 0x52], narrowU: [SIMD, 0x66],
  extendLowU: [SIMD, 0x89, 0x01], extendHighU: [SIMD, 0x8a, 0x01],
  shrU16: [SIMD, 0x8d, 0x01], add16: [SIMD, 0x8e, 0x01], mul16: [SIMD, 0x95, 0x01],
  get: (i) => [0x20, i], set: (i) => [0x21, i], tee: (i) => [0x22, i], i32: (v) => [0x41, v],
};
const P = 0, N = 1, O = 2, V = 3, X = 4; // params: address, vectors, opacity; locals: v128 ×2

// Half of the pixels' bytes widened to 16 bits, each b turned into (b × o + 127) / 255.
const scaled = (extend) => [
  ...op.get(V), ...extend, ...op.get(O), ...op.splat16, ...op.mul16, ...op.const16(127), ...op.add16,
  ...op.tee(X), ...op.get(X), ...op.i32(8), ...op.shrU16, ...op.add16, ...op.const16(1), ...op.add16,
  ...op.i32(8), ...op.shrU16,
];

const code = [
  0x03, 0x40, // loop, no result
  ...op.get(P), ...op.get(P), ...op.load, ...op.set(V),
  // The scaled bytes, of which only the alphas are kept,
  ...scaled(op.extendLowU), ...scaled(op.extendHighU), ...op.narrowU,
  // over the colour bytes with red and blue exchanged.
  ...op.get(V), ...op.get(V), ...op.shuffle([2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15]),
  SIMD, 0x0c, ...[0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255], ...op.bitselect,
  ...op.store,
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
// pixels past `pixels`: the caller keeps the room for them.
export function upperRowConverter(memory) {
  if (!WebAssembly.validate(BYTES)) return null;
  const { upper_row } = new WebAssembly.Instance(new WebAssembly.Module(BYTES), { m: { memory } }).exports;
  return (address, pixels, o) => upper_row(address, Math.ceil(pixels / 4), o);
}
