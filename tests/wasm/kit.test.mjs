// The host kit's WebAssembly files as a JavaScript host uses them, beside the module's own file,
// against the shared table of cases: the opacity byte, placement and the one composite through
// the module, with the rows placed against the end of the memory, its stack and scratch in the
// region given, and every byte outside the rows written and the region left as it was; what it
// refuses, with nothing written. The SIMD128 pair and the scalar pair give the same bytes.
//   PALLEMO_WASM_DIR=build/wasm32/bin node --test tests/wasm/
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { casesOf, pixelsOf } from '../hostkit/cases.mjs';

const dir = process.env.PALLEMO_WASM_DIR ?? 'build/wasm32/bin';
const round16 = (n) => Math.ceil(n / 16) * 16;
// An image of packed pixels as a pallemo_kit_image (wasm32's layout) at `at`: data, width and
// height (64-bit), the row, pixel and sample steps, samples, order (red first), and an alpha
// plane's data and steps.
function writeImage(view, at, { data, width, height, rowStep, samples = 4, alpha = 0 }) {
  const fields = [[0, data], [4, 0], [8, width], [12, 0], [16, height], [20, 0], [24, rowStep], [28, samples],
                  [32, 1], [36, samples], [40, 0], [44, alpha], [48, 1], [52, width]];
  for (const [offset, v] of fields) view.setInt32(at + offset, v, true);
}

// The first byte from `from` on at which `after` differs from `before` outside the ranges
// `skip`, or -1 (below the module's heap, its own stack changes as it works).
function firstChange(before, after, skip, from) {
  for (let i = from; i < before.length; ++i) {
    if (before[i] === after[i]) continue;
    if (!skip.some(([from, to]) => i >= from && i < to)) return i;
  }
  return -1;
}
const pairs = [
  ['pallemo.wasm', 'pallemo-kit.wasm'],
  ['pallemo-scalar.wasm', 'pallemo-kit-scalar.wasm'],
];

function load([moduleFile, kitFile]) {
  const m = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(join(dir, moduleFile))), {}).exports;
  const kitModule = new WebAssembly.Module(readFileSync(join(dir, kitFile)));
  const env = { memory: m.memory, blend: m.blend, merge: m.merge, get_blend_func_count: m.get_blend_func_count };
  const kit = new WebAssembly.Instance(kitModule, { env }).exports;
  const heap = m.__heap_base.value;
  // Room for the region and a few rows past it.
  const want = round16(heap) + 256 + kit.composite_region_bytes() + (1 << 20);
  if (want > m.memory.buffer.byteLength) m.memory.grow(Math.ceil((want - m.memory.buffer.byteLength) / 65536));
  // The images the composite takes at the heap's start, its region after them.
  return { m, kit, kitModule, heap, args: round16(heap), region: round16(heap) + 256 };
}

for (const pair of pairs) {
  const name = pair.join(' + ');

  test(`${name}: the kit imports the memory, blend and merge, and exports its four functions`, () => {
    const { kitModule } = load(pair);
    const kinds = (list) => list.map((x) => `${x.module ? x.module + '.' : ''}${x.name}:${x.kind}`).sort();
    assert.deepEqual(kinds(WebAssembly.Module.imports(kitModule)), ['env.blend:function', 'env.get_blend_func_count:function', 'env.memory:memory', 'env.merge:function']);
    assert.deepEqual(kinds(WebAssembly.Module.exports(kitModule)), ['composite:function', 'composite_region_bytes:function', 'opacity_byte:function', 'place:function']);
  });

  test(`${name}: opacity`, () => {
    const { kit } = load(pair);
    for (const { line, words } of casesOf('opacity')) assert.equal(kit.opacity_byte(Number(words[1])), Number(words[2]), line);
  });

  test(`${name}: placement, for every place a JavaScript number holds exactly`, () => {
    const { m, kit, heap } = load(pair);
    const out = Math.ceil(heap / 8) * 8;
    let tried = 0;
    for (const { line, words } of casesOf('place')) {
      const args = words.slice(1, 7).map(Number);
      if (!args.every(Number.isSafeInteger)) continue;
      ++tried;
      const covered = kit.place(...args, out);
      if (words[8] === 'none') {
        assert.equal(covered, 0, line);
        continue;
      }
      assert.equal(covered, 1, line);
      assert.deepEqual(Array.from(new Float64Array(m.memory.buffer, out, 6)), words.slice(8, 14).map(Number), line);
    }
    assert.ok(tried >= 8);
  });

  test(`${name}: every row case through the composite, in place and into another image, the lower rows against the end of the memory, nothing else written`, () => {
    const { m, kit, heap, args, region } = load(pair);
    const regionBytes = kit.composite_region_bytes();
    for (const { line, words } of casesOf('row')) {
      const upper = pixelsOf(words[4]), lower = pixelsOf(words[5]), expected = pixelsOf(words[7]);
      const width = lower.length / 4, rowBytes = lower.length;
      for (const apart of [false, true]) {
        // Two rows each, the same row twice: the lower rows end at the memory's last byte, the
        // out rows (where apart) before them, the upper rows after the region with a gap of 8
        // bytes between them.
        const end = m.memory.buffer.byteLength, lowerAt = end - 2 * rowBytes, outAt = apart ? lowerAt - 2 * rowBytes : lowerAt;
        const upperAt = region + regionBytes + 64, upperStride = rowBytes + 8;
        const mem = new Uint8Array(m.memory.buffer);
        mem.fill(0xa5, heap);
        mem.set(lower, lowerAt);
        mem.set(lower, lowerAt + rowBytes);
        mem.set(upper, upperAt);
        mem.set(upper, upperAt + upperStride);
        const view = new DataView(m.memory.buffer);
        writeImage(view, args, { data: upperAt, width, height: 2, rowStep: upperStride });
        writeImage(view, args + 56, { data: lowerAt, width, height: 2, rowStep: rowBytes });
        writeImage(view, args + 112, { data: outAt, width, height: 2, rowStep: rowBytes });
        const before = mem.slice();
        const r = kit.composite(region, regionBytes, words[2] === 'niti' ? 0 : 1, words[1] === 'blend' ? 0 : 1, args,
                                args + 56, args + 112, 0n, 0n, kit.opacity_byte(Number(words[3])), 0, 0xf, 0n, 2n);
        assert.equal(r, 0, line);
        const after = new Uint8Array(m.memory.buffer);
        assert.deepEqual(after.slice(outAt, outAt + rowBytes), expected, line);
        assert.deepEqual(after.slice(outAt + rowBytes, outAt + 2 * rowBytes), expected, line);
        // Outside the out rows and the region every byte is as it was: the upper and lower rows too.
        const changed = firstChange(before, after, [[outAt, outAt + 2 * rowBytes], [region, region + regionBytes]], heap);
        assert.equal(changed, -1, `${line}${apart ? ', into another image' : ''}: byte ${changed} changed`);
      }
    }
  });

  test(`${name}: a layer placed partly outside and wider than the kit's pieces, its stack and scratch within the region`, () => {
    const { m, kit, heap, args, region } = load(pair);
    const regionBytes = kit.composite_region_bytes();
    // A lower image of 9000 x 3 random pixels, an upper one of 9100 x 2 laid at (-50, 1).
    const lw = 9000, lh = 3, uw = 9100, uh = 2, x = -50, y = 1;
    const lowerAt = region + regionBytes + 64, upperAt = lowerAt + lw * lh * 4 + 64;
    const top = upperAt + uw * uh * 4 + 256;
    if (top > m.memory.buffer.byteLength) m.memory.grow(Math.ceil((top - m.memory.buffer.byteLength) / 65536));
    const mem = new Uint8Array(m.memory.buffer);
    mem.fill(0xa5, heap);
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 24);
    for (let i = 0; i < lw * lh * 4; ++i) mem[lowerAt + i] = random();
    for (let i = 0; i < uw * uh * 4; ++i) mem[upperAt + i] = random();
    const lower = mem.slice(lowerAt, lowerAt + lw * lh * 4), upper = mem.slice(upperAt, upperAt + uw * uh * 4);
    const view = new DataView(m.memory.buffer);
    writeImage(view, args, { data: upperAt, width: uw, height: uh, rowStep: uw * 4 });
    writeImage(view, args + 56, { data: lowerAt, width: lw, height: lh, rowStep: lw * 4 });
    const before = mem.slice();
    assert.equal(kit.composite(region, regionBytes, 1, 1, args, args + 56, args + 56, BigInt(x), BigInt(y), 200, 0, 0xf, 0n, BigInt(lh)), 0);
    const after = new Uint8Array(m.memory.buffer);
    assert.equal(firstChange(before, after, [[lowerAt + lw * 4, lowerAt + lw * lh * 4], [region, region + regionBytes]], heap), -1);
    // Each covered pixel as the module's own merge makes it, one pixel at a time.
    const one = (u, l) => {
      const px = round16(upperAt + uw * uh * 4 + 64);
      const b = new Uint8Array(m.memory.buffer);
      b.set([u[2], u[1], u[0], Math.round((u[3] * 200) / 255)], px);
      b.set([l[2], l[1], l[0], l[3]], px + 16);
      m.merge(px + 16, px, px + 16, px + 3, px + 19, 4, 4, 4, 3, 1, 1);
      return [b[px + 18], b[px + 17], b[px + 16], b[px + 19]];
    };
    for (const [lx, ly] of [[0, 1], [1, 2], [4095, 1], [4096, 2], [8999, 1], [8999, 2], [4500, 0]]) {
      const l = lower.slice((ly * lw + lx) * 4, (ly * lw + lx) * 4 + 4);
      const want = ly < y ? Array.from(l) : one(upper.slice(((ly - y) * uw + lx - x) * 4, ((ly - y) * uw + lx - x) * 4 + 4), l);
      assert.deepEqual(Array.from(after.slice(lowerAt + (ly * lw + lx) * 4, lowerAt + (ly * lw + lx) * 4 + 4)), want, `pixel ${lx}, ${ly}`);
    }
  });

  test(`${name}: what the composite refuses, nothing written outside its region`, () => {
    const { m, kit, heap, args, region } = load(pair);
    const regionBytes = kit.composite_region_bytes();
    const at = region + regionBytes + 64;
    const mem = new Uint8Array(m.memory.buffer);
    const ok = { region, regionBytes, func: 1, op: 1, x: 0n, y: 0n, opacity: 255, mask: 0, samples: 0xf, row0: 0n, row1: 2n };
    const image = { data: at, width: 3, height: 2, rowStep: 12 };
    const cases = [
      ['the opacity 256 (which a byte would take for 0)', { opacity: 256 }],
      ['the opacity -1', { opacity: -1 }],
      ['a function beyond the catalogue', { func: m.get_blend_func_count() }],
      ['a function -1', { func: -1 }],
      ['an op other than blend and merge', { op: 2 }],
      ['a sample bit beyond the fourth', { samples: 0x1f }],
      ['rows beyond the lower image', { row1: 3n }],
      ['rows from after their end', { row0: 2n, row1: 1n }],
      ['a region one byte short', { regionBytes: regionBytes - 1 }],
      ['a region not 16-byte aligned', { region: region + 8, regionBytes: regionBytes + 8 }],
      ['a region that wraps round the address space', { region: 0xfffffff0 | 0 }],
      ['a mask plane without data', { mask: 'empty' }],
      ['an upper image of 5 samples', {}, { samples: 5 }],
      ['an upper image without data', {}, { data: 0 }],
      ['an upper image with an alpha both among its samples and apart', {}, { alpha: at + 100 }],
      ['an out image of another size', {}, {}, { width: 2 }],
    ];
    for (const [what, args0, upperChange = {}, outChange = {}] of cases) {
      mem.fill(0xa5, heap);
      mem.fill(0x80, at, at + 24);
      const a = { ...ok, ...args0 };
      const view = new DataView(m.memory.buffer);
      writeImage(view, args, { ...image, ...upperChange });
      writeImage(view, args + 56, image);
      writeImage(view, args + 112, { ...image, ...outChange });
      let mask = a.mask;
      if (mask === 'empty') {
        mask = args + 168;
        for (let i = 0; i < 12; ++i) mem[mask + i] = 0;
      }
      const before = mem.slice();
      const r = kit.composite(a.region, a.regionBytes, a.func, a.op, args, args + 56, args + 112, a.x, a.y, a.opacity, mask,
                              a.samples, a.row0, a.row1);
      assert.equal(r, -1, what);
      assert.equal(firstChange(before, new Uint8Array(m.memory.buffer), [[region, region + regionBytes]], heap), -1, what);
    }
    // And the same arguments, unchanged, are taken.
    writeImage(new DataView(m.memory.buffer), args, image);
    writeImage(new DataView(m.memory.buffer), args + 112, image);
    assert.equal(kit.composite(region, regionBytes, 1, 1, args, args + 56, args + 112, 0n, 0n, 255, 0, 0xf, 0n, 2n), 0);
  });
}
