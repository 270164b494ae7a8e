// What the web tests share: where the built page and pallemo-host are (from the environment
// CTest sets), pictures made from a seed, and pallemo-host run on PNG files.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { casesOf } from '../hostkit/cases.mjs';

export const HOST = process.env.PALLEMO_HOST || '';
export const WEB_DIR = process.env.PALLEMO_WEB_DIR || '';
const WASM = process.env.PALLEMO_WASM || '';

// Why the tests cannot run here, or null when they can.
export function missing() {
  if (!HOST || !existsSync(HOST)) return `pallemo-host not found (PALLEMO_HOST=${HOST})`;
  if (!WASM || !existsSync(WASM)) return `the wasm module is not built (PALLEMO_WASM=${WASM})`;
  for (const f of ['pallemo.mjs', 'png.mjs', 'pallemo.wasm', 'pallemo-scalar.wasm', 'pallemo-kit.wasm', 'pallemo-kit-scalar.wasm', 'png.wasm'])
    if (!WEB_DIR || !existsSync(join(WEB_DIR, f))) return `${join(WEB_DIR, f)} is not built`;
  return null;
}

// The page's own modules, from the built folder.
export async function webModules() {
  const base = pathToFileURL(join(WEB_DIR, '/'));
  const [pallemo, png] = await Promise.all([import(new URL('pallemo.mjs', base)), import(new URL('png.mjs', base))]);
  return { ...pallemo, ...png, base };
}

// CRC-32 as PNG chunks carry it, for files the tests write themselves (node's zlib.crc32 is
// node 20's; the page's own is what is under test).
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
export function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

// A generator of bytes from a seed (xorshift32), so every run draws the same pictures.
export function random(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) & 0xff;
  };
}

// An RGBA picture: smooth colour with noise, alpha in clear, opaque and in-between stretches,
// grey (red = green = blue) when `colour` is false, opaque when `alpha` is false, and every
// alpha from 0 to 255 in turn when `alpha` is 'ramp'.
export function picture(width, height, { seed = 1, colour = true, alpha = true } = {}) {
  const next = random(seed), data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0, o = 0; y < height; ++y)
    for (let x = 0; x < width; ++x, o += 4) {
      const r = (x * 255) / width + (next() & 31), g = (y * 255) / height + (next() & 31), b = next();
      data[o] = r;
      data[o + 1] = colour ? g : r;
      data[o + 2] = colour ? b : r;
      const band = (x + 3 * y + seed * 7) % 60;
      data[o + 3] = alpha === 'ramp' ? o / 4 : !alpha ? 255 : band < 15 ? 0 : band < 30 ? 255 : next();
    }
  return { width, height, data, colour, alpha: !!alpha };
}

export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'pallemo-web-'));
  return { dir, path: (name) => join(dir, name), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Runs pallemo-host; returns its status, standard error and, when it wrote `out`, the file.
export function runHost(args, out) {
  const r = spawnSync(HOST, args, { encoding: 'buffer' });
  return { status: r.status, stderr: r.stderr.toString(), file: out && r.status === 0 ? readFileSync(out) : null };
}

// pallemo-host's `command` on two PNG files written from the pictures: its output file.
export function hostComposite(encodePng, command, func, first, second) {
  const t = tempDir();
  try {
    writeFileSync(t.path('1.png'), encodePng(first, first));
    writeFileSync(t.path('2.png'), encodePng(second, second));
    const r = runHost([command, '--func', func, t.path('1.png'), t.path('2.png'), t.path('out.png')], t.path('out.png'));
    if (r.status !== 0) throw new Error(`pallemo-host ${command} failed: ${r.stderr}`);
    return r.file;
  } finally {
    t.remove();
  }
}

// The opacities the shared table of cases (tests/hostkit/cases.txt) gives as bytes, and its
// rule for an alpha under an opacity byte, round(alpha × opacity / 255), checked here against
// every case of the table without a mask: the expectations come from the table, not from the
// code under test.
const OPACITY = new Map(casesOf('opacity').map(({ words }) => [Number(words[1]), Number(words[2])]));
export const TABLE_OPACITIES = [...OPACITY.keys()];
const covered = (alpha, o) => Math.round((alpha * o) / 255);
for (const { line, words } of casesOf('coverage')) {
  const [rule, alpha, mask, o, expected] = [words[1], ...words.slice(2, 6).map(Number)];
  if (rule === 'exact' && mask === 255 && covered(alpha, o) !== expected) throw new Error(`support.mjs disagrees with ${line}`);
}

// What a layer placed at (x, y) with an opacity (one the table lists) gives, as a layer of the
// lower picture's own size at (0, 0) that pallemo-host can take: the covered pixels with their
// alpha scaled, the rest with alpha 0, which leaves the lower picture as it was under both
// functions.
export function placedLayer(upper, lower, x, y, opacity) {
  const o = OPACITY.get(opacity);
  if (o === undefined) throw new Error(`opacity ${opacity} is not in the table of cases (${TABLE_OPACITIES.join(', ')})`);
  const data = new Uint8ClampedArray(lower.width * lower.height * 4);
  for (let ly = 0; ly < lower.height; ++ly)
    for (let lx = 0; lx < lower.width; ++lx) {
      const ux = lx - x, uy = ly - y;
      if (ux < 0 || uy < 0 || ux >= upper.width || uy >= upper.height) continue;
      const from = (uy * upper.width + ux) * 4, to = (ly * lower.width + lx) * 4;
      data.set(upper.data.subarray(from, from + 3), to);
      data[to + 3] = covered(upper.data[from + 3], o);
    }
  return { width: lower.width, height: lower.height, data, colour: upper.colour, alpha: true };
}

// The kind of file pallemo-host writes: blend keeps the canvas's alpha, merge always has one.
export function outputKind(command, lower, upper) {
  return { colour: lower.colour || upper.colour, alpha: command === 'merge' || lower.alpha };
}

// The first bytes of a file of each format the page reads through the browser, claiming a
// picture of width x height: enough for a header to be read, no pixels.
const le = (bytes, v) => Array.from({ length: bytes }, (_, i) => (v >>> (8 * i)) & 0xff);
const be = (bytes, v) => le(bytes, v).reverse();
const text = (s) => [...s].map((c) => c.charCodeAt(0));
const box = (type, body) => [...be(4, 8 + body.length), ...text(type), ...body];
export const headers = {
  jpeg: (w, h) => Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, ...text('JFIF\0'), 1, 1, 0, 0, 1, 0, 1, 0, 0,
    0xff, 0xff, 0xc2, 0, 17, 8, ...be(2, h), ...be(2, w), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0xff, 0xda, 0, 12]),
  gif: (w, h) => Buffer.from([...text('GIF89a'), ...le(2, w), ...le(2, h), 0, 0, 0, 0x3b]),
  bmp: (w, h) => Buffer.from([...text('BM'), ...le(4, 54), 0, 0, 0, 0, ...le(4, 54), ...le(4, 40), ...le(4, w), ...le(4, -h),
    1, 0, 24, 0, ...Array(24).fill(0)]),
  bmpCore: (w, h) => Buffer.from([...text('BM'), ...le(4, 26), 0, 0, 0, 0, ...le(4, 26), ...le(4, 12), ...le(2, w), ...le(2, h), 1, 0, 24, 0]),
  webpVp8x: (w, h) => Buffer.from([...text('RIFF'), ...le(4, 22), ...text('WEBPVP8X'), ...le(4, 10), 0, 0, 0, 0, ...le(3, w - 1), ...le(3, h - 1)]),
  webpVp8l: (w, h) => Buffer.from([...text('RIFF'), ...le(4, 17), ...text('WEBPVP8L'), ...le(4, 5), 0x2f, ...le(4, (w - 1) | ((h - 1) << 14))]),
  webpVp8: (w, h) => Buffer.from([...text('RIFF'), ...le(4, 22), ...text('WEBPVP8 '), ...le(4, 10), 0, 0, 0, 0x9d, 1, 0x2a, ...le(2, w), ...le(2, h)]),
  avif: (w, h) => Buffer.from([...box('ftyp', [...text('avif'), 0, 0, 0, 0, ...text('mif1avif')]),
    ...box('meta', [0, 0, 0, 0, ...box('iprp', box('ipco', [...box('ispe', [0, 0, 0, 0, ...be(4, 64), ...be(4, 64)]),
      ...box('ispe', [0, 0, 0, 0, ...be(4, w), ...be(4, h)])]))])]),
};
