// Pixels per second of pallemo.wasm (SIMD128) and pallemo-scalar.wasm in node: every kernel,
// shape and kind of rows of the native benchmark at 1920 pixels, on the very bytes it composites
// (the files `pallemo_calls rows DIR` writes), laid out in the module's memory as a JavaScript
// host lays them out. Prints Google Benchmark's JSON format, which table.py reads.
//   node bench/wasm_bench.mjs ROWS_DIR WASM_DIR [MIN_SECONDS] > wasm.json
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const [rowsDir, wasmDir, minArg] = process.argv.slice(2);
const minSeconds = Number(minArg ?? 0.1);
const repetitions = 3;
const files = { simd128: 'pallemo.wasm', scalar: 'pallemo-scalar.wasm' };
const { row: n, rows: kinds, shapes } = JSON.parse(readFileSync(join(rowsDir, 'rows.json'), 'utf8'));

function load(file) {
  const e = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(join(wasmDir, file))), {}).exports;
  return { e, heap: e.__heap_base.value };
}

// The window of a shape as the native benchmark has it, each stream from __heap_base up at a
// 16-byte boundary: src, dst, src alpha, dst alpha, out (zeroed).
function place(m, shape, kind) {
  const bytes = readFileSync(join(rowsDir, `${shape.name}-${kind}.bin`));
  const px = n * shape.step;
  const streams = { src: bytes.subarray(0, px), dst: bytes.subarray(px, 2 * px),
    srcAlpha: bytes.subarray(2 * px, 2 * px + n), dstAlpha: bytes.subarray(2 * px + n, 2 * px + 2 * n),
    out: new Uint8Array(n * (shape.channels + 1)) };
  const at = {};
  let next = m.heap;
  for (const [name, s] of Object.entries(streams)) {
    at[name] = next;
    next += (s.length + 15) & ~15;
  }
  while (m.e.memory.buffer.byteLength < next) m.e.memory.grow(1);
  for (const [name, s] of Object.entries(streams)) new Uint8Array(m.e.memory.buffer).set(s, at[name]);
  if (shape.inside) at.srcAlpha = at.src + shape.channels, at.dstAlpha = at.dst + shape.channels;
  return at;
}

// One call of a kernel on a placed window, as compose_bench makes it.
function caller(m, shape, op, func, at) {
  const astep = shape.inside ? shape.step : 1;
  if (op === 'blend') return () => m.e.blend(at.dst, at.src, at.srcAlpha, shape.step, astep, shape.channels, n, func);
  return () => m.e.merge(at.out, at.src, at.dst, at.srcAlpha, at.dstAlpha, shape.step, astep, astep,
    shape.channels, n, func);
}

// Pixels per second of `call`: batches of calls until minSeconds have passed.
function rate(call) {
  let calls = 0, batch = 16;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < minSeconds) {
    for (let i = 0; i < batch; ++i) call();
    calls += batch;
    batch = Math.min(batch * 2, 256);
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  return (calls * n) / elapsed;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const modules = Object.fromEntries(Object.entries(files).map(([variant, file]) => [variant, load(file)]));
const benchmarks = [];
for (const kind of kinds)
  for (const shape of shapes)
    for (const op of ['blend', 'merge'])
      for (const [funcName, func] of [['niti', 0], ['gray', 1]])
        for (const [variant, m] of Object.entries(modules)) {
          const call = caller(m, shape, op, func, place(m, shape, kind));
          rate(call);  // warm-up: the engine's optimizing tier takes over hot functions
          const runs = Array.from({ length: repetitions }, () => rate(call));
          benchmarks.push({ run_name: [op, funcName, shape.name, n, kind, variant].join('/'), run_type: 'aggregate',
            aggregate_name: 'median', items_per_second: median(runs) });
        }
console.log(JSON.stringify({ context: { engine: `node ${process.version}`, repetitions }, benchmarks }, null, 1));
