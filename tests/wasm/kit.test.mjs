// The host kit's WebAssembly files as a JavaScript host uses them, beside the module's own file,
// against the shared table of cases: the opacity byte, placement and RGBA rows through the
// module, with the rows placed against the end of the memory, and every byte outside the rows
// left as it was. The SIMD128 pair and the scalar pair give the same bytes.
//   PALLEMO_WASM_DIR=build/wasm32/bin node --test tests/wasm/
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { casesOf, pixelsOf } from '../hostkit/cases.mjs';

const dir = process.env.PALLEMO_WASM_DIR ?? 'build/wasm32/bin';
const pairs = [
  ['pallemo.wasm', 'pallemo-kit.wasm'],
  ['pallemo-scalar.wasm', 'pallemo-kit-scalar.wasm'],
];

function load([moduleFile, kitFile]) {
  const m = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(join(dir, moduleFile))), {}).exports;
  const kitModule = new WebAssembly.Module(readFileSync(join(dir, kitFile)));
  const kit = new WebAssembly.Instance(kitModule, { env: { memory: m.memory, blend: m.blend, merge: m.merge } }).exports;
  return { m, kit, kitModule, heap: m.__heap_base.value };
}

for (const pair of pairs) {
  const name = pair.join(' + ');

  test(`${name}: the kit imports the memory, blend and merge, and exports its three functions`, () => {
    const { kitModule } = load(pair);
    const kinds = (list) => list.map((x) => `${x.module ? x.module + '.' : ''}${x.name}:${x.kind}`).sort();
    assert.deepEqual(kinds(WebAssembly.Module.imports(kitModule)), ['env.blend:function', 'env.memory:memory', 'env.merge:function']);
    assert.deepEqual(kinds(WebAssembly.Module.exports(kitModule)), ['compose_rgba_rows:function', 'opacity_byte:function', 'place:function']);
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

  test(`${name}: rows, against the end of the memory, nothing else written`, () => {
    const { m, kit, heap } = load(pair);
    for (const { line, words } of casesOf('row')) {
      const upper = pixelsOf(words[4]), lower = pixelsOf(words[5]), expected = pixelsOf(words[7]);
      const width = lower.length / 4, rowBytes = lower.length;
      // Two rows each, the same row twice, the lower rows ending at the memory's last byte and
      // the upper rows at the heap's start, a gap of 8 bytes between the two upper rows.
      const end = m.memory.buffer.byteLength, lowerAt = end - 2 * rowBytes, upperAt = heap, upperStride = rowBytes + 8;
      const mem = new Uint8Array(m.memory.buffer);
      mem.fill(0xa5, heap);
      mem.set(lower, lowerAt);
      mem.set(lower, lowerAt + rowBytes);
      mem.set(upper, upperAt);
      mem.set(upper, upperAt + upperStride);
      const before = mem.slice(heap);
      kit.compose_rgba_rows(words[1] === 'blend' ? 0 : 1, words[2] === 'niti' ? 0 : 1, lowerAt, rowBytes, upperAt,
                            upperStride, width, 2, kit.opacity_byte(Number(words[3])));
      const after = new Uint8Array(m.memory.buffer);
      assert.deepEqual(after.slice(lowerAt, lowerAt + rowBytes), expected, line);
      assert.deepEqual(after.slice(lowerAt + rowBytes, end), expected, line);
      // Outside the four rows every byte is as it was.
      for (let i = heap; i < lowerAt; ++i) {
        const inUpper = (i >= upperAt && i < upperAt + rowBytes) || (i >= upperAt + upperStride && i < upperAt + upperStride + rowBytes);
        if (!inUpper && after[i] !== before[i - heap]) assert.fail(`${line}: byte ${i} changed`);
      }
    }
  });
}
