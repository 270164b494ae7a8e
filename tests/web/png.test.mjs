// png.mjs (png.wasm) against libpng, through pallemo-host: every PNG kind decodes to the samples
// pallemo-host reads from it, a damaged file fails in both, saying why in the page's words, and
// png.wasm holds the zlib and libpng pallemo-host is built with.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { deflateSync } from 'node:zlib';
import { crc32, missing, random, runHost, tempDir, webModules } from './support.mjs';

const reason = missing();
let m;

const SAMPLES = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const ADAM7 = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const head = Buffer.alloc(4), tail = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  tail.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, tail]);
}

// Rows of raw samples packed at `depth` bits, each filtered with filter type (row % 5).
function packRows(rows, depth, samples) {
  const out = [];
  rows.forEach((row, r) => {
    const bytes = Buffer.alloc(Math.ceil((row.length * depth) / 8));
    row.forEach((v, i) => {
      if (depth === 16) bytes.writeUInt16BE(v, i * 2);
      else if (depth === 8) bytes[i] = v;
      else bytes[(i * depth) >> 3] |= v << (8 - depth - ((i * depth) % 8));
    });
    out.push(bytes);
    out[r].raw = bytes;
  });
  const bpp = Math.max(1, (samples * depth) >> 3);
  return Buffer.concat(out.map((bytes, r) => {
    const prior = r ? out[r - 1].raw : Buffer.alloc(bytes.length), t = r % 5;
    const f = Buffer.alloc(bytes.length + 1);
    f[0] = t;
    for (let i = 0; i < bytes.length; ++i) {
      const a = i >= bpp ? bytes[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
      const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
      const pred = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][t];
      f[i + 1] = (bytes[i] - pred) & 0xff;
    }
    return f;
  }));
}

// A PNG of any kind from seeded raw samples, written here without libpng or png.mjs.
function makePng({ width, height, type, depth, interlaced = false, palette, trns, seed = 1, extra = [] }) {
  const next = random(seed), samples = SAMPLES[type], max = 2 ** depth - 1;
  const value = () => (depth === 16 ? ((next() << 8) | next()) : next() & max);
  const pixels = Array.from({ length: height }, () => Array.from({ length: width * samples }, value));
  // Make the tRNS colour appear, so the key is exercised.
  if (trns?.key) for (let y = 0; y < height; y += 2) pixels[y].splice(0, trns.key.length, ...trns.key);
  const passes = interlaced ? ADAM7 : [[0, 0, 1, 1]];
  const data = Buffer.concat(passes.map(([x0, y0, dx, dy]) => {
    const rows = [];
    for (let y = y0; y < height; y += dy) {
      const row = [];
      for (let x = x0; x < width; x += dx) row.push(...pixels[y].slice(x * samples, (x + 1) * samples));
      if (row.length) rows.push(row);
    }
    return packRows(rows, depth, samples);
  }));
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([depth, type, 0, 0, interlaced ? 1 : 0], 8);
  const chunks = [chunk('IHDR', ihdr)];
  if (palette) chunks.push(chunk('PLTE', Buffer.from(Array.from({ length: palette * 3 }, next))));
  if (trns) {
    const t = trns.alphas ? Buffer.from(trns.alphas)
      : Buffer.concat(trns.key.map((v) => { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; }));
    chunks.push(chunk('tRNS', t));
  }
  chunks.push(...extra.filter((e) => e.before).map((e) => e.chunk));
  chunks.push(chunk('IDAT', deflateSync(data)));
  chunks.push(...extra.filter((e) => !e.before).map((e) => e.chunk));
  chunks.push(chunk('IEND', Buffer.alloc(0)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), ...chunks]);
}

// A chunk whose CRC is wrong.
const damaged = (type, data) => { const c = chunk(type, data); c[c.length - 1] ^= 1; return c; };

const KINDS = [
  ...[1, 2, 4, 8, 16].map((depth) => ({ name: `grey ${depth}-bit`, type: 0, depth })),
  { name: 'grey 1-bit, tRNS', type: 0, depth: 1, trns: { key: [1] } },
  { name: 'grey 2-bit, tRNS', type: 0, depth: 2, trns: { key: [2] } },
  { name: 'grey 1-bit, tRNS out of range', type: 0, depth: 1, trns: { key: [3] } },
  { name: 'grey 8-bit, tRNS', type: 0, depth: 8, trns: { key: [77] } },
  { name: 'grey 16-bit, tRNS', type: 0, depth: 16, trns: { key: [0x1234] } },
  { name: 'grey-alpha 8-bit', type: 4, depth: 8 },
  { name: 'grey-alpha 16-bit', type: 4, depth: 16 },
  { name: 'RGB 8-bit', type: 2, depth: 8 },
  { name: 'RGB 16-bit', type: 2, depth: 16 },
  { name: 'RGB 8-bit, tRNS', type: 2, depth: 8, trns: { key: [10, 20, 30] } },
  { name: 'RGB 16-bit, tRNS', type: 2, depth: 16, trns: { key: [0x0102, 0x0304, 0x0506] } },
  { name: 'RGB 8-bit, a palette suggested', type: 2, depth: 8, palette: 16 },
  { name: 'RGBA 8-bit', type: 6, depth: 8 },
  { name: 'RGBA 16-bit', type: 6, depth: 16 },
  ...[1, 2, 4, 8].map((depth) => ({ name: `palette ${depth}-bit`, type: 3, depth, palette: 2 ** depth })),
  { name: 'palette 8-bit, tRNS for some entries', type: 3, depth: 8, palette: 256, trns: { alphas: [0, 128, 255, 7] } },
  { name: 'palette 2-bit, tRNS for every entry', type: 3, depth: 2, palette: 4, trns: { alphas: [9, 99, 199, 0] } },
  { name: 'palette 4-bit, indices past a palette of 5', type: 3, depth: 4, palette: 5, trns: { alphas: [1, 2] } },
  { name: 'interlaced grey 1-bit', type: 0, depth: 1, interlaced: true },
  { name: 'interlaced palette 4-bit, tRNS', type: 3, depth: 4, palette: 16, interlaced: true, trns: { alphas: [50, 60] } },
  { name: 'interlaced RGB 8-bit', type: 2, depth: 8, interlaced: true },
  { name: 'interlaced RGBA 16-bit', type: 6, depth: 16, interlaced: true },
  { name: 'tRNS after the image data, ignored', type: 2, depth: 8, extra: [{ chunk: chunk('tRNS', Buffer.alloc(6)) }] },
  { name: 'a damaged ancillary chunk, dropped', type: 0, depth: 8,
    extra: [{ before: true, chunk: damaged('tRNS', Buffer.from([0, 5])) }, { chunk: chunk('tEXt', Buffer.from('a\0b')) }] },
  { name: 'a tRNS too long for the palette, ignored', type: 3, depth: 8, palette: 3, trns: { alphas: [1, 2, 3, 4] } },
  { name: 'a palette longer than the bit depth indexes, tRNS for entries past that', type: 3, depth: 1, palette: 4,
    trns: { alphas: [10, 20, 30] } },
];
const SIZES = [[13, 7], [1, 1], [3, 2], [9, 10]];

describe('png.mjs', { skip: reason ?? false }, () => {
  let t;
  before(async () => {
    m = await webModules();
    t = tempDir();
  });
  after(() => t.remove());

  // pallemo-host's reading of a file: blended under a layer that is transparent everywhere
  // ("niti" then changes nothing), written back as the samples it read.
  function hostReads(file, width, height) {
    writeFileSync(t.path('in.png'), file);
    const clear = { width, height, data: new Uint8ClampedArray(width * height * 4) };
    writeFileSync(t.path('clear.png'), m.encodePng(clear, { colour: false, alpha: true }));
    const r = runHost(['blend', '--func', 'niti', t.path('in.png'), t.path('clear.png'), t.path('out.png')], t.path('out.png'));
    return r.status === 0 ? m.decodePng(r.file) : r;
  }

  for (const kind of KINDS)
    test(`decodes as libpng reads it: ${kind.name}`, () => {
      for (const [width, height] of kind.interlaced ? SIZES : SIZES.slice(0, 2)) {
        const file = makePng({ ...kind, width, height, seed: width * 31 + height });
        const ours = m.decodePng(file), host = hostReads(file, width, height);
        assert.ok(host.data, `pallemo-host could not read it: ${host.stderr}`);
        assert.deepEqual([ours.width, ours.height, ours.colour, ours.alpha], [width, height, host.colour, host.alpha]);
        assert.ok(Buffer.from(ours.data).equals(Buffer.from(host.data)), `${width}x${height}: samples differ from libpng's`);
      }
    });

  const good = makePng({ width: 8, height: 8, type: 2, depth: 8 });
  const idat = good.indexOf('IDAT') - 4;
  const ihdr = makePng({ width: 8, height: 8, type: 2, depth: 8 }).subarray(8, 33);
  const withIhdr = (patch) => {
    const h = Buffer.from(ihdr.subarray(8, 21));
    patch(h);
    return Buffer.concat([good.subarray(0, 8), chunk('IHDR', h), good.subarray(33)]);
  };
  const withData = (data) => Buffer.concat([good.subarray(0, idat), chunk('IDAT', data), chunk('IEND', Buffer.alloc(0))]);
  const rows = Buffer.alloc(8 * 25);
  // `good` with chunks before and after its IDAT chunk, and its zlib stream.
  const iend = good.subarray(good.length - 12);
  const around = (before, after) => Buffer.concat([good.subarray(0, idat), ...before, good.subarray(idat, good.length - 12), ...after, iend]);
  const stream = good.subarray(idat + 8, good.length - 16);
  const plte = chunk('PLTE', Buffer.from([1, 2, 3, 4, 5, 6])), text = chunk('tEXt', Buffer.from('a\0b'));
  const DAMAGED = [
    ['not a PNG', Buffer.from('hello, world\n'), /not a PNG file/],
    ['cut inside the image data', good.subarray(0, idat + 30), /truncated PNG \(the IDAT chunk runs past the end\)/],
    ['cut before IEND', good.subarray(0, good.length - 12), /truncated PNG \(it ends before its IEND chunk\)/],
    ['a CRC error in IDAT', Buffer.from(good).fill(0, good.length - 16, good.length - 13), /CRC error in its IDAT chunk/],
    ['a CRC error in IHDR', Buffer.from(good).fill(0, 29, 30), /CRC error in its IHDR chunk/],
    ['a bit depth of 3', withIhdr((h) => (h[8] = 3)), /colour type 2 at bit depth 3/],
    ['a width of 0', withIhdr((h) => h.writeUInt32BE(0, 0)), /claims 0x8 pixels/],
    ['a palette image without a palette', withIhdr((h) => (h[9] = 3)), /a palette image without a palette/],
    ['filter type 5', withData(deflateSync(Buffer.from(rows).fill(5, 0, 1))), /filter type 5 in row 1/],
    ['too little image data', withData(deflateSync(rows.subarray(0, 100))), /not enough image data/],
    ['a wrong zlib checksum', withData(Buffer.from(deflateSync(rows)).map((v, i, z) => (i === z.length - 1 ? v ^ 1 : v))),
      /its image data: incorrect data check/],
    ['an unknown critical chunk', Buffer.concat([good.subarray(0, idat), chunk('ABCD', Buffer.alloc(1)), good.subarray(idat)]),
      /unknown critical chunk ABCD/],
    ['a second PLTE', around([plte, plte], []), /a second PLTE chunk/],
    ['the image data split by another chunk',
      Buffer.concat([good.subarray(0, idat), chunk('IDAT', stream.subarray(0, 20)), text, chunk('IDAT', stream.subarray(20)), iend]),
      /not enough image data/],
    ['a chunk type with a digit', around([chunk('a1cd', Buffer.alloc(1))], []), /invalid chunk type "a1cd"/],
    ['a width of 0', withIhdr((h) => h.writeUInt32BE(0, 0)), /claims 0x8 pixels; from 1 to 2147483647 a side/],
    ['a second IHDR, after the image data', around([], [ihdr]), /a second IHDR chunk/],
  ];
  test('a damaged file fails in pallemo-host and here, saying why, and reading and writing go on after', () => {
    const clear = { width: 8, height: 8, data: new Uint8ClampedArray(8 * 8 * 4) };
    const layout = m.pngLayout(8, 8, { colour: false, alpha: true });
    for (const [name, file, message] of DAMAGED) {
      const host = hostReads(file, 8, 8);
      assert.equal(host.status, 1, `${name}: pallemo-host read it`);
      assert.throws(() => m.decodePng(file), (e) => e instanceof m.PngError && message.test(e.message), name);
      // The failure ended the module's call; the next calls, reading and writing (a layout
      // made before the failure among them), work as ever.
      assert.ok(Buffer.from(m.decodePng(good).data).equals(Buffer.from(hostReads(good, 8, 8).data)), `${name}: read after`);
      const band = m.encodeBand(layout, 0, clear.data);
      assert.ok(Buffer.from(m.assemblePng(layout, [band])).equals(Buffer.from(m.encodePng(clear, { colour: false, alpha: true }))),
        `${name}: written after`);
    }
  });

  // A 1x1 grey picture from its IDAT data; row(extra) is its one row (sample 0x5a) and `extra` bytes more.
  const grey = (...idat) => Buffer.concat([makePng({ width: 1, height: 1, type: 0, depth: 8 }).subarray(0, 33),
    ...idat.map((data) => chunk('IDAT', data)), chunk('IEND', Buffer.alloc(0))]);
  const row = (extra) => Buffer.concat([Buffer.from([0, 0x5a]), Buffer.alloc(extra)]);
  // A zlib stream of one stored block (not the last) holding the row and 2000 bytes more, then
  // a block of the type no stream may use: inflating it through fails, past the row.
  const stored = Buffer.alloc(5);
  stored.writeUInt16LE(2002, 1);
  stored.writeUInt16LE(~2002 & 0xffff, 3);
  // Files pallemo-host reads, some with a warning, each with the samples of another file.
  const one = grey(deflateSync(row(0)));
  const READ = [
    ['a stream that inflates to 64 MiB', grey(deflateSync(row(64 * 2 ** 20), { level: 1 })), one],
    ['a stream damaged past the row', grey(Buffer.concat([Buffer.from([0x78, 0x01]), stored, row(2000), Buffer.from([0x07])])), one],
    ['5 bytes after the zlib stream', withData(Buffer.concat([stream, Buffer.from([1, 2, 3, 4, 5])])), good],
    ['an unknown critical chunk after the image data', around([], [chunk('ABCD', Buffer.alloc(1))]), good],
    ['an IDAT chunk after another, once the stream has ended', around([], [text, chunk('IDAT', Buffer.from([1, 2, 3]))]), good],
    ['a PLTE after the image data', around([], [plte, plte]), good],
  ];
  test('what libpng reads past the image data, or leaves, is read the same here', () => {
    for (const [name, file, like] of READ) {
      const expected = m.decodePng(like), host = hostReads(file, expected.width, expected.height);
      assert.ok(host.data, `${name}: pallemo-host could not read it: ${host.stderr}`);
      const ours = m.decodePng(file);
      assert.deepEqual([...ours.data], [...host.data], name);
      assert.deepEqual([...ours.data], [...expected.data], name);
    }
  });

  test('a picture claiming too many pixels is refused before its pixels are read', () => {
    const huge = withIhdr((h) => (h.writeUInt32BE(100000, 0), h.writeUInt32BE(100000, 4)));
    assert.throws(() => m.decodePng(huge, { maxPixels: 64 * 2 ** 20 }),
      (e) => e.tooLarge === true && /100000x100000 pixels is too large/.test(e.message));
  });

  test('a side over a million pixels is read as pallemo-host reads it', () => {
    for (const [width, height] of [[2, 1000001], [1000001, 2]]) {
      const data = new Uint8ClampedArray(width * height * 4);
      for (let i = 0; i < data.length; ++i) data[i] = (i * 7919) >>> 3;
      const file = m.encodePng({ width, height, data });
      const ours = m.decodePng(file), host = hostReads(file, width, height);
      assert.ok(host.data, `pallemo-host could not read it: ${host.stderr}`);
      assert.deepEqual([ours.width, ours.height], [width, height]);
      assert.ok(Buffer.from(ours.data).equals(Buffer.from(data)), `${width}x${height}: samples differ from those written`);
      assert.ok(Buffer.from(ours.data).equals(Buffer.from(host.data)), `${width}x${height}: samples differ from libpng's`);
    }
  });

  test('a huge picture is refused with a PngError, and encodePng refuses what is not an image it can write', () => {
    // 69 bytes claiming 1,000,000 x 1,000,000 RGBA at 16 bits a sample.
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(1000000, 0);
    ihdr.writeUInt32BE(1000000, 4);
    ihdr.set([16, 6, 0, 0, 0], 8);
    const file = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
      chunk('IDAT', deflateSync(Buffer.alloc(4))), chunk('IEND', Buffer.alloc(0))]);
    assert.equal(file.length, 69);
    assert.throws(() => m.decodePng(file),
      (e) => e instanceof m.PngError && e.tooLarge === true && /1000000x1000000 pixels is too large to decode here/.test(e.message));
    const refused = [
      [{ width: 0, height: 0, data: new Uint8Array(0) }, /encodePng: the width must be a whole number from 1/],
      [{ width: 2, height: 2, data: new Uint8Array(15) }, /encodePng: data holds 15 bytes, but 2x2 RGBA takes 16/],
      [{ width: 1.5, height: 2, data: new Uint8Array(12) }, /encodePng: the width must be a whole number from 1 to \d+, not 1.5/],
      [{ width: 2, height: 2, data: [1, 2, 3] }, /encodePng: data must be a Uint8ClampedArray or Uint8Array/],
      [null, /encodePng: not an image/],
    ];
    for (const [image, message] of refused)
      assert.throws(() => m.encodePng(image), (e) => e instanceof m.PngError && message.test(e.message), String(message));
  });

  test('png.wasm holds the zlib and libpng pallemo-host is built with, and imports nothing', () => {
    const header = readFileSync(process.env.PALLEMO_ZLIB_H || '/usr/include/zlib.h', 'utf8').match(/#define ZLIB_VERSION "([^"]+)"/)?.[1];
    assert.ok(header, 'zlib.h names its version');
    assert.equal(m.zlibVersion(), header);
    const png = readFileSync(process.env.PALLEMO_PNG_H || '/usr/include/png.h', 'utf8').match(/#define PNG_LIBPNG_VER_STRING "([^"]+)"/)?.[1];
    assert.ok(png, 'png.h names its version');
    assert.equal(m.libpngVersion(), png);
    const module = new WebAssembly.Module(readFileSync(new URL('png.wasm', m.base)));
    assert.deepEqual(WebAssembly.Module.imports(module), []);
  });
});
