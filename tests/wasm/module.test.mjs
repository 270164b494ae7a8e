// pallemo.wasm and pallemo-scalar.wasm as a JavaScript host loads them: what they import and
// export, the catalogue, the worked values of every export and layout, and spans of every fast
// layout, each stream in turn placed against the end of the memory so that a read or write past
// its last byte traps. The SIMD128 file must give the scalar file's bytes.
//   PALLEMO_WASM_DIR=build/wasm32/bin node --test tests/wasm/
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const dir = process.env.PALLEMO_WASM_DIR ?? 'build/wasm32/bin';
const files = ['pallemo.wasm', 'pallemo-scalar.wasm'];
const exportNames = ['get_blend_func_count', 'get_blend_func_key', 'get_blend_func_name', 'blend', 'merge'];

// A module instantiated as a browser would, with no imports at all.
function load(file) {
  const module = new WebAssembly.Module(readFileSync(join(dir, file)));
  const instance = new WebAssembly.Instance(module, {});
  const e = instance.exports;
  return { module, e, memory: e.memory, heap: e.__heap_base.value };
}

const cstring = (m, at) => {
  const bytes = new Uint8Array(m.memory.buffer);
  let end = at;
  while (bytes[end] !== 0) ++end;
  return bytes.slice(at, end);
};

// Copies each stream into the memory, `fenced` (a name) against its end and the rest from
// __heap_base up, runs `call` with their addresses, and gives back every stream's bytes after.
function run(m, streams, fenced, call) {
  const total = Object.values(streams).reduce((n, s) => n + s.length, 0);
  const need = m.heap + total + 64;
  while (m.memory.buffer.byteLength < need) m.memory.grow(1);
  const at = {};
  let next = m.heap;
  for (const [name, bytes] of Object.entries(streams)) {
    if (name === fenced) continue;
    at[name] = next;
    next += bytes.length + 16;
  }
  if (fenced) at[fenced] = m.memory.buffer.byteLength - streams[fenced].length;
  const mem = () => new Uint8Array(m.memory.buffer);
  for (const [name, bytes] of Object.entries(streams)) mem().set(bytes, at[name]);
  call(at);
  const after = {};
  for (const [name, bytes] of Object.entries(streams)) after[name] = mem().slice(at[name], at[name] + bytes.length);
  return after;
}

for (const file of files) {
  test(`${file} imports nothing and exports the five functions, its memory and __heap_base`, () => {
    const { module, heap } = load(file);
    assert.deepEqual(WebAssembly.Module.imports(module), []);
    const exports = WebAssembly.Module.exports(module).map((x) => `${x.name}:${x.kind}`).sort();
    assert.deepEqual(exports, [...exportNames.map((n) => `${n}:function`), 'memory:memory', '__heap_base:global'].sort());
    assert.ok(heap > 0 && heap % 16 === 0, `__heap_base ${heap}`);
  });

  test(`${file}: the catalogue`, () => {
    const m = load(file);
    assert.equal(m.e.get_blend_func_count(), 2);
    assert.equal(new TextDecoder().decode(cstring(m, m.e.get_blend_func_key(0))), 'niti');
    assert.equal(new TextDecoder().decode(cstring(m, m.e.get_blend_func_key(1))), 'gray');
    for (const i of [-1, 2]) {
      assert.equal(m.e.get_blend_func_key(i), 0);
      assert.deepEqual([...cstring(m, m.e.get_blend_func_name(i))], []);
    }
    const sjis = new TextDecoder('shift_jis');
    assert.equal(sjis.decode(cstring(m, m.e.get_blend_func_name(0))), '二値化（修正版）');
    assert.equal(sjis.decode(cstring(m, m.e.get_blend_func_name(1))), 'グレースケール化');
    assert.equal(cstring(m, m.e.get_blend_func_name(0)).length, 16);
  });

  // The worked values the C host checks, each stream fenced in turn.
  const worked = [
    { what: 'blend niti mono', op: 'blend', step: 1, channels: 1, count: 2, func: 0, astep: [1],
      s: { dst: [77, 77], src: [99, 100], a0: [100, 100] }, want: { dst: [0, 77] } },
    { what: 'blend gray mono', op: 'blend', step: 1, channels: 1, count: 1, func: 1, astep: [0],
      s: { dst: [255], src: [0], a0: [128] }, want: { dst: [127] } },
    { what: 'blend gray colour at step 4', op: 'blend', step: 4, channels: 3, count: 2, func: 1, astep: [1],
      s: { dst: [255, 255, 255, 1, 10, 20, 30, 2], src: [0, 0, 255, 9, 255, 255, 255, 9], a0: [128, 255] },
      want: { dst: [165, 165, 165, 1, 255, 255, 255, 2] } },
    { what: 'blend niti colour at step 4', op: 'blend', step: 4, channels: 3, count: 2, func: 0, astep: [1],
      s: { dst: [255, 255, 255, 1, 10, 20, 30, 2], src: [0, 0, 255, 9, 255, 255, 255, 9], a0: [128, 255] },
      want: { dst: [0, 0, 0, 1, 10, 20, 30, 2] } },
    { what: 'merge gray mono', op: 'merge', step: 1, channels: 1, count: 1, func: 1, astep: [1, 1],
      s: { out: [0, 0], src: [200], dst: [100], a0: [128], a1: [128] }, want: { out: [167, 191] } },
    { what: 'merge niti mono', op: 'merge', step: 1, channels: 1, count: 2, func: 0, astep: [1, 1],
      s: { out: [0, 0, 0, 0], src: [200, 9], dst: [100, 90], a0: [128, 10], a1: [128, 33] },
      want: { out: [100, 128, 0, 255] } },
    { what: 'merge gray colour', op: 'merge', step: 3, channels: 3, count: 2, func: 1, astep: [1, 1],
      s: { out: new Array(8).fill(0), src: [255, 255, 255, 0, 0, 255], dst: [255, 255, 255, 10, 20, 30], a0: [1, 77], a1: [1, 0] },
      want: { out: [255, 255, 255, 1, 76, 76, 76, 77] } },
    { what: 'merge niti colour', op: 'merge', step: 3, channels: 3, count: 2, func: 0, astep: [1, 1],
      s: { out: new Array(8).fill(0), src: [255, 255, 255, 0, 0, 255], dst: [255, 255, 255, 10, 20, 30], a0: [1, 77], a1: [1, 0] },
      want: { out: [255, 255, 255, 1, 0, 0, 0, 255] } },
  ];

  test(`${file}: worked values, every stream against the end of the memory in turn`, () => {
    const m = load(file);
    for (const c of worked) {
      const streams = Object.fromEntries(Object.entries(c.s).map(([k, v]) => [k, Uint8Array.from(v)]));
      for (const fenced of [null, ...Object.keys(streams)]) {
        const got = run(m, streams, fenced, (at) => call(m, c, at));
        for (const [name, want] of Object.entries(c.want))
          assert.deepEqual([...got[name]], want, `${c.what}, ${name}${fenced ? `, ${fenced} fenced` : ''}`);
      }
    }
  });
}

function call(m, c, at) {
  if (c.op === 'blend') m.e.blend(at.dst, at.src, at.a0, c.step, c.astep[0], c.channels, c.count, c.func);
  else m.e.merge(at.out, at.src, at.dst, at.a0, at.a1, c.step, c.astep[0], c.astep[1], c.channels, c.count, c.func);
}

// Deterministic bytes that lean to the values where the formulas turn.
function bytes(n, seed) {
  const b = new Uint8Array(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; ++i) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    const r = x & 255;
    b[i] = r < 24 ? [0, 1, 254, 255, 127, 128][r % 6] : r;
  }
  return b;
}

// Spans of each fast layout, long enough for whole blocks and their tails, alpha packed, fixed or
// inside the pixels: both files give the same bytes with each stream against the end.
test('pallemo.wasm gives pallemo-scalar.wasm\'s bytes on every fast layout, fenced', () => {
  const simd = load('pallemo.wasm'), scalar = load('pallemo-scalar.wasm');
  const layouts = [
    { channels: 1, step: 1 }, { channels: 1, step: 2 }, { channels: 3, step: 3 }, { channels: 3, step: 4 },
  ];
  let seed = 1, cases = 0;
  for (const { channels, step } of layouts)
    for (const op of ['blend', 'merge'])
      for (const func of [0, 1])
        for (const count of [1, 15, 16, 17, 33, 47, 64, 100])
          for (const alpha of ['packed', 'fixed', ...(step > channels ? ['inside'] : [])]) {
            const inside = alpha === 'inside';
            // The pixels' last byte is their last sample, or the alpha inside the last pixel.
            const extent = (count - 1) * step + (inside ? step : channels);
            const alen = alpha === 'packed' ? count : alpha === 'fixed' ? 1 : 0;
            const astep = alpha === 'packed' ? 1 : alpha === 'fixed' ? 0 : step;
            const s = { src: bytes(extent, seed++), dst: bytes(extent, seed++) };
            if (alen) { s.a0 = bytes(alen, seed++); if (op === 'merge') s.a1 = bytes(alen, seed++); }
            if (op === 'merge') s.out = bytes(count * (channels + 1), seed++);
            const c = { op, step, channels, count, func, astep: [astep, astep] };
            const place = (at) => {
              if (inside) { at.a0 = at.src + channels; at.a1 = at.dst + channels; }
              call(this_m, c, at);
            };
            let this_m = scalar;
            const want = run(scalar, s, null, place);
            this_m = simd;
            for (const fenced of [null, ...Object.keys(s)]) {
              const got = run(simd, s, fenced, place);
              const name = op === 'blend' ? 'dst' : 'out';
              assert.deepEqual(got[name], want[name],
                `${op} ${func ? 'gray' : 'niti'} channels ${channels} step ${step} count ${count} alpha ${alpha}` +
                (fenced ? `, ${fenced} fenced` : ''));
              ++cases;
            }
          }
  assert.ok(cases > 500);
});
