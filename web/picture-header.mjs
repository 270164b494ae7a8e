// What a file holds, told from its first bytes, before anything is decoded: the picture format
// and, where its header says, the picture's size (PNG, JPEG, GIF, BMP, WebP, AVIF); or that it
// is empty, an SVG drawing, or text. The page refuses a picture too large from its header alone,
// and says what is wrong with a file that is no picture. And what a file says of its colours
// (colourOf, below).
//
//   sniff(bytes) -> { format: 'PNG' | 'JPEG' | ..., width, height }   (width and height where known)
//                 | { empty: true } | { svg: true } | { text: true } | { unknown: true }

const ascii = (bytes, at, length) => String.fromCharCode(...bytes.subarray(at, at + length));
const be16 = (b, at) => (b[at] << 8) | b[at + 1];
const be32 = (b, at) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
const le16 = (b, at) => b[at] | (b[at + 1] << 8);
const le24 = (b, at) => b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
const le32 = (b, at) => b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24); // signed

const sized = (format, width, height) =>
  Number.isFinite(width) && Number.isFinite(height) && width > 0 && height > 0 ? { format, width, height } : { format };

// The frame header (SOF0 to SOF15, bar DHT, JPG and DAC) among the segments before the scan.
function jpeg(b) {
  let at = 2;
  while (at + 4 <= b.length) {
    if (b[at] !== 0xff) return { format: 'JPEG' };
    const marker = b[at + 1];
    if (marker === 0xff) { ++at; continue; } // fill byte
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd8)) { at += 2; continue; } // no length
    if (marker === 0xda || marker === 0xd9) return { format: 'JPEG' }; // the scan, or the end, with no frame
    const length = be16(b, at + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      if (at + 9 > b.length) return { format: 'JPEG' };
      return sized('JPEG', be16(b, at + 7), be16(b, at + 5));
    }
    if (length < 2) return { format: 'JPEG' };
    at += 2 + length;
  }
  return { format: 'JPEG' };
}

function webp(b) {
  const chunk = ascii(b, 12, 4);
  if (chunk === 'VP8X' && b.length >= 30) return sized('WebP', le24(b, 24) + 1, le24(b, 27) + 1);
  if (chunk === 'VP8L' && b.length >= 25 && b[20] === 0x2f) {
    const bits = le32(b, 21) >>> 0;
    return sized('WebP', (bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1);
  }
  if (chunk === 'VP8 ' && b.length >= 30 && b[23] === 0x9d && b[24] === 0x01 && b[25] === 0x2a)
    return sized('WebP', le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff);
  return { format: 'WebP' };
}

function bmp(b) {
  const header = le32(b, 14);
  if (header === 12) return sized('BMP', le16(b, 18), le16(b, 20));
  return sized('BMP', Math.abs(le32(b, 18)), Math.abs(le32(b, 22))); // a negative height: rows top down
}

// AVIF (HEIF): the largest image spatial extent ('ispe') under meta / iprp / ipco.
function avif(b) {
  let width = 0, height = 0;
  const walk = (from, to, depth) => {
    for (let at = from; at + 8 <= to && depth < 6;) {
      let size = be32(b, at);
      const type = ascii(b, at + 4, 4);
      let head = 8;
      if (size === 1) {
        if (at + 16 > to) return;
        size = be32(b, at + 8) * 2 ** 32 + be32(b, at + 12);
        head = 16;
      } else if (size === 0) size = to - at;
      if (size < head) return;
      const end = Math.min(to, at + size);
      if (type === 'meta') walk(at + head + 4, end, depth + 1); // a full box: version and flags first
      else if (type === 'iprp' || type === 'ipco') walk(at + head, end, depth + 1);
      else if (type === 'ispe' && at + head + 12 <= end) {
        const w = be32(b, at + head + 4), h = be32(b, at + head + 8);
        if (w * h > width * height) [width, height] = [w, h];
      }
      at += size;
    }
  };
  walk(0, b.length, 0);
  return sized('AVIF', width, height);
}

function isAvif(b) {
  if (b.length < 16 || ascii(b, 4, 4) !== 'ftyp') return false;
  const end = Math.min(b.length, be32(b, 0));
  for (let at = 8; at + 4 <= end; at += 4) if (at !== 12 && /^avi[fs]$/.test(ascii(b, at, 4))) return true;
  return false;
}

// Text: the first bytes hold no control characters but tab, line feed, form feed and carriage
// return (UTF-8's bytes from 0x80 are allowed).
function isText(b) {
  const head = b.subarray(0, 1024);
  return head.every((c) => c >= 0x20 || c === 0x09 || c === 0x0a || c === 0x0c || c === 0x0d) && !head.includes(0x7f);
}

export function sniff(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (b.length === 0) return { empty: true };
  if (b.length >= 24 && b[0] === 0x89 && ascii(b, 1, 3) === 'PNG') return sized('PNG', be32(b, 16), be32(b, 20));
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return jpeg(b);
  if (b.length >= 10 && /^GIF8[79]a$/.test(ascii(b, 0, 6))) return sized('GIF', le16(b, 6), le16(b, 8));
  if (b.length >= 26 && ascii(b, 0, 2) === 'BM') return bmp(b);
  if (b.length >= 16 && ascii(b, 0, 4) === 'RIFF' && ascii(b, 8, 4) === 'WEBP') return webp(b);
  if (isAvif(b)) return avif(b);
  if (b.length >= 4 && (ascii(b, 0, 4) === 'II*\0' || ascii(b, 0, 4) === 'MM\0*')) return { format: 'TIFF' };
  if (isText(b)) {
    const start = new TextDecoder().decode(b.subarray(0, 4096)).replace(/^\uFEFF/, '').trimStart();
    if (/^(<\?xml|<!--|<!DOCTYPE svg|<svg)/i.test(start) && /<svg[\s>]/i.test(start)) return { svg: true };
    return { text: true };
  }
  return { unknown: true };
}

// What a file says of the colours of its stored values, for a note on the page, which composites
// the values as stored: an embedded ICC profile (PNG iCCP, JPEG APP2 ICC_PROFILE, WebP ICCP), with
// its name where PNG gives one, or PNG's gAMA chunk (gamma as stored, e.g. 45455 for 1/2.2).
//   colourOf(bytes) -> { profile: true, name? } | { gamma } | { profile: true, name?, gamma } | null
export function colourOf(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const found = {};
  if (b.length >= 8 && b[0] === 0x89 && ascii(b, 1, 3) === 'PNG') {
    // The chunks before the image data: a profile or gamma after it counts for nothing.
    for (let at = 8; at + 8 <= b.length;) {
      const length = be32(b, at), type = ascii(b, at + 4, 4);
      if (type === 'IDAT' || type === 'IEND') break;
      if (type === 'iCCP') {
        const name = b.subarray(at + 8, Math.min(b.length, at + 8 + Math.min(length, 80)));
        const end = name.indexOf(0);
        found.profile = true;
        if (end > 0) found.name = new TextDecoder('latin1').decode(name.subarray(0, end));
      } else if (type === 'gAMA' && length === 4 && at + 12 <= b.length) found.gamma = be32(b, at + 8);
      at += 12 + length;
    }
  } else if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) {
    for (let at = 2; at + 4 <= b.length;) {
      if (b[at] !== 0xff) break;
      const marker = b[at + 1];
      if (marker === 0xff) { ++at; continue; }
      if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd8)) { at += 2; continue; }
      if (marker === 0xda || marker === 0xd9) break;
      const length = be16(b, at + 2);
      if (length < 2) break;
      if (marker === 0xe2 && length >= 14 && ascii(b, at + 4, 12) === 'ICC_PROFILE\0') found.profile = true;
      at += 2 + length;
    }
  } else if (b.length >= 16 && ascii(b, 0, 4) === 'RIFF' && ascii(b, 8, 4) === 'WEBP') {
    if (ascii(b, 12, 4) === 'VP8X' && b.length >= 21 && b[20] & 0x20) found.profile = true;
    for (let at = 12; at + 8 <= b.length && !found.profile;) {
      if (ascii(b, at, 4) === 'ICCP') found.profile = true;
      const size = le32(b, at + 4) >>> 0;
      at += 8 + size + (size & 1);
    }
  }
  return Object.keys(found).length ? found : null;
}
