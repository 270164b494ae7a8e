// pallemo.mjs reads a module's catalogue within the host kit's bounds: a module that claims two
// billion functions, or a key without a terminator within 256 bytes, is refused with a message
// at load instead of being read; so is one whose key reads as another function's index or
// repeats an earlier key, with the kit's words. The modules are made here, byte by byte, with the five exports
// of the real one, beside the real kit file.
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, describe, test } from 'node:test';
import { missing, webModules } from './support.mjs';

const reason = missing();

// Signed LEB128, as i32.const takes its value.
function sleb(v) {
  const out = [];
  for (;;) {
    const byte = v & 0x7f;
    v >>= 7;
    if ((v === 0 && !(byte & 0x40)) || (v === -1 && byte & 0x40)) return [...out, byte];
    out.push(byte | 0x80);
  }
}
const uleb = (n) => (n < 128 ? [n] : [(n & 0x7f) | 0x80, ...uleb(n >>> 7)]);
const section = (id, bytes) => [id, ...uleb(bytes.length), ...bytes];
const name = (s) => [s.length, ...Array.from(s, (c) => c.charCodeAt(0))];
const I32 = 0x7f;

// A module whose catalogue claims `count` functions whose keys are the string at `keyAt` (the
// i-th at keyAt + i x keyStep), with `data` placed at 16 in its memory; blend and merge do nothing.
function oddModule(count, keyAt, data, keyStep = 0) {
  const types = [4, 0x60, 0, 1, I32, 0x60, 1, I32, 1, I32, 0x60, 8, ...Array(8).fill(I32), 0, 0x60, 11,
    ...Array(11).fill(I32), 0];
  const exports = [
    ['get_blend_func_count', 0, 0], ['get_blend_func_key', 0, 1], ['get_blend_func_name', 0, 2],
    ['blend', 0, 3], ['merge', 0, 4], ['memory', 2, 0], ['__heap_base', 3, 0]];
  const body = (code) => [code.length + 1, 0, ...code];
  const constant = (v) => [0x41, ...sleb(v), 0x0b];
  // local.get 0, i32.const keyStep, i32.mul, i32.const keyAt, i32.add
  const keyOf = keyStep ? [0x20, 0, 0x41, ...sleb(keyStep), 0x6c, 0x41, ...sleb(keyAt), 0x6a, 0x0b] : constant(keyAt);
  const code = [5, ...body(constant(count)), ...body(keyOf), ...body(constant(0)), ...body([0x0b]),
    ...body([0x0b])];
  return new Uint8Array([
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
    ...section(1, types),
    ...section(3, [5, 0, 1, 1, 2, 3]),
    ...section(5, [1, 0, 2]), // two pages, as the kit's files ask of the memory they share
    ...section(6, [1, I32, 0, ...constant(4096)]),
    ...section(7, [exports.length, ...exports.flatMap(([n, kind, index]) => [...name(n), kind, index])]),
    ...section(10, code),
    ...section(11, [1, 0, ...constant(16), ...uleb(data.length), ...data]),
  ]);
}

describe('the catalogue of a module pallemo.mjs loads', { skip: reason ?? false }, () => {
  const folder = mkdtempSync(join(tmpdir(), 'pallemo-catalogue-'));
  after(() => rmSync(folder, { recursive: true, force: true }));

  // The odd module as the scalar file beside the real scalar kit, loaded as a page loads it.
  async function loadOdd(bytes) {
    const m = await webModules();
    writeFileSync(join(folder, 'pallemo-scalar.wasm'), bytes);
    copyFileSync(new URL('pallemo-kit-scalar.wasm', m.base), join(folder, 'pallemo-kit-scalar.wasm'));
    return m.load({ base: pathToFileURL(join(folder, '/')), scalar: true });
  }

  const key = [...Array.from('k', (c) => c.charCodeAt(0)), 0];
  const endless = [...Array(300).fill(0x61), 0];

  test('a module like the real one in shape loads: the test modules are sound', async () => {
    const p = await loadOdd(oddModule(1, 16, key));
    assert.deepEqual(p.functions.map((f) => f.key), ['k']);
  });

  test('two billion functions are refused at once', async () => {
    await assert.rejects(loadOdd(oddModule(0x7fffffff, 16, key)), /claims 2147483647 blend functions, where a catalogue holds 0 to 64/);
    await assert.rejects(loadOdd(oddModule(-1, 16, key)), /claims -1 blend functions/);
  });

  // Keys of four bytes each (three and the terminator) from 16 on.
  const keys = (...list) => list.flatMap((k) => [...Array.from(k.padEnd(3, '\0'), (c) => c.charCodeAt(0)), 0]);

  test('a key that reads as another index, or repeats an earlier key, is refused; one that is its own index or only looks like a number loads', async () => {
    const refused = [
      [['1', '0'], /blend function 0 has the key "1", which hosts read as the index of blend function 1: a key that is a number must be its own function's index/],
      [['7', 'k'], /blend function 0 has the key "7", which hosts read as an index: a key that is a number/],
      [['k', '12'], /blend function 1 has the key "12", which hosts read as an index/],
      [['k', 'k'], /blend functions 0 and 1 have the same key "k"/],
      [['a', 'b', 'a'], /blend functions 0 and 2 have the same key "a"/],
    ];
    for (const [list, message] of refused)
      await assert.rejects(loadOdd(oddModule(list.length, 16, keys(...list), 4)), message, list.join(' '));
    for (const list of [['0', '1'], ['01', '+1'], ['k', '1'], ['', '']]) {
      const p = await loadOdd(oddModule(list.length, 16, keys(...list), 4));
      assert.deepEqual(p.functions.map((f) => f.key), list);
    }
  });

  test('a key longer than 256 bytes is refused', async () => {
    await assert.rejects(loadOdd(oddModule(1, 16, endless)), /a string longer than 256 bytes/);
  });
});
