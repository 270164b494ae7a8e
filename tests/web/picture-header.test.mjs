// picture-header.mjs: the format and size each header gives, before anything is decoded, and
// what a file that is no picture holds.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { describe, test } from 'node:test';
import { headers, WEB_DIR } from './support.mjs';

const reason = WEB_DIR ? null : 'PALLEMO_WEB_DIR is not set';

describe('picture-header.mjs', { skip: reason ?? false }, async () => {
  const { sniff } = reason ? {} : await import(pathToFileURL(join(WEB_DIR, 'picture-header.mjs')).href);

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
});
