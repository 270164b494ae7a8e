// The page in headless Chromium, served by python3's http.server as scripts/web serves it, used
// as a person uses it: two PNGs opened, each function with blend and merge, the layer dragged
// and moved with the keyboard, the opacity changed, the result downloaded and compared with
// pallemo-host's file for the same inputs, byte for byte; the scalar module; bad input.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { crc32 } from 'node:zlib';
import { missing, picture, placedLayer, runHost, tempDir, WEB_DIR, webModules } from './support.mjs';

let browserModule = null;
try {
  browserModule = await import('./browser.mjs');
} catch (e) {
  browserModule = { error: e };
}
const chromiumPath = browserModule.findChromium?.();
const reason = missing()
  ?? (browserModule.error && `playwright-core is not installed (scripts/setup runs npm ci): ${browserModule.error.message}`)
  ?? (!chromiumPath && 'chromium not found on PATH or in PALLEMO_CHROMIUM (Debian: apt-get install chromium)')
  ?? null;

// The function menu shows each display name with its key.
const LABELS = { niti: '二値化（修正版） (niti)', gray: 'グレースケール化 (gray)' };

describe('the web page', { skip: reason ?? false }, () => {
  let m, web, browser, files, t;
  const pics = {
    canvas: picture(64, 48, { seed: 31, alpha: false }),
    layer: picture(64, 48, { seed: 32 }),
    lower: picture(64, 48, { seed: 33 }),
    small: picture(24, 20, { seed: 34, alpha: 'ramp' }),
  };

  before(async () => {
    m = await webModules();
    t = tempDir();
    files = {};
    for (const [name, p] of Object.entries(pics)) {
      files[name] = t.path(`${name}.png`);
      writeFileSync(files[name], m.encodePng(p, p));
    }
    web = await browserModule.serve(WEB_DIR);
    browser = await browserModule.launch(chromiumPath);
  });

  after(async () => {
    await browser?.close();
    web?.server.kill();
    t?.remove();
  });

  async function open(query = '') {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(web.url + query);
    await page.waitForSelector('body[data-ready=true]');
    page.errors = errors;
    return page;
  }

  // The picture shown is the one asked for: the result's description says so.
  const settled = (page, pattern) => page.waitForFunction(
    (p) => new RegExp(p).test(document.getElementById('view').getAttribute('aria-label')), pattern.source);

  async function choose(page, op, func) {
    await page.check(`input[name=op][value=${op}]`);
    await page.selectOption('#func', { label: LABELS[func] });
  }

  async function download(page) {
    const [d] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    return { name: d.suggestedFilename(), file: readFileSync(await d.path()) };
  }

  // pallemo-host on two files; with `layer` given, that picture in place of the first file.
  function host(command, func, first, second) {
    const out = t.path('host.png');
    const r = runHost([command, '--func', func, first, second, out], out);
    assert.equal(r.status, 0, r.stderr);
    return r.file;
  }

  async function loadPictures(page, lower, upper) {
    await page.setInputFiles('#file-lower', lower);
    await page.setInputFiles('#file-upper', upper);
    await page.waitForFunction(() => !document.getElementById('download').disabled);
  }

  async function everyFunctionAsHost(page) {
    for (const op of ['blend', 'merge'])
      for (const func of ['niti', 'gray']) {
        await loadPictures(page, op === 'blend' ? files.canvas : files.lower, files.layer);
        await choose(page, op, func);
        await settled(page, new RegExp(`^Result of ${op} with .*\\(${func}\\), layer at \\(0, 0\\), opacity 100%`));
        const got = await download(page);
        assert.equal(got.name, `pallemo-${op}-${func}.png`);
        const expected = op === 'blend' ? host('blend', func, files.canvas, files.layer) : host('merge', func, files.layer, files.lower);
        assert.ok(got.file.equals(expected), `${op} ${func}: the download differs from pallemo-host's file`);
      }
  }

  test('says which module it runs, and downloads what pallemo-host writes for every function', async () => {
    const page = await open();
    assert.match(await page.textContent('#engine'), m.simdSupported() ? /Running pallemo\.wasm \(SIMD128\)/ : /pallemo-scalar\.wasm \(scalar\)/);
    assert.deepEqual(await page.$$eval('#func option', (o) => o.map((x) => x.textContent)),
      [LABELS.niti, LABELS.gray]);
    await everyFunctionAsHost(page);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('?scalar runs pallemo-scalar.wasm, with the same bytes', async () => {
    const page = await open('?scalar');
    assert.match(await page.textContent('#engine'), /Running pallemo-scalar\.wasm \(scalar\)/);
    await everyFunctionAsHost(page);
    await page.close();
  });

  test('the layer dragged, moved with the keyboard, at a lower opacity: as pallemo-host on the layer so placed', async () => {
    const page = await open();
    await loadPictures(page, files.lower, files.small);
    await choose(page, 'merge', 'gray');
    // Drag by (+30, +17) screen pixels, shown at one screen pixel a picture pixel.
    const box = await page.locator('#view').boundingBox();
    assert.equal(Math.round(box.width), 64);
    await page.mouse.move(box.x + 10, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x + 25, box.y + 20, { steps: 3 });
    await page.mouse.move(box.x + 40, box.y + 27, { steps: 3 });
    await page.mouse.up();
    await settled(page, /layer at \(30, 17\)/);
    // Then with the keyboard: Shift+Left moves by 10, Up by 1; the opacity slider from its end.
    await page.focus('#view');
    await page.keyboard.press('Shift+ArrowLeft');
    await page.keyboard.press('Shift+ArrowLeft');
    await page.keyboard.press('Shift+ArrowLeft');
    await page.keyboard.press('Shift+ArrowLeft');
    await page.keyboard.press('ArrowUp');
    await page.focus('#opacity');
    await page.keyboard.press('End');
    for (let i = 0; i < 35; ++i) await page.keyboard.press('ArrowLeft');
    await settled(page, /layer at \(-10, 16\), opacity 65%/);
    assert.equal(await page.textContent('#opacity-value'), '65%');
    assert.deepEqual(await page.$$eval('#x, #y', (e) => e.map((x) => x.value)), ['-10', '16']);

    for (const [op, func, lowerFile, lower] of [['merge', 'gray', files.lower, pics.lower], ['blend', 'niti', files.canvas, pics.canvas]]) {
      await loadPictures(page, lowerFile, files.small);
      await choose(page, op, func);
      await settled(page, new RegExp(`^Result of ${op} .*\\(${func}\\), layer at \\(-10, 16\\), opacity 65%`));
      const got = await download(page);
      const placed = t.path('placed.png');
      writeFileSync(placed, m.encodePng(placedLayer(pics.small, lower, -10, 16, 65), { colour: true, alpha: true }));
      const expected = op === 'merge' ? host('merge', func, placed, lowerFile) : host('blend', func, lowerFile, placed);
      assert.ok(got.file.equals(expected), `${op} ${func} placed: the download differs from pallemo-host's file`);
    }
    // Typed in, entirely outside: the picture below unchanged, and the page says so.
    await page.fill('#x', '64');
    await settled(page, /layer at \(64, 16\)/);
    assert.match(await page.textContent('#notice'), /The layer lies entirely outside the canvas at \(64, 16\)/);
    const outside = m.decodePng((await download(page)).file);
    assert.ok(Buffer.from(outside.data).equals(Buffer.from(pics.canvas.data)));
    assert.deepEqual([outside.colour, outside.alpha], [true, false]);
    await page.close();
  });

  test('before and after', async () => {
    const page = await open();
    await loadPictures(page, files.canvas, files.layer);
    await choose(page, 'blend', 'niti');
    await settled(page, /^Result of blend/);
    await page.click('#before');
    assert.equal(await page.getAttribute('#before', 'aria-pressed'), 'true');
    assert.match(await page.getAttribute('#view', 'aria-label'), /^Before: canvas\.png: 64x48, colour$/);
    // The canvas is opaque, so the 2D canvas holds its pixels exactly.
    const shown = await page.$eval('#view', (v) => Array.from(v.getContext('2d').getImageData(0, 0, v.width, v.height).data));
    assert.ok(Buffer.from(shown).equals(Buffer.from(pics.canvas.data)));
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('#before', 'aria-pressed'), 'false');
    await settled(page, /^Result of blend/);
    await page.close();
  });

  test('a dropped picture, and one the browser decodes itself', async () => {
    const page = await open();
    await page.setInputFiles('#file-lower', files.canvas);
    // A PNG dropped on the layer's place, then a JPEG the browser made, dropped on the canvas's.
    const png = readFileSync(files.layer).toString('base64');
    await page.evaluate(async (b64) => {
      const drop = (id, file) => {
        const dt = new DataTransfer();
        dt.items.add(file);
        document.getElementById(id).dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      };
      drop('drop-upper', new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'dropped.png', { type: 'image/png' }));
      const c = new OffscreenCanvas(40, 30);
      const g = c.getContext('2d');
      g.fillStyle = '#3080c0';
      g.fillRect(0, 0, 40, 30);
      g.fillStyle = '#e0d020';
      g.fillRect(10, 5, 20, 10);
      drop('drop-lower', new File([await c.convertToBlob({ type: 'image/jpeg' })], 'made.jpg', { type: 'image/jpeg' }));
    }, png);
    await page.waitForFunction(() => /made\.jpg: 40x30, colour$/.test(document.getElementById('info-lower').textContent));
    assert.match(await page.textContent('#info-upper'), /^dropped\.png: 64x48, colour with alpha$/);
    await settled(page, /40x30$/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the picture chosen last is the one used, though an earlier one is read more slowly', async () => {
    const page = await open();
    await loadPictures(page, files.canvas, files.layer);
    // A large file or a slow disk: slow.png's bytes arrive after those of the picture chosen next.
    await page.evaluate(() => {
      const read = Blob.prototype.arrayBuffer;
      Blob.prototype.arrayBuffer = function () {
        const bytes = read.call(this);
        if (this.name !== 'slow.png') return bytes;
        return new Promise((resolve) => setTimeout(() => resolve(bytes), 300))
          .finally(() => requestAnimationFrame(() => requestAnimationFrame(() => (window.slowRead = true))));
      };
    });
    await page.setInputFiles('#file-lower', { name: 'slow.png', mimeType: 'image/png', buffer: readFileSync(files.lower) });
    await page.setInputFiles('#file-lower', files.small);
    await page.waitForFunction(() => window.slowRead === true);
    assert.match(await page.textContent('#info-lower'), /^small\.png: 24x20/);
    await settled(page, /24x20$/);
    await page.close();
  });

  test('bad input says so on the page, which goes on working', async () => {
    const page = await open();
    await loadPictures(page, files.canvas, files.layer);
    await choose(page, 'blend', 'gray');
    await settled(page, /^Result of blend/);
    const before = (await download(page)).file;
    const good = readFileSync(files.canvas);
    // A real header that claims 20000x20000 pixels, over the canvas's few pixels of data.
    const ihdr = Buffer.from(good.subarray(8, 33));
    ihdr.writeUInt32BE(20000, 8);
    ihdr.writeUInt32BE(20000, 12);
    ihdr.writeUInt32BE(crc32(ihdr.subarray(4, 21)), 21);
    const huge = Buffer.concat([good.subarray(0, 8), ihdr, good.subarray(33)]);
    const bad = [
      ['notes.txt', 'text/plain', Buffer.from('not a picture\n'), /^notes\.txt is not a picture$/],
      ['scan.tif', 'image/tiff', Buffer.from('II*\0garbage'), /^scan\.tif: this browser cannot decode this picture \(image\/tiff\)$/],
      ['broken.png', 'image/png', Buffer.from(good).fill(0, 40, 48), /^broken\.png: damaged PNG/],
      ['cut.png', 'image/png', good.subarray(0, good.length - 30), /^cut\.png: damaged or truncated PNG/],
      ['huge.png', 'image/png', huge, /^huge\.png: 20000x20000 pixels is too large; this page takes pictures up to 64 megapixels \(8192x8192\) and 32767 pixels a side$/],
    ];
    for (const [name, mimeType, buffer, message] of bad) {
      await page.setInputFiles('#file-upper', { name, mimeType, buffer });
      await page.waitForFunction(() => document.getElementById('message').textContent !== '');
      assert.match(await page.textContent('#message'), message, name);
      assert.match(await page.textContent('#info-upper'), /^layer\.png/);
      assert.ok((await download(page)).file.equals(before), `after ${name}, the result is what it was`);
      await page.setInputFiles('#file-upper', files.layer);
      await page.waitForFunction(() => document.getElementById('message').textContent === '');
    }
    // A place past what a number holds exactly: said so, and no result claimed until a good one.
    await page.fill('#x', '99999999999999999999');
    await settled(page, /^No result/);
    assert.match(await page.textContent('#message'), /x is out of range: 100000000000000000000 is not from/);
    assert.ok(await page.isDisabled('#download'));
    await page.fill('#x', '0');
    await settled(page, /^Result of blend .* layer at \(0, 0\)/);
    assert.equal(await page.textContent('#message'), '');
    assert.match(await page.textContent('.note'), /Pictures up to 64 megapixels \(8192x8192\) and 32767 pixels a side/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
