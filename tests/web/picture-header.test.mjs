// picture-header.mjs: the format and size each header gives, before anything is decoded, and
// what a file that is no picture holds.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { describe, test } from 'node:test';
import { headers, WEB_DIR } from './support.mjs';

const reason = WEB_DIR ? null : 'PALLEMO_WEB_DIR is not set';

describe('picture-header.mjs', { skip: reason ?? false }, async () => {
  const { sniff, colourOf } = reason ? {} : await import(pathToFileURL(join(WEB_DIR, 'picture-header.mjs')).href);

  test('each format\'s header gives its size', () => {
    const cases = [
      ['jpeg', 'JPEG', 300, 200], ['jpeg', 'JPEG', 20000, 20000], ['gif', 'GIF', 7, 65535], ['bmp', 'BMP', 20000, 20000],
      ['bmpCore', 'BMP', 640, 3], ['webpVp8x', 'WebP', 20000, 16777216], ['webpVp8l', 'WebP', 16384, 1],
      ['webpVp8', 'WebP', 16383, 9], ['avif', 'AVIF', 20000, 20000], ['avif', 'AVIF', 640, 480],
    ];
    for (const [kind, format, width, height] of cases)
      assert.deepEqual(sniff(headers[kind](width, height)), { format, width, height }, `${kind} ${width}x${height}`);
  });

  test('a header cut short, or one with no size in it, gives the format alone', () => {
    const jpeg = headers.jpeg(300, 200);
    for (const [what, bytes, format] of [
      ['a JPEG cut in its frame header', jpeg.subarray(0, 28), 'JPEG'],
      ['a JPEG whose scan comes before any frame header', Buffer.from([0xff, 0xd8, 0xff, 0xda, 0, 2]), 'JPEG'],
      ['a JPEG with a segment length below 2', Buffer.from([0xff, 0xd8, 0xff, 0xe1, 0, 1, 0xff, 0xc0]), 'JPEG'],
      ['a WebP of an unknown chunk', Buffer.from('RIFF\x10\0\0\0WEBPVP9 \0\0\0\0', 'latin1'), 'WebP'],
      ['a TIFF', Buffer.from('II*\0garbage', 'latin1'), 'TIFF'],
    ])
      assert.deepEqual(sniff(bytes), { format }, what);
  });

  test('a file that is no picture says what it holds', () => {
    for (const [what, bytes, expected] of [
      ['nothing', Buffer.alloc(0), { empty: true }],
      ['an SVG drawing', Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="4"/>'), { svg: true }],
      ['an SVG drawing with an XML declaration and a BOM', Buffer.from('\uFEFF<?xml version="1.0"?>\n<!-- x -->\n<svg>\n</svg>'), { svg: true }],
      ['XML that is no SVG', Buffer.from('<?xml version="1.0"?><note>svg</note>'), { text: true }],
      ['text', Buffer.from('not a picture\n'), { text: true }],
      ['UTF-8 text', Buffer.from('写真ではない\r\n'), { text: true }],
      ['bytes of no format', Buffer.from([0, 1, 2, 3, 0xfe, 0x80, 7]), { unknown: true }],
    ])
      assert.deepEqual(sniff(bytes), expected, what);
  });

  test('what a file says of its colours: an ICC profile (PNG, JPEG, WebP) or a PNG gamma, where it counts', () => {
    const le32 = (v) => [v & 255, (v >>> 8) & 255, (v >>> 16) & 255, v >>> 24];
    const be32 = (v) => le32(v).reverse();
    const bytes = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p, 'latin1') : Buffer.from(p))));
    // PNG chunks (the CRCs are not read), JPEG segments, WebP chunks.
    const chunk = (type, body) => bytes(be32(body.length), type, body, [0, 0, 0, 0]);
    const png = (...chunks) => bytes([0x89], 'PNG\r\n\x1a\n', chunk('IHDR', Array(13).fill(1)), ...chunks, chunk('IEND', []));
    const iccp = chunk('iCCP', bytes('ROMM RGB\0\0', [0x78, 0x9c, 3, 0, 0, 0, 0, 1]));
    const gama = chunk('gAMA', be32(45455)), idat = chunk('IDAT', [0x78, 0x9c, 3, 0]);
    const segment = (marker, body) => bytes([0xff, marker, (body.length + 2) >> 8, (body.length + 2) & 255], body);
    const jpeg = (...segments) => bytes([0xff, 0xd8], ...segments, segment(0xc0, [8, 0, 2, 0, 2, 1, 1, 0x11, 0]), [0xff, 0xda]);
    const riff = (...chunks) => { const body = bytes('WEBP', ...chunks); return bytes('RIFF', le32(body.length), body); };
    const webpChunk = (type, body) => bytes(type, le32(body.length), body, body.length & 1 ? [0] : []);
    const vp8x = (flags) => webpChunk('VP8X', [flags, 0, 0, 0, 1, 0, 0, 1, 0, 0]);
    const vp8 = webpChunk('VP8 ', [0, 0, 0, 0x9d, 1, 0x2a, 2, 0, 2, 0]);
    for (const [what, file, expected] of [
      ['a PNG with an iCCP chunk', png(iccp, idat), { profile: true, name: 'ROMM RGB' }],
      ['a PNG with a gAMA chunk', png(gama, idat), { gamma: 45455 }],
      ['a PNG with both', png(gama, iccp, idat), { profile: true, name: 'ROMM RGB', gamma: 45455 }],
      ['a PNG whose iCCP comes after its image data', png(idat, iccp), null],
      ['a PNG with neither', png(idat), null],
      ['a PNG cut inside its iCCP chunk\'s name', png(iccp).subarray(0, 48), { profile: true }],
      ['a JPEG with an APP2 ICC_PROFILE segment', jpeg(segment(0xe0, bytes('JFIF\0', Array(9).fill(0))), segment(0xe2, bytes('ICC_PROFILE\0', [1, 1], Array(8).fill(0)))), { profile: true }],
      ['a JPEG whose APP2 is another', jpeg(segment(0xe2, bytes('MPF\0', Array(10).fill(0)))), null],
      ['a JPEG with none', jpeg(), null],
      ['a WebP whose VP8X says it has a profile', riff(vp8x(0x20), vp8), { profile: true }],
      ['a WebP with an ICCP chunk, its flag unset', riff(vp8x(0), webpChunk('ICCP', Array(4).fill(0)), vp8), { profile: true }],
      ['a WebP without one', riff(vp8x(0x10), vp8), null],
      ['a plain lossy WebP', riff(vp8), null],
      ['a WebP whose chunk claims 4 GB', riff(bytes('VP8 ', [0xff, 0xff, 0xff, 0xff], [0, 0])), null],
      ['a GIF', headers.gif(4, 4), null],
      ['nothing', Buffer.alloc(0), null],
    ])
      assert.deepEqual(colourOf(file), expected, what);
  });
});
