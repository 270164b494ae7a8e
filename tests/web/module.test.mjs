// pallemo.mjs in node against pallemo-host: the catalogue, blend and merge with every option,
// the grey layout, the scalar module, and the errors, after each of which the module still works.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { before, describe, test } from 'node:test';
import { hostComposite, missing, outputKind, picture, placedLayer, webModules } from './support.mjs';

const reason = missing();
let m, p;

// The module's result and pallemo-host's file for the same inputs: equal pixels, equal bytes.
function assertSameAsHost(command, func, upper, lower, result, hostFile) {
  const host = m.decodePng(hostFile);
  const kind = outputKind(command, lower, upper);
  assert.deepEqual([host.colour, host.alpha], [kind.colour, kind.alpha], 'kind of file');
  assert.equal(result.width, host.width);
  assert.equal(result.height, host.height);
  assert.ok(Buffer.from(result.data).equals(Buffer.from(host.data)), `${command} ${func}: pixels differ from pallemo-host`);
  assert.ok(Buffer.from(m.encodePng(result, kind)).equals(hostFile), `${command} ${func}: file bytes differ`);
}

// Both commands the module's way and pallemo-host's, placed by `placement`.
function compareWithHost(upper, lower, { x = 0, y = 0, opacity = 100 } = {}, module = p) {
  const layer = x || y || opacity !== 100 ? placedLayer(upper, lower, x, y, opacity) : upper;
  for (const func of ['niti', 'gray']) {
    const b = module.blend(lower, upper, { func, x, y, opacity });
    assertSameAsHost('blend', func, layer, lower, b, hostComposite(m.encodePng, 'blend', func, lower, layer));
    const g = module.merge(upper, lower, { func, x, y, opacity });
    assertSameAsHost('merge', func, layer, lower, g, hostComposite(m.encodePng, 'merge', func, layer, lower));
  }
}

describe('pallemo.mjs', { skip: reason ?? false }, () => {
  before(async () => {
    m = await webModules();
    p = await m.load({ base: m.base });
  });

  test('the catalogue comes from the module, names decoded from Shift_JIS', () => {
    assert.equal(p.simd, m.simdSupported());
    assert.match(p.url, /\/pallemo\.wasm$/);
    assert.deepEqual(p.functions, [
      { index: 0, key: 'niti', name: '二値化（修正版）' },
      { index: 1, key: 'gray', name: 'グレースケール化' },
    ]);
  });

  // Rows of 1100 pixels of 4 bytes take more than one page of row buffers: several bands of
  // pallemo-host's output, and memory that has to grow.
  const pairs = [
    ['colour over colour, lower with alpha', picture(67, 45, { seed: 2 }), picture(67, 45, { seed: 3 })],
    ['grey over grey', picture(40, 30, { seed: 4, colour: false }), picture(40, 30, { seed: 5, colour: false })],
    ['grey layer over a colour canvas without alpha', picture(33, 21, { seed: 6, colour: false }), picture(33, 21, { seed: 7, alpha: false })],
    ['colour layer over a grey canvas without alpha', picture(19, 90, { seed: 8 }), picture(19, 90, { seed: 9, colour: false, alpha: false })],
    ['wide and tall enough for many bands', picture(1100, 130, { seed: 10 }), picture(1100, 130, { seed: 11 })],
  ];
  for (const [name, upper, lower] of pairs)
    test(`blend and merge as pallemo-host: ${name}`, () => compareWithHost(upper, lower));

  const places = [
    { x: 5, y: 3 }, { x: -7, y: -4 }, { x: 30, y: -10 }, { x: -20, y: 12, opacity: 50 },
    { opacity: 0 }, { opacity: 12.5 }, { opacity: 99.7 }, { opacity: 0.2 }, { x: 60, y: 0 }, { x: 0, y: -30 },
  ];
  test('a layer placed anywhere, at any opacity, is the same as pallemo-host on the layer so placed', () => {
    // Every alpha, 0 to 255, lies under every opacity.
    const upper = picture(32, 25, { seed: 12, alpha: 'ramp' }), lower = picture(50, 30, { seed: 13 });
    for (const place of places) compareWithHost(upper, lower, place);
    // A grey pair keeps to grey rows wherever it lies.
    const gu = picture(20, 20, { seed: 14, colour: false, alpha: 'ramp' }), gl = picture(30, 16, { seed: 15, colour: false });
    compareWithHost(gu, gl, { x: 17, y: -5, opacity: 60 });
  });

  test('a layer entirely outside leaves the lower picture as it was, in a new image', () => {
    const upper = picture(10, 10, { seed: 16 }), lower = picture(20, 20, { seed: 17 });
    for (const [x, y] of [[20, 0], [0, 20], [-10, 0], [0, -10], [-1e6, 1e6]]) {
      const r = p.merge(upper, lower, { func: 'gray', x, y });
      assert.notEqual(r.data, lower.data);
      assert.deepEqual(r.data, lower.data);
    }
  });

  // Placements that cover every row and column, miss some of each, or miss the lower image.
  const intoPlaces = [{}, { x: 5, y: -3, opacity: 60 }, { x: -20, y: 12 }, { x: 50, y: 0 }];
  test('into: the result written over an image of the lower size, every byte as a new image has it', () => {
    const pairs = [[picture(32, 25, { seed: 40, alpha: 'ramp' }), picture(40, 30, { seed: 41 })],
                   [picture(32, 25, { seed: 42, colour: false }), picture(40, 30, { seed: 43, colour: false })]];
    for (const [upper, lower] of pairs)
      for (const place of intoPlaces)
        for (const [op, first, second] of [['blend', lower, upper], ['merge', upper, lower]]) {
          const options = { func: 'gray', ...place };
          const fresh = p[op](first, second, options);
          const into = { width: 40, height: 30, data: new Uint8Array(40 * 30 * 4).fill(0xa5) };
          assert.equal(p[op](first, second, { ...options, into }), into, `${op} returns into`);
          assert.deepEqual(Array.from(into.data), Array.from(fresh.data), `${op} at ${JSON.stringify(place)}`);
          // The lower image's own data: composited in place.
          const copy = { ...lower, data: new Uint8ClampedArray(lower.data) };
          const inPlace = op === 'blend' ? p.blend(copy, upper, { ...options, into: copy }) : p.merge(upper, copy, { ...options, into: copy });
          assert.deepEqual(inPlace.data, fresh.data, `${op} in place at ${JSON.stringify(place)}`);
        }
    // One refused is left as it was.
    const upper = picture(8, 8, { seed: 44 }), before = new Uint8ClampedArray(upper.data);
    assert.throws(() => p.merge(upper, picture(8, 8, { seed: 45 }), { func: 'niti', into: upper }), /must not share memory/);
    assert.deepEqual(upper.data, before);
  });

  test('func takes a key or an index; data a Uint8Array or one that starts off a word boundary', () => {
    const upper = picture(9, 7, { seed: 18 }), lower = picture(9, 7, { seed: 19 });
    const byKey = p.blend(lower, upper, { func: 'gray' });
    assert.deepEqual(p.blend(lower, upper, { func: 1 }), byKey);
    const shifted = new Uint8Array(lower.data.length + 1).subarray(1);
    shifted.set(lower.data);
    assert.deepEqual(p.blend({ ...lower, data: shifted }, { ...upper, data: new Uint8Array(upper.data) }, { func: 'gray' }), byKey);
    assert.ok(byKey.data instanceof Uint8ClampedArray);
  });

  test('the scalar module gives the same results', async () => {
    const scalar = await m.load({ base: m.base, scalar: true });
    assert.equal(scalar.simd, false);
    assert.match(scalar.url, /\/pallemo-scalar\.wasm$/);
    assert.deepEqual(scalar.functions, p.functions);
    compareWithHost(picture(37, 23, { seed: 20 }), picture(37, 23, { seed: 21 }), { x: 3, y: -2, opacity: 33 }, scalar);
  });

  test('memory grows with the widest row and is reused', () => {
    const q = p;
    const wide = picture(5000, 2, { seed: 22 });
    q.merge(wide, wide, { func: 'gray' });
    const after = q.memoryBytes;
    for (let i = 0; i < 5; ++i) q.merge(wide, wide, { func: 'niti', opacity: i * 20 });
    q.blend(picture(10, 10), picture(10, 10), { func: 'gray' });
    assert.equal(q.memoryBytes, after);
  });

  const image = (over = {}) => ({ ...picture(4, 3), ...over });
  const errors = [
    ['an unknown key', () => p.blend(image(), image(), { func: 'grey' }), /unknown function "grey" \(known: niti, gray\)/],
    ['an index outside', () => p.merge(image(), image(), { func: 2 }), /unknown function 2/],
    ['no function', () => p.merge(image(), image(), {}), /unknown function undefined/],
    ['data too short', () => p.blend(image({ data: new Uint8Array(47) }), image(), { func: 0 }), /canvas data holds 47 bytes, but 4x3 RGBA takes 48/],
    ['data of another type', () => p.merge(image({ data: [1, 2, 3] }), image(), { func: 0 }), /upper data must be a Uint8ClampedArray or Uint8Array/],
    ['a width of 0', () => p.merge(image(), image({ width: 0 }), { func: 0 }), /lower width must be a whole number from 1/],
    ['a height of 1.5', () => p.blend(image(), image({ height: 1.5 }), { func: 0 }), /layer height must be a whole number/],
    ['no image', () => p.blend(null, image(), { func: 0 }), /canvas is not an image/],
    ['x not whole', () => p.blend(image(), image(), { func: 0, x: 0.5 }), /x must be a whole number, not 0.5/],
    ['y a string', () => p.blend(image(), image(), { func: 0, y: '3' }), /y must be a whole number, not the string "3"$/],
    ['opacity a string', () => p.blend(image(), image(), { func: 0, opacity: '50' }), /opacity must be a number from 0 to 100, not the string "50"$/],
    ['a width given as a string', () => p.merge(image({ width: '4' }), image(), { func: 0 }), /upper width must be a whole number from 1 to \d+, not the string "4"$/],
    ['x past what a number holds exactly', () => p.blend(image(), image(), { func: 0, x: 99999999999999999999 }),
     /x is out of range: 100000000000000000000 is not from -9007199254740991 to 9007199254740991/],
    ['options null', () => p.blend(image(), image(), null), /options must be an object, not null/],
    ['opacity over 100', () => p.blend(image(), image(), { func: 0, opacity: 101 }), /opacity must be a number from 0 to 100, not 101/],
    ['opacity NaN', () => p.blend(image(), image(), { func: 0, opacity: NaN }), /opacity must be a number from 0 to 100, not NaN/],
    ['rows wider than a wasm32 memory holds', () => {
      const wide = { width: 2 ** 30, height: 1, data: new Uint8Array(0) };
      p.merge(wide, wide, { func: 0 });
    }, /an image 1073741824 pixels wide is too large for a wasm memory \(rows of at most \d+ pixels\)/],
    ['into of another size', () => p.merge(image(), image(), { func: 0, into: picture(3, 4) }), /into is 3x4, but the result is 4x3/],
    ['into not an image', () => p.blend(image(), image(), { func: 0, into: 5 }), /into is not an image/],
    ['into with data too short', () => p.blend(image(), image(), { func: 0, into: image({ data: new Uint8Array(40) }) }),
     /into data holds 40 bytes, but 4x3 RGBA takes 48/],
    ['into the upper image', () => {
      const upper = image();
      p.merge(upper, image(), { func: 0, into: upper });
    }, /into must not share memory with the upper, nor with the lower unless it is its data/],
    ['into part of the canvas', () => {
      const bytes = new Uint8ClampedArray(52), canvas = image({ data: bytes.subarray(0, 48) });
      p.blend(canvas, image(), { func: 0, into: image({ data: bytes.subarray(4) }) });
    }, /into must not share memory with the layer, nor with the canvas unless it is its data/],
  ];
  test('bad arguments throw an Error that says which, and the module goes on working', () => {
    const upper = picture(6, 6, { seed: 23 }), lower = picture(6, 6, { seed: 24 });
    const good = p.merge(upper, lower, { func: 'gray' });
    for (const [name, call, message] of errors) {
      assert.throws(call, (e) => e instanceof Error && message.test(e.message), name);
      assert.deepEqual(p.merge(upper, lower, { func: 'gray' }), good, `after ${name}`);
    }
  });

  test('a call refused for its data leaves the memory as it was', () => {
    const before = p.memoryBytes;
    const wide = { width: 2 ** 24, height: 1, data: new Uint8Array(4) };
    assert.throws(() => p.blend(wide, image(), { func: 0 }), /canvas data holds 4 bytes/);
    assert.equal(p.memoryBytes, before);
  });

  test('a picture too wide for the wasm memory the engine gives throws, and the module goes on working', () => {
    // In a node whose wasm memories stop at 40 pages (2.5 MiB): rows of 400000 pixels need 3.2 MB.
    // After the refusal, two different pictures over several bands give what a fresh module gives
    // in this process, and red at alpha 128 over white gives the worked 165 of the guide.
    const script = `
      const { load } = await import(${JSON.stringify(new URL('pallemo.mjs', m.base).href)});
      const base = new URL(${JSON.stringify(m.base.href)});
      const p = await load({ base });
      const img = (w) => ({ width: w, height: 1, data: new Uint8ClampedArray(w * 4).fill(200) });
      const pic = (w, h, seed) => {
        const data = new Uint8ClampedArray(w * h * 4);
        for (let i = 0, s = seed; i < data.length; ++i) data[i] = (s = (s * 1103515245 + 12345) >>> 0) >>> 24;
        return { width: w, height: h, data };
      };
      const upper = pic(300, 250, 1), lower = pic(300, 250, 2);
      let message = '';
      try { p.blend(img(400000), img(400000), { func: 'gray' }); } catch (e) { message = e.message; }
      const after = Array.from(p.merge(upper, lower, { func: 'gray', x: 7, y: -3, opacity: 60 }).data);
      const fresh = Array.from((await load({ base })).merge(upper, lower, { func: 'gray', x: 7, y: -3, opacity: 60 }).data);
      const white = { width: 1, height: 1, data: new Uint8ClampedArray([255, 255, 255, 255]) };
      const red = { width: 1, height: 1, data: new Uint8ClampedArray([255, 0, 0, 128]) };
      const worked = Array.from(p.blend(white, red, { func: 'gray' }).data);
      console.log(JSON.stringify({ message, same: after.join() === fresh.join(), changed: after.join() !== Array.from(lower.data).join(), worked }));`;
    const r = spawnSync(process.execPath, ['--wasm-max-mem-pages=40', '--input-type=module', '-e', script], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    const { message, same, changed, worked } = JSON.parse(r.stdout);
    assert.match(message, /an image 400000 pixels wide is too large for the wasm memory this engine gives \(3200000 bytes of rows wanted\)/);
    assert.ok(same, 'after the refusal, the result is a fresh module\'s');
    assert.ok(changed, 'the layer changed the picture below');
    assert.deepEqual(worked, [165, 165, 165, 255]);
  });

  test('rows that would reach past 2 GiB of wasm memory are refused, saying so', () => {
    // A 537,919,488 x 1 canvas with a 1 x 1 layer at its last column: its row ends past 2^31.
    const width = 537919488, canvas = { width, height: 1, data: new Uint8Array(0) };
    const layer = { width: 1, height: 1, data: new Uint8Array([1, 2, 3, 255]) };
    assert.throws(() => p.blend(canvas, layer, { func: 'gray', x: width - 1 }),
      /an image 537919488 pixels wide is too large for a wasm memory \(rows of at most \d+ pixels\)/);
  });

  test('into over another SharedArrayBuffer object of the same memory as the upper image is refused', () => {
    const upper = picture(8, 6, { seed: 50 }), lower = picture(8, 6, { seed: 51 });
    const sab = new SharedArrayBuffer(8 * 6 * 4 * 2);
    const layer = { width: 8, height: 6, data: new Uint8Array(sab, 0, 8 * 6 * 4) };
    layer.data.set(upper.data);
    const before = Array.from(layer.data);
    const alias = structuredClone(sab);
    assert.notEqual(alias, sab);
    for (const at of [0, 16 * 4, 8 * 6 * 4 - 4]) {
      const into = { width: 8, height: 6, data: new Uint8Array(alias, at, 8 * 6 * 4) };
      assert.throws(() => p.merge(layer, lower, { func: 'gray', into }), /into must not share memory with the upper/, `into at ${at}`);
      assert.deepEqual(Array.from(layer.data), before, 'the layer is as it was');
    }
    // The same memory past the layer's last byte, another memory altogether, and the lower
    // image's own data through another object: allowed.
    const past = { width: 8, height: 6, data: new Uint8Array(alias, 8 * 6 * 4, 8 * 6 * 4) };
    assert.deepEqual(Array.from(p.merge(layer, lower, { func: 'gray', into: past }).data),
      Array.from(p.merge(upper, lower, { func: 'gray' }).data));
    const other = { width: 8, height: 6, data: new Uint8Array(new SharedArrayBuffer(8 * 6 * 4)) };
    assert.deepEqual(Array.from(p.merge(layer, lower, { func: 'gray', into: other }).data),
      Array.from(p.merge(upper, lower, { func: 'gray' }).data));
    const lowerShared = { width: 8, height: 6, data: new Uint8Array(new SharedArrayBuffer(8 * 6 * 4)) };
    lowerShared.data.set(lower.data);
    const inPlace = { width: 8, height: 6, data: new Uint8Array(structuredClone(lowerShared.data.buffer)) };
    p.merge(upper, lowerShared, { func: 'gray', into: inPlace });
    assert.deepEqual(Array.from(lowerShared.data), Array.from(p.merge(upper, lower, { func: 'gray' }).data));
  });

  test('into may be a separate view of the same buffer as the images; only bytes shared are refused', () => {
    // Node's small Buffers are views of one pool: three of a picture's size lie side by side.
    const upper = picture(5, 4, { seed: 54 }), lower = picture(5, 4, { seed: 55 }), bytes = 5 * 4 * 4;
    const view = (b) => ({ width: 5, height: 4, data: new Uint8Array(b.buffer, b.byteOffset, bytes) });
    const [u, l, o] = [Buffer.from(upper.data), Buffer.from(lower.data), Buffer.from(new Uint8Array(bytes))];
    assert.ok(u.buffer === o.buffer && l.buffer === o.buffer, 'small Buffers share a pool');
    const expected = Array.from(p.merge(upper, lower, { func: 'niti', x: 1, y: 1 }).data);
    assert.deepEqual(Array.from(p.merge(view(u), view(l), { func: 'niti', x: 1, y: 1, into: view(o) }).data), expected);
    // One buffer cut in three: the upper image, the lower, and the result; then the result moved a
    // pixel into the upper image, and into the lower.
    const one = new Uint8Array(bytes * 3 + 4);
    const at = (offset) => ({ width: 5, height: 4, data: one.subarray(offset, offset + bytes) });
    one.set(upper.data, 0);
    one.set(lower.data, bytes);
    assert.deepEqual(Array.from(p.merge(at(0), at(bytes), { func: 'niti', x: 1, y: 1, into: at(2 * bytes) }).data), expected);
    for (const [what, into, role] of [['the upper image\'s last pixel', at(bytes - 4), 'upper'], ['the lower image but not its data', at(bytes + 4), 'lower']])
      assert.throws(() => p.merge(at(0), at(bytes), { func: 'niti', into }), new RegExp(`into must not share memory with the upper`), `into over ${what} (${role})`);
  });

  test('pallemo.mjs and png.mjs each run from a folder of their own files alone', async () => {
    const { copyFileSync } = await import('node:fs');
    const { join } = await import('node:path');
    const { pathToFileURL, fileURLToPath } = await import('node:url');
    const { tempDir } = await import('./support.mjs');
    const from = fileURLToPath(m.base);
    for (const [module, files, use] of [
      ['pallemo.mjs', ['pallemo.wasm', 'pallemo-scalar.wasm', 'pallemo-kit.wasm', 'pallemo-kit-scalar.wasm'], async (mod) => {
        const q = await mod.load();
        return Array.from(q.blend(picture(3, 2, { seed: 56 }), picture(3, 2, { seed: 57 }), { func: 'gray' }).data);
      }, () => Array.from(p.blend(picture(3, 2, { seed: 56 }), picture(3, 2, { seed: 57 }), { func: 'gray' }).data)],
      ['png.mjs', ['png.wasm'], async (mod) => Array.from(mod.decodePng(mod.encodePng(picture(3, 2, { seed: 58 }), { colour: true, alpha: true })).data),
       () => Array.from(picture(3, 2, { seed: 58 }).data)],
    ].map(([a, b, c, d]) => [a, b, { run: c, expected: d }])) {
      const t = tempDir();
      try {
        for (const f of [module, ...files]) copyFileSync(join(from, f), t.path(f));
        const mod = await import(pathToFileURL(t.path(module)).href);
        assert.deepEqual(await use.run(mod), use.expected(), module);
      } finally {
        t.remove();
      }
    }
  });

  test('an image\'s width, height and data are each read once, and only what was read is used', () => {
    const good = picture(6, 5, { seed: 52 }), other = picture(6, 5, { seed: 53 });
    const expected = Array.from(p.blend(other, good, { func: 'niti' }).data);
    // A layer whose properties answer one thing first and another after.
    const reads = { width: 0, height: 0, data: 0 };
    const shifty = {
      get width() { return ++reads.width === 1 ? 6 : 600000; },
      get height() { return ++reads.height === 1 ? 5 : 0; },
      get data() { return ++reads.data === 1 ? good.data : new Uint8Array(3); },
    };
    assert.deepEqual(Array.from(p.blend(other, shifty, { func: 'niti' }).data), expected);
    assert.deepEqual(reads, { width: 1, height: 1, data: 1 });
    // And one whose first answers are wrong is refused for them, whatever it says after.
    let n = 0;
    const late = { get width() { return n++ ? 6 : 0.5; }, height: 5, data: good.data };
    assert.throws(() => p.blend(other, late, { func: 'niti' }), /layer width must be a whole number from 1 to \d+, not 0.5/);
  });
});
