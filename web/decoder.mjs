// A worker that turns one file's bytes into RGBA pixels, off the page's thread: PNG by png.mjs
// (as pallemo-host reads it), anything else by the browser's own decoder. It answers once, with
// the picture (its pixels transferred, and what the file says of its colours: colourOf) or what
// was wrong, and tells how far it is meanwhile.
//   in:  { name, type, bytes, maxPixels, maxSide, limitText }
//   out: { progress } ..., then { picture } or { error }
import { colourOf, sniff } from './picture-header.mjs';

class PictureError extends Error {}

// What the pixels hold, for the words the page uses: any colour, any transparency, all clear.
function look(data) {
  let colour = false, translucent = false, visible = false;
  for (let i = 0; i < data.length; i += 4) {
    colour ||= data[i] !== data[i + 1] || data[i] !== data[i + 2];
    translucent ||= data[i + 3] !== 255;
    visible ||= data[i + 3] !== 0;
  }
  return { showsColour: colour, translucent, clear: !visible };
}

function checkSize(name, width, height, { maxPixels, maxSide, limitText }) {
  if (width * height > maxPixels || width > maxSide || height > maxSide)
    throw new PictureError(`${name}: ${width}x${height} pixels is too large; this page takes pictures up to ${limitText}`);
}

// The format a file's type or name claims, for the words of a message: "PNG", "JPEG", or ''.
function claimed({ name, type }) {
  const sub = type.startsWith('image/') ? type.slice(6).split('+')[0] : /\.([a-z0-9]{2,5})$/i.exec(name)?.[1] ?? '';
  return { jpg: 'JPEG', jpeg: 'JPEG', png: 'PNG', gif: 'GIF', bmp: 'BMP', webp: 'WebP', avif: 'AVIF', svg: 'SVG', tif: 'TIFF', tiff: 'TIFF' }[
    sub.toLowerCase()] ?? (type.startsWith('image/') ? sub.toUpperCase() : '');
}

// What is wrong with a file whose bytes are no picture this page can take, in a sentence.
function notAPicture(file, kind) {
  const { name } = file, says = claimed(file);
  if (kind.empty) return `${name} is empty (0 bytes): there is no picture in it`;
  if (kind.svg)
    return `${name} is an SVG drawing, which this page does not take: it composites pictures made of pixels ` +
      '(PNG, JPEG, WebP, GIF, BMP, AVIF); export the drawing as one of those first';
  if (kind.text) return `${name} is not a picture${says ? `: it holds text, though its name says ${says}` : ''}`;
  return `${name} is not a picture${says ? `: its bytes are of no picture format, though its name says ${says}` : ''}`;
}

// Pixels of a picture the browser decodes itself (JPEG, WebP, …): through a canvas, which
// keeps opaque pixels exact; colour and alpha are read off the pixels. A size its header gives
// is checked first, so that a picture too large is refused without being decoded.
async function decodeInBrowser(file, kind, limits) {
  const { name, type, bytes } = file;
  if (kind.svg || kind.empty || kind.text) throw new PictureError(notAPicture(file, kind));
  if (kind.width) checkSize(name, kind.width, kind.height, limits);
  let bitmap;
  try {
    bitmap = await createImageBitmap(new Blob([bytes], { type }), { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
  } catch {
    // A format browsers read, failing: the file is at fault; one they may not read, the browser.
    if (['JPEG', 'GIF', 'BMP', 'WebP'].includes(kind.format))
      throw new PictureError(`${name}: damaged or truncated ${kind.format} file; the browser could not decode it`);
    if (kind.format) throw new PictureError(`${name}: this browser cannot decode this picture (${type || kind.format})`);
    throw new PictureError(notAPicture(file, kind));
  }
  const { width, height } = bitmap;
  try {
    checkSize(name, width, height, limits);
  } catch (e) {
    bitmap.close();
    throw e;
  }
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(bitmap, 0, 0);
  bitmap.close();
  const data = context.getImageData(0, 0, width, height).data;
  const seen = look(data);
  return { width, height, data, colour: seen.showsColour, alpha: seen.translucent, ...seen };
}

async function decode(file, limits) {
  const bytes = new Uint8Array(file.bytes);
  const isPng = bytes.length >= 8 && bytes[0] === 0x89 && String.fromCharCode(...bytes.subarray(1, 4)) === 'PNG';
  if (!isPng) return decodeInBrowser(file, sniff(bytes), limits);
  let png;
  try {
    png = await import('./png.mjs');
  } catch (e) {
    throw new PictureError(`PNG files cannot be read: ${e.message}`);
  }
  try {
    const picture = png.decodePng(bytes, { maxPixels: limits.maxPixels, progress: (f) => postMessage({ progress: f }) });
    checkSize(file.name, picture.width, picture.height, limits);
    return { ...picture, ...look(picture.data) };
  } catch (e) {
    if (!(e instanceof png.PngError)) throw e;
    throw new PictureError(`${file.name}: ${e.message}${e.tooLarge ? `; this page takes pictures up to ${limits.limitText}` : ''}`);
  }
}

onmessage = async ({ data: file }) => {
  try {
    const picture = await decode(file, file);
    picture.colourNote = colourOf(file.bytes);
    postMessage({ picture }, [picture.data.buffer]);
  } catch (e) {
    postMessage({ error: e instanceof PictureError ? e.message : `${file.name}: ${e.message}` });
  }
};
