// The page in headless Chromium, served by python3's http.server as scripts/web serves it, used
// as a person uses it: two PNGs opened, each function with blend and merge, the layer dragged
// and moved with the keyboard, the opacity changed, the result downloaded and compared with
// pallemo-host's file for the same inputs, byte for byte; the scalar module; bad input.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { crc32, headers, missing, picture, placedLayer, runHost, tempDir, WEB_DIR, webModules } from './support.mjs';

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

  async function open(query = '', { viewport, route, permissions } = {}) {
    const page = await browser.newPage({ ...(viewport ? { viewport } : {}), ...(permissions ? { permissions } : {}) });
    if (route) await route(page);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(web.url + query);
    await page.waitForSelector('body[data-ready=true]');
    page.errors = errors;
    return page;
  }

  // The picture shown is the one asked for: the result's description says so.
  const settled = (page, pattern, options) => page.waitForFunction(
    (p) => new RegExp(p).test(document.getElementById('view').getAttribute('aria-label')), pattern.source, options);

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

  // Both pictures opened, and a result shown for them.
  async function loadPictures(page, lower, upper) {
    await page.setInputFiles('#file-lower', lower);
    await page.setInputFiles('#file-upper', upper);
    const names = [lower, upper].map((f) => f.split('/').pop());
    await page.waitForFunction((n) => document.getElementById('info-lower').textContent.startsWith(n[0] + ':') &&
      document.getElementById('info-upper').textContent.startsWith(n[1] + ':') && !document.getElementById('download').disabled, names);
  }

  async function everyFunctionAsHost(page) {
    for (const op of ['blend', 'merge'])
      for (const func of ['niti', 'gray']) {
        await loadPictures(page, op === 'blend' ? files.canvas : files.lower, files.layer);
        await choose(page, op, func);
        await settled(page, new RegExp(`^Result of ${op} with .*\\(${func}\\), layer at \\(0, 0\\), opacity 100%, 64x48: layer\\.png over ${op === 'blend' ? 'canvas' : 'lower'}\\.png$`));
        const got = await download(page);
        assert.equal(got.name, `${op === 'blend' ? 'canvas' : 'lower'}-${func}.png`, 'named after the canvas picture and the function');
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
    // Drag by (+30, +17) picture pixels: the small picture is shown enlarged by a whole factor.
    const box = await page.locator('#view').boundingBox();
    const k = box.width / 64;
    assert.ok(k >= 2 && Number.isInteger(k) && Math.abs(box.height - 48 * k) < 1, `enlarged ${box.width}x${box.height}`);
    await page.mouse.move(box.x + 10 * k, box.y + 10 * k);
    await page.mouse.down();
    await page.mouse.move(box.x + 25 * k, box.y + 20 * k, { steps: 3 });
    await page.mouse.move(box.x + 40 * k, box.y + 27 * k, { steps: 3 });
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
    for (let i = 0; i < 40; ++i) await page.keyboard.press('ArrowLeft');
    await settled(page, /layer at \(-10, 16\), opacity 60%/);
    assert.equal(await page.textContent('#opacity-value'), '60%');
    assert.deepEqual(await page.$$eval('#x, #y', (e) => e.map((x) => x.value)), ['-10', '16']);

    for (const [op, func, lowerFile, lower] of [['merge', 'gray', files.lower, pics.lower], ['blend', 'niti', files.canvas, pics.canvas]]) {
      // A new canvas keeps the layer where it was; a new layer starts at (0, 0), the opacity kept.
      await page.setInputFiles('#file-lower', lowerFile);
      await choose(page, op, func);
      await settled(page, new RegExp(`^Result of ${op} .*\\(${func}\\), layer at \\(-10, 16\\), opacity 60%, 64x48: small\\.png over ${lowerFile.split('/').pop()}$`));
      const got = await download(page);
      const placed = t.path('placed.png');
      writeFileSync(placed, m.encodePng(placedLayer(pics.small, lower, -10, 16, 60), { colour: true, alpha: true }));
      const expected = op === 'merge' ? host('merge', func, placed, lowerFile) : host('blend', func, lowerFile, placed);
      assert.ok(got.file.equals(expected), `${op} ${func} placed: the download differs from pallemo-host's file`);
    }
    // A new layer: placed at (0, 0), at the opacity set.
    await page.setInputFiles('#file-upper', files.layer);
    await settled(page, /layer at \(0, 0\), opacity 60%, 64x48: layer\.png over canvas\.png$/);
    assert.deepEqual(await page.$$eval('#x, #y', (e) => e.map((x) => x.value)), ['0', '0']);
    await page.setInputFiles('#file-upper', files.small);
    await settled(page, /layer at \(0, 0\), .*: small\.png over canvas\.png$/);
    await page.fill('#y', '16');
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
    assert.match(await page.getAttribute('#view', 'aria-label'), /^Before: canvas\.png: 64x48, colour, opaque$/);
    assert.ok(await page.isDisabled('#download'), 'no download of the result while the picture before is shown');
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
    // Each file is read in a worker of its own: either may come first.
    await page.waitForFunction(() => /made\.jpg: 40x30, colour, opaque$/.test(document.getElementById('info-lower').textContent) &&
      /^dropped\.png:/.test(document.getElementById('info-upper').textContent));
    assert.match(await page.textContent('#info-upper'), /^dropped\.png: 64x48, colour, partly transparent$/);
    await settled(page, /40x30: dropped\.png over made\.jpg$/);
    // The JPEG's pixels as the browser itself decodes it for an <img>, drawn on a canvas, against
    // the page's: blended under a clear layer, the download holds the canvas picture as read.
    const decoded = await page.evaluate(async () => {
      const c = new OffscreenCanvas(40, 30), g = c.getContext('2d');
      g.fillStyle = '#3080c0';
      g.fillRect(0, 0, 40, 30);
      g.fillStyle = '#e0d020';
      g.fillRect(10, 5, 20, 10);
      const img = new Image();
      img.src = URL.createObjectURL(await c.convertToBlob({ type: 'image/jpeg' }));
      await img.decode();
      const v = new OffscreenCanvas(40, 30).getContext('2d');
      v.drawImage(img, 0, 0);
      return Array.from(v.getImageData(0, 0, 40, 30).data);
    });
    await page.setInputFiles('#file-upper', { name: 'clear.png', mimeType: 'image/png',
      buffer: Buffer.from(m.encodePng({ width: 40, height: 30, data: new Uint8ClampedArray(40 * 30 * 4) }, { colour: false, alpha: true })) });
    await choose(page, 'blend', 'niti');
    await settled(page, /\(niti\), .*40x30: clear\.png over made\.jpg$/);
    const got = m.decodePng((await download(page)).file);
    assert.deepEqual(Array.from(got.data), decoded, 'the JPEG\'s pixels as the browser decodes it');
    assert.ok(new Set(decoded).size > 8, 'a picture of more than one colour');
    // A file dropped outside both boxes: the canvas is there, so it goes to the layer, as the page
    // says; a drag over the page never lets the browser open the file in the page's place.
    const dropped = await page.evaluate(async (b64) => {
      const dt = new DataTransfer();
      dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'outside.png', { type: 'image/png' }));
      const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
      document.querySelector('header').dispatchEvent(over);
      document.querySelector('header').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      return over.defaultPrevented;
    }, png);
    assert.ok(dropped, 'dragover is taken by the page');
    await page.waitForFunction(() => /^outside\.png: 64x48/.test(document.getElementById('info-upper').textContent));
    assert.match(await page.textContent('#placed'), /outside\.png went to the layer/);
    assert.equal(await page.$eval('#file-upper', (i) => i.files[0]?.name), 'outside.png');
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
    // The later file shown, and still shown once the earlier one's bytes are in (and ignored).
    await page.waitForFunction(() => window.slowRead === true && /^small\.png: 24x20/.test(document.getElementById('info-lower').textContent));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.match(await page.textContent('#info-lower'), /^small\.png: 24x20/);
    await settled(page, /24x20: layer\.png over small\.png$/);
    await page.close();
  });

  test('bad input says so on the page, which goes on working', async () => {
    let page = await open();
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
    // Into either slot: the message says why, the slot keeps its picture and its input names it.
    // (Each slot on a page of its own: headless Chromium drops one of the first dozen downloads
    // a page makes in a row.)
    for (const [slot, kept] of [['upper', 'layer.png'], ['lower', 'canvas.png']])
      for (const [name, mimeType, buffer, message] of bad) {
        if (slot === 'lower' && name === bad[0][0]) {
          await page.close();
          page = await open();
          await loadPictures(page, files.canvas, files.layer);
          await choose(page, 'blend', 'gray');
          await settled(page, /^Result of blend/);
        }
        await page.setInputFiles(`#file-${slot}`, { name, mimeType, buffer });
        await page.waitForFunction((p) => new RegExp(p).test(document.getElementById('message').textContent), message.source);
        assert.match(await page.textContent(`#info-${slot}`), new RegExp(`^${kept.replace('.', '\\.')}:`));
        assert.equal(await page.$eval(`#file-${slot}`, (i) => i.files[0]?.name), kept, 'the input names the picture in use');
        assert.ok((await download(page)).file.equals(before), `after ${name} as the ${slot} picture, the result is what it was`);
      }
    await page.setInputFiles('#file-upper', files.small);
    await page.setInputFiles('#file-upper', files.layer);
    await page.waitForFunction(() => document.getElementById('message').textContent === '');
    // A place past any number of pixels is as far as the bound, which covers nothing: the friendly
    // word, the picture below unchanged; a fraction is rounded, and the field shows what is used.
    await page.fill('#x', '99999999999999999999');
    await page.locator('#x').blur();
    await settled(page, /layer at \(64, 0\)/);
    assert.match(await page.textContent('#notice'), /The layer lies entirely outside the canvas at \(64, 0\)/);
    assert.equal(await page.inputValue('#x'), '64');
    assert.deepEqual(await page.$eval('#x', (i) => [i.min, i.max]), ['-64', '64']);
    assert.equal(await page.textContent('#message'), '');
    assert.ok(m.decodePng((await download(page)).file).data.every((v, i) => v === pics.canvas.data[i]));
    await page.fill('#x', '2.7');
    await page.locator('#x').blur();
    await settled(page, /^Result of blend .* layer at \(3, 0\)/);
    assert.equal(await page.inputValue('#x'), '3');
    await page.fill('#x', '0');
    await settled(page, /^Result of blend .* layer at \(0, 0\)/);
    assert.match(await page.textContent('.note'), /Pictures up to\s+64 megapixels \(8192x8192\) and 32767 pixels a side/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
  test('the result follows the controls while a PNG is written; the file holds the result of the click', async () => {
    // The encoders' script held at the server (a slow server, a huge picture): they cannot start
    // until the test lets it go, and keep what they are given meanwhile.
    const holding = await browserModule.serveHolding(WEB_DIR, 'encoder.mjs');
    const page = await browser.newPage();
    await page.goto(holding.url);
    await page.waitForSelector('body[data-ready=true]');
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    await loadPictures(page, files.canvas, files.layer);
    await choose(page, 'blend', 'gray');
    await settled(page, /\(gray\), layer at \(0, 0\), opacity 100%, 64x48: layer\.png over canvas\.png$/);
    const downloaded = page.waitForEvent('download');
    await page.click('#download');
    await page.waitForFunction(() => document.getElementById('busy-text').textContent === 'Writing the PNG…');
    await page.fill('#opacity', '40');
    await settled(page, /\(gray\), layer at \(0, 0\), opacity 40%, 64x48: layer\.png over canvas\.png$/, { timeout: 10000 });
    assert.ok(await page.isDisabled('#download'), 'one download at a time');
    holding.release();
    const d = await downloaded;
    assert.ok(readFileSync(await d.path()).equals(host('blend', 'gray', files.canvas, files.layer)), 'the file of the click, at 100%');
    // The next download: the result as it is now, at 40%.
    await page.waitForFunction(() => !document.getElementById('download').disabled);
    const placed = t.path('at40.png');
    writeFileSync(placed, m.encodePng(placedLayer(pics.layer, pics.canvas, 0, 0, 40), { colour: true, alpha: true }));
    assert.ok((await download(page)).file.equals(host('blend', 'gray', files.canvas, placed)), 'the next file, at 40%');
    assert.deepEqual(page.errors, []);
    await page.close();
    await holding.close();
  });

  test('once loaded, the page works with the server gone: built-in pictures, files opened, downloads, a reload', async () => {
    const own = await browserModule.serve(WEB_DIR);
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    try {
      await page.goto(own.url);
      await page.waitForSelector('body[data-ready=true]');
      await page.waitForFunction(() => document.body.dataset.offline === 'ready' && navigator.serviceWorker.controller,
        null, { timeout: 15000 });
      // Every file the build lays out for the page (web/CMakeLists.txt lists them), the wasm files
      // and the built-in pictures are stored, bar the service worker itself.
      const listed = /set\(PALLEMO_WEB_FILES([^)]*)\)/.exec(readFileSync(new URL('../../web/CMakeLists.txt', import.meta.url), 'utf8'))[1]
        .split(/\s+/).filter(Boolean);
      const needed = [...listed.filter((f) => f !== 'service-worker.js'), 'pallemo.wasm', 'pallemo-scalar.wasm', 'pallemo-kit.wasm',
        'pallemo-kit-scalar.wasm', 'png.wasm', 'demo/canvas.png', 'demo/layer.png', 'demo/lower.png'];
      const stored = await page.evaluate(async () => (await (await caches.open('pallemo-web')).keys()).map((r) => new URL(r.url).pathname.slice(1)));
      assert.deepEqual(needed.filter((f) => !stored.includes(f)), [], 'files the service worker does not store');
    } finally {
      own.server.kill();
    }
    await new Promise((r) => (own.server.exitCode !== null ? r() : own.server.once('exit', r)));
    const demo = (n) => join(WEB_DIR, 'demo', n);
    await page.click('[data-try=blend]');
    await settled(page, /\(niti\), layer at \(0, 0\), opacity 100%, 320x200: layer\.png over canvas\.png$/);
    assert.ok((await download(page)).file.equals(host('blend', 'niti', demo('canvas.png'), demo('layer.png'))), 'the built-in blend');
    await loadPictures(page, files.lower, files.layer);
    await choose(page, 'merge', 'gray');
    await settled(page, /\(gray\), layer at \(0, 0\), opacity 100%, 64x48: layer\.png over lower\.png$/);
    assert.ok((await download(page)).file.equals(host('merge', 'gray', files.layer, files.lower)), 'files opened offline');
    await page.reload();
    await page.waitForSelector('body[data-ready=true]');
    await loadPictures(page, files.canvas, files.layer);
    await settled(page, /64x48: layer\.png over canvas\.png$/);
    assert.ok((await download(page)).file.equals(host('blend', 'niti', files.canvas, files.layer)), 'after a reload offline');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a picture too large by its header is refused undecoded; a file that is no picture is told what is wrong with it', async () => {
    const page = await open();
    await loadPictures(page, files.canvas, files.layer);
    // A JPEG the browser made, its frame header made to claim 20000x20000 pixels: the browser
    // would decode that much (filling in the missing rows) before the size could be checked.
    const jpeg = Buffer.from(await page.evaluate(async () => {
      const c = new OffscreenCanvas(40, 30);
      c.getContext('2d').fillRect(5, 5, 20, 10);
      return Array.from(new Uint8Array(await (await c.convertToBlob({ type: 'image/jpeg' })).arrayBuffer()));
    }));
    const sof = jpeg.indexOf(Buffer.from([0xff, 0xc0]));
    jpeg.writeUInt16BE(20000, sof + 5);
    jpeg.writeUInt16BE(20000, sof + 7);
    const tooLarge = (w, h) => new RegExp(`^[\\w.]+: ${w}x${h} pixels is too large; this page takes pictures up to 64 megapixels \\(8192x8192\\) and 32767 pixels a side$`);
    // A small BMP (3x2, rows bottom up, each padded to 4 bytes): a header read right lets it in.
    const tiny = Buffer.concat([headers.bmp(3, -2).subarray(0, 54), Buffer.from([
      0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 128, 128, 128, 0, 0, 0])]);
    const cases = [
      ['huge.jpg', 'image/jpeg', jpeg, tooLarge(20000, 20000)],
      ['huge.gif', 'image/gif', headers.gif(20000, 20000), tooLarge(20000, 20000)],
      ['tall.gif', 'image/gif', headers.gif(100, 40000), tooLarge(100, 40000)],
      ['huge.bmp', 'image/bmp', headers.bmp(20000, 20000), tooLarge(20000, 20000)],
      ['huge.webp', 'image/webp', headers.webpVp8x(20000, 20000), tooLarge(20000, 20000)],
      ['lossless.webp', 'image/webp', headers.webpVp8l(16384, 16384), tooLarge(16384, 16384)],
      ['lossy.webp', 'image/webp', headers.webpVp8(16383, 16383), tooLarge(16383, 16383)],
      ['huge.avif', 'image/avif', headers.avif(20000, 20000), tooLarge(20000, 20000)],
      ['drawing.svg', 'image/svg+xml', Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>'),
       /^drawing\.svg is an SVG drawing, which this page does not take: it composites pictures made of pixels \(PNG, JPEG, WebP, GIF, BMP, AVIF\)/],
      ['notes.png', 'image/png', Buffer.from('not a picture\n'), /^notes\.png is not a picture: it holds text, though its name says PNG$/],
      ['empty.png', 'image/png', Buffer.alloc(0), /^empty\.png is empty \(0 bytes\): there is no picture in it$/],
      ['noise.jpg', 'image/jpeg', Buffer.from([0, 1, 2, 3, 0xfe, 0x80, 7, 0]), /^noise\.jpg is not a picture: its bytes are of no picture format, though its name says JPEG$/],
    ];
    for (const [name, mimeType, buffer, message] of cases) {
      await page.setInputFiles('#file-lower', { name, mimeType, buffer });
      await page.waitForFunction((n) => document.getElementById('message').textContent.startsWith(n), name);
      assert.match(await page.textContent('#message'), message);
      assert.match(await page.textContent('#info-lower'), /^canvas\.png:/, `after ${name}, the canvas is kept`);
    }
    await page.setInputFiles('#file-upper', { name: 'tiny.bmp', mimeType: 'image/bmp', buffer: tiny });
    await page.waitForFunction(() => /^tiny\.bmp:/.test(document.getElementById('info-upper').textContent));
    assert.equal(await page.textContent('#info-upper'), 'tiny.bmp: 3x2, colour, opaque');
    // WebP files the browser writes, lossy and lossless, read at their size.
    for (const quality of [0.8, 1]) {
      const webp = Buffer.from(await page.evaluate(async (q) => {
        const c = new OffscreenCanvas(40, 30);
        c.getContext('2d').fillRect(5, 5, 20, 10);
        return Array.from(new Uint8Array(await (await c.convertToBlob({ type: 'image/webp', quality: q })).arrayBuffer()));
      }, quality));
      assert.equal(webp.subarray(8, 12).toString('latin1'), 'WEBP', 'the browser writes WebP');
      await page.setInputFiles('#file-upper', { name: `made${quality}.webp`, mimeType: 'image/webp', buffer: webp });
      await page.waitForFunction((n) => document.getElementById('info-upper').textContent.startsWith(n), `made${quality}.webp:`);
      assert.match(await page.textContent('#info-upper'), /: 40x30, /, `a WebP written ${webp.subarray(12, 16).toString('latin1')}`);
    }
    await page.close();
  });

  test('the empty page offers the built-in pictures in one click and says what each function does', async () => {
    const page = await open();
    assert.ok(await page.isVisible('#empty'));
    const empty = await page.textContent('#empty');
    assert.match(empty, /niti turns the picture below black wherever the layer is darker than it is\s+opaque/);
    assert.match(empty, /gray lays the layer's luminance, as grey, over the picture below/);
    await page.click('[data-try=merge]');
    await settled(page, /^Result of merge with .*\(niti\), layer at \(0, 0\), opacity 100%, 320x200: layer\.png over lower\.png$/);
    assert.equal(await page.textContent('#name-lower'), 'Lower layer');
    assert.equal(await page.textContent('#name-upper'), 'Upper layer');
    assert.deepEqual(await page.$$eval('#file-lower, #file-upper', (e) => e.map((i) => i.files[0]?.name)), ['lower.png', 'layer.png']);
    assert.ok(!(await page.isVisible('#empty')));
    const demo = (n) => join(WEB_DIR, 'demo', n);
    assert.ok((await download(page)).file.equals(host('merge', 'niti', demo('layer.png'), demo('lower.png'))));
    await page.check('input[name=op][value=blend]');
    assert.equal(await page.textContent('#name-upper'), 'Layer');
    await page.selectOption('#func', { label: LABELS.gray });
    assert.match(await page.textContent('#func-about'), /^gray: the layer's luminance/);
    // The display names are Japanese, and marked so for the browser's fonts and screen readers.
    assert.deepEqual(await page.$$eval('#func option', (o) => o.map((x) => x.lang)), ['ja', 'ja']);
    assert.equal(await page.getAttribute('#func', 'lang'), 'ja');
    await page.close();
  });

  test('the built-in pictures stay one click away once pictures of one\'s own are open', async () => {
    for (const screen of SCREENS) {
      const page = await open('', { viewport: screen });
      assert.ok(!(await page.isVisible('[data-builtin=merge]')), 'on the empty page, its own buttons offer them');
      await loadPictures(page, files.lower, files.layer);
      assert.ok(await page.isVisible('[data-builtin=merge]'), `${screen.name}: the built-in pictures offered beside the boxes`);
      await page.click('[data-builtin=merge]');
      await settled(page, /^Result of merge with .*320x200: layer\.png over lower\.png$/);
      await page.click('[data-builtin=blend]');
      await settled(page, /^Result of blend with .*320x200: layer\.png over canvas\.png$/);
      await page.close();
    }
  });

  test('a dark theme where the system has one', async () => {
    // The relative luminance of a CSS colour the browser computed.
    const luminance = (rgb) => {
      const [r, g, b] = rgb.match(/[\d.]+/g).slice(0, 3).map((v) => Number(v) / 255);
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    for (const [scheme, dark] of [['light', false], ['dark', true]]) {
      const page = await browser.newPage({ colorScheme: scheme });
      await page.goto(web.url);
      await page.waitForSelector('body[data-ready=true]');
      await page.click('[data-try=blend]');
      await settled(page, /320x200/);
      const colours = await page.evaluate(() => Object.fromEntries(['html', '.controls', '.drop', '#result', '#download', 'h1'].map((s) => {
        const c = getComputedStyle(document.querySelector(s));
        return [s, { background: c.backgroundColor, ink: c.color }];
      })));
      const page_ = luminance(colours.html.background), ink = luminance(colours.h1.ink);
      assert.ok(dark ? page_ < 0.1 && ink > 0.7 : page_ > 0.9 && ink < 0.2, `${scheme}: ${JSON.stringify(colours)}`);
      for (const s of ['.controls', '.drop', '#result'])
        assert.ok(Math.abs(luminance(colours[s].background) - page_) < 0.15, `${scheme}: ${s} on a page of its shade (${colours[s].background})`);
      assert.ok(Math.abs(luminance(colours['#download'].background) - luminance(colours['#download'].ink)) > 0.4, `${scheme}: Download readable`);
      await keep(page, `theme-${scheme}`);
      await page.close();
    }
  });

  test('nothing moves when the page says it is busy', async () => {
    for (const screen of SCREENS) {
      const page = await open('', { viewport: screen });
      await loadPictures(page, photoFile(), photoFile());
      await settled(page, /2560x1700: photo\.png over photo\.png$/);
      // Where things stand on the screen each time the busy row changes, while a 4-megapixel layer
      // is read again and composited, and the slider moved (as a finger does: page.fill would
      // scroll it into view first).
      await page.evaluate(() => {
        window.seen = [];
        const busy = document.getElementById('busy');
        const where = () => [...['#view', '#download', '#message', '.controls', '#func'].map((s) => document.querySelector(s).getBoundingClientRect().top), scrollY];
        new MutationObserver(() => window.seen.push({ text: busy.hidden ? '' : busy.textContent.trim(), at: where().map(Math.round).join(',') }))
          .observe(busy, { attributes: true, childList: true, subtree: true, characterData: true });
        window.seen.push({ text: '', at: where().map(Math.round).join(',') });
      });
      await page.setInputFiles('#file-upper', { name: 'again.png', mimeType: 'image/png', buffer: readFileSync(photoFile()) });
      await settled(page, /2560x1700: again\.png over photo\.png$/);
      await page.$eval('#opacity', (e) => {
        e.value = '40';
        e.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await settled(page, /opacity 40%, 2560x1700/);
      const seen = await page.evaluate(() => window.seen);
      for (const said of ['Reading again.png', 'Composing'])
        assert.ok(seen.some((s) => s.text.startsWith(said)), `${screen.name}: the page said "${said}…"`);
      assert.deepEqual([...new Set(seen.map((s) => s.at))], [seen[0].at], `${screen.name}: ${[...new Set(seen.map((s) => `${s.text || 'idle'}: ${s.at}`))].join(' / ')}`);
      await page.close();
    }
  });

  test('opened as a file, the page says it must be served and how', async () => {
    const page = await browser.newPage();
    await page.goto(pathToFileURL(join(WEB_DIR, 'index.html')).href);
    assert.equal(await page.textContent('#engine'), 'This page must be served, not opened as a file.');
    const message = await page.textContent('#message');
    assert.match(message, /run scripts\/web/);
    assert.match(message, new RegExp(`python3 -m http\\.server --bind 127\\.0\\.0\\.1 --directory ${WEB_DIR.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
    assert.match(await page.textContent('.note'), /Pictures up to\s+64 megapixels/);
    await page.close();
  });

  test('a SIMD128 file this browser cannot compile falls back to the scalar pair, saying so; a file missing is named', async () => {
    // A module whose one function holds an instruction no engine knows, as pallemo.wasm would
    // look to an engine whose SIMD128 falls short of it.
    const bad = Buffer.from([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x01, 0x60, 0x00, 0x00,
      0x03, 0x02, 0x01, 0x00, 0x0a, 0x07, 0x01, 0x05, 0x00, 0xfd, 0xff, 0x7f, 0x0b]);
    const page = await open('', { route: (p) => p.route('**/pallemo.wasm', (r) => r.fulfill({ body: bad, contentType: 'application/wasm' })) });
    assert.match(await page.textContent('#engine'), /^pallemo\.wasm did not load here: .*; running pallemo-scalar\.wasm \(scalar\) instead\.$/);
    await loadPictures(page, files.canvas, files.layer);
    await choose(page, 'blend', 'gray');
    await settled(page, /\(gray\), layer at \(0, 0\), opacity 100%, 64x48: layer\.png over canvas\.png$/);
    assert.ok((await download(page)).file.equals(host('blend', 'gray', files.canvas, files.layer)));
    await page.close();
    const missingKit = await browser.newPage();
    await missingKit.route('**/pallemo-kit-scalar.wasm', (r) => r.fulfill({ status: 404, body: 'no' }));
    await missingKit.goto(web.url + '?scalar');
    await missingKit.waitForFunction(() => /did not load/.test(document.getElementById('engine').textContent));
    assert.match(await missingKit.textContent('#engine'),
      /^The module did not load: pallemo-kit-scalar\.wasm could not be fetched from http:\S+pallemo-kit-scalar\.wasm: 404/);
    await missingKit.close();
  });

  test('the view fits the room both ways; a tiny picture is enlarged with crisp pixels', async () => {
    const page = await open('', { viewport: { width: 1000, height: 700 } });
    const tall = t.path('tall.png'), dot = t.path('dot.png');
    writeFileSync(tall, m.encodePng(picture(300, 3000, { seed: 60, alpha: false }), { colour: true, alpha: false }));
    writeFileSync(dot, m.encodePng(picture(1, 1, { seed: 61, alpha: false }), { colour: true, alpha: false }));
    await loadPictures(page, tall, files.layer);
    await settled(page, /300x3000: layer\.png over tall\.png$/);
    const box = await page.locator('#view').boundingBox();
    assert.ok(box.y + box.height <= 700 && box.height > 300, `a 300x3000 picture shown ${box.width}x${box.height} at ${box.y}`);
    assert.ok(Math.abs(box.width / box.height - 0.1) < 0.01);
    await page.setInputFiles('#file-lower', dot);
    await settled(page, /1x1: layer\.png over dot\.png$/);
    const small = await page.locator('#view').boundingBox();
    assert.ok(small.width >= 100 && Math.abs(small.width - small.height) < 1, `a 1x1 picture shown ${small.width}x${small.height}`);
    assert.equal(await page.$eval('#view', (v) => getComputedStyle(v).imageRendering), 'pixelated');
    await page.close();
  });

  // A photo-sized picture (smooth, cheap to make) of over 4 megapixels, which the page composes
  // with word of it, and the screens the layout is judged on.
  const SCREENS = [{ name: 'desktop', width: 1280, height: 800 }, { name: 'phone', width: 390, height: 844 }];
  let photo = null;
  function photoFile() {
    if (photo) return photo;
    const w = 2560, h = 1700, data = new Uint8ClampedArray(w * h * 4);
    for (let y = 0, o = 0; y < h; ++y)
      for (let x = 0; x < w; ++x, o += 4) [data[o], data[o + 1], data[o + 2], data[o + 3]] = [x / 10, y / 7, (x + y) >> 4, 255];
    photo = t.path('photo.png');
    writeFileSync(photo, m.encodePng({ width: w, height: h, data }, { colour: true, alpha: false }));
    return photo;
  }

  // Where things are, in the window's coordinates, and what overflows its box.
  const geometry = (page) => page.evaluate(() => {
    const box = (s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    };
    const controls = document.querySelector('.controls');
    const spill = [...controls.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > controls.getBoundingClientRect().right + 0.5 ||
      (e.matches('.drop, .info, .field') && e.scrollWidth > e.clientWidth)).map((e) => e.id || e.className || e.tagName);
    controls.style.width = 'min-content';
    const least = controls.getBoundingClientRect().width;
    controls.style.width = '';
    return { controls: box('.controls'), result: box('#result'), view: box('#view'), download: box('#download'), message: box('#message'),
             pageWidth: document.documentElement.scrollWidth, spill, least, window: [innerWidth, innerHeight] };
  });

  // PALLEMO_SCREENSHOTS=DIR keeps a screenshot of each screen for a person to look at.
  const keep = (page, name) => process.env.PALLEMO_SCREENSHOTS && page.screenshot({ path: join(process.env.PALLEMO_SCREENSHOTS, `${name}.png`) });

  test('the result fits its room and never squeezes the controls; on a phone it comes first, large', async () => {
    for (const screen of SCREENS) {
      const page = await open('', { viewport: screen });
      await page.click('[data-try=blend]');
      await settled(page, /320x200: layer\.png over canvas\.png$/);
      const demo = await geometry(page);
      await keep(page, `${screen.name}-demo`);
      await loadPictures(page, photoFile(), photoFile());
      await settled(page, /2560x1700: photo\.png over photo\.png$/);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const big = await geometry(page);
      await keep(page, `${screen.name}-photo`);
      const where = `${screen.name} ${screen.width}x${screen.height}`;
      for (const [what, g] of [['built-in', demo], ['photo', big]]) {
        assert.ok(g.controls.width >= g.least - 0.5, `${where}, ${what}: controls ${g.controls.width} px, their content ${g.least}`);
        assert.deepEqual(g.spill, [], `${where}, ${what}: nothing sticks out of the controls`);
        assert.ok(g.pageWidth <= screen.width, `${where}, ${what}: the page is ${g.pageWidth} px wide`);
        assert.ok(g.view.right <= g.result.right + 0.5 && g.view.bottom <= screen.height,
          `${where}, ${what}: the view ${JSON.stringify(g.view)} within the room ${JSON.stringify(g.result)}`);
        if (screen.name === 'phone') {
          assert.ok(g.view.bottom <= g.controls.top, `${where}, ${what}: the result above the controls`);
          assert.ok(g.view.width >= 0.8 * g.result.width, `${where}, ${what}: the result ${g.view.width} px wide of ${g.result.width}`);
        } else {
          // Filling the room one way or the other (a 320x200 picture enlarged by a whole factor).
          const room = { width: g.result.width, height: screen.height - g.view.top };
          assert.ok(Math.max(g.view.width / room.width, g.view.height / room.height) > (what === 'photo' ? 0.85 : 0.6),
            `${where}, ${what}: the view ${g.view.width}x${g.view.height} in a room of ${room.width}x${room.height}`);
        }
      }
      assert.equal(big.controls.width, demo.controls.width, `${where}: the controls keep their width with a large picture`);
      await page.close();
    }
  });

  test('Download and the messages are in sight where the person is', async () => {
    const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>');
    const inSight = (g, what) => assert.ok(g[what].top >= 0 && g[what].bottom <= g.window[1] && g[what].height > 0,
      `${what} at ${g[what].top.toFixed(0)}-${g[what].bottom.toFixed(0)} of a ${g.window.join('x')} window`);
    for (const screen of SCREENS) {
      const page = await open('', { viewport: screen });
      await loadPictures(page, files.canvas, files.layer);
      inSight(await geometry(page), 'download');
      // From the top of the page, and scrolled down to the last control.
      for (const scrolled of [false, true]) {
        if (scrolled) await page.locator('#y').scrollIntoViewIfNeeded();
        await page.setInputFiles('#file-lower', { name: `drawing${scrolled ? 2 : 1}.svg`, mimeType: 'image/svg+xml', buffer: svg });
        await page.waitForFunction((n) => document.getElementById('message').textContent.startsWith(n), `drawing${scrolled ? 2 : 1}.svg`);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const g = await geometry(page);
        inSight(g, 'message');
        inSight(g, 'download');
        // The message takes its room from the result, which is fitted again below it.
        assert.ok(g.view.top >= g.message.bottom && g.view.bottom <= screen.height + 0.5, `the view at ${g.view.top}-${g.view.bottom}`);
        await keep(page, `${screen.name}-message${scrolled ? '-scrolled' : ''}`);
      }
      await page.close();
    }
    // Nothing shown yet on a phone, scrolled down to the layer's box: the message comes into view.
    const page = await open('', { viewport: SCREENS[1] });
    await page.locator('#y').scrollIntoViewIfNeeded();
    await page.setInputFiles('#file-upper', { name: 'drawing.svg', mimeType: 'image/svg+xml', buffer: svg });
    await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('drawing.svg'));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    inSight(await geometry(page), 'message');
    await page.close();
  });

  test('a 4K picture is read, composited and written with word of each step and no main-thread task over 100 ms', async () => {
    // Smooth pictures (cheap to make here), written as files pallemo-host reads.
    const w = 3840, h = 2160, big = (seed, alpha) => {
      const data = new Uint8ClampedArray(w * h * 4);
      for (let y = 0, o = 0; y < h; ++y)
        for (let x = 0; x < w; ++x, o += 4) {
          data[o] = (x * 255) / w;
          data[o + 1] = (y * 255) / h;
          data[o + 2] = ((x + y + seed * 50) >> 3) & 255;
          data[o + 3] = alpha ? (x >> 4) & 255 : 255;
        }
      return { width: w, height: h, data };
    };
    const canvas4k = t.path('canvas4k.png'), layer4k = t.path('layer4k.png');
    writeFileSync(canvas4k, m.encodePng(big(1, false), { colour: true, alpha: false }));
    writeFileSync(layer4k, m.encodePng(big(2, true), { colour: true, alpha: true }));
    const page = await open();
    await page.evaluate(() => {
      window.longTasks = [];
      new PerformanceObserver((list) => window.longTasks.push(...list.getEntries().map((e) => e.duration)))
        .observe({ type: 'longtask', buffered: true });
      window.said = [];
      const busy = document.getElementById('busy-text');
      new MutationObserver(() => window.said.push(busy.textContent)).observe(busy, { childList: true, characterData: true, subtree: true });
    });
    await page.setInputFiles('#file-lower', canvas4k);
    await page.setInputFiles('#file-upper', layer4k);
    await choose(page, 'blend', 'gray');
    await settled(page, /\(gray\), layer at \(0, 0\), opacity 100%, 3840x2160: layer4k\.png over canvas4k\.png$/);
    const got = await download(page);
    // Tasks of the page that ended while it read, composited and wrote.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    const { longTasks, said } = await page.evaluate(() => ({ longTasks: window.longTasks, said: window.said }));
    for (const step of ['Reading canvas4k.png…', 'Reading layer4k.png…', 'Composing…', 'Writing the PNG…'])
      assert.ok(said.includes(step), `the page said "${step}" (it said: ${[...new Set(said)].join(' / ')})`);
    assert.ok(longTasks.every((d) => d <= 100), `main-thread tasks of ${longTasks.map((d) => d.toFixed(0)).join(', ')} ms`);
    assert.ok(got.file.equals(host('blend', 'gray', canvas4k, layer4k)), 'the 4K download is pallemo-host\'s file');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  // The part of the result the view shows at 1:1, from its description: [width, height, x, y].
  const shownPart = async (page) => (/at 1:1, showing (\d+)x(\d+) from \((\d+), (\d+)\)$/.exec(await page.getAttribute('#view', 'aria-label')) ?? [])
    .slice(1).map(Number);
  // The view's bitmap: its size, and its pixels (at the points given, or all of them).
  const viewPixels = (page, points = null) => page.$eval('#view', (v, at) => ({ width: v.width, height: v.height,
    data: at ? at.map(([x, y]) => Array.from(v.getContext('2d').getImageData(x, y, 1, 1).data))
      : Array.from(v.getContext('2d').getImageData(0, 0, v.width, v.height).data) }), points);

  // A file's pixels as the browser decodes it, in the page (no colour conversion).
  const decodedInPage = (page, bytes, type) => page.evaluate(async ([b64, t]) => {
    const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: t }),
      { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
    const c = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
    c.drawImage(bitmap, 0, 0);
    return { width: bitmap.width, height: bitmap.height, data: Array.from(c.getImageData(0, 0, bitmap.width, bitmap.height).data) };
  }, [Buffer.from(bytes).toString('base64'), type]);

  test('zoom to fit and 1:1, panned by a drag, the keys and the wheel; what is drawn is the part in view', async () => {
    // The photo's pixels, as photoFile draws them.
    const photoAt = (x, y) => Array.from(new Uint8ClampedArray([x / 10, y / 7, (x + y) >> 4, 255]));
    for (const screen of SCREENS) {
      const where = `${screen.name} ${screen.width}x${screen.height}`;
      const page = await open('', { viewport: screen });
      await loadPictures(page, photoFile(), files.small);
      await choose(page, 'blend', 'gray');
      await settled(page, /opacity 100%, 2560x1700: small\.png over photo\.png$/);
      // Fitted: the bitmap is the size shown, not the picture's.
      const fitted = await geometry(page), drawn = await viewPixels(page, []);
      assert.ok(drawn.width < 2560 && Math.abs(drawn.width - fitted.view.width) <= 1 && Math.abs(drawn.height - fitted.view.height) <= 1,
        `${where}: a ${drawn.width}x${drawn.height} bitmap in a view of ${fitted.view.width}x${fitted.view.height}`);
      assert.equal(await page.getAttribute('#zoom-fit', 'aria-pressed'), 'true');
      // 1:1, the picture's middle in view; every pixel drawn is the picture's (Show before: the canvas).
      await page.click('#zoom-1');
      await settled(page, /at 1:1, showing \d+x\d+ from/);
      const [w, h, x0, y0] = await shownPart(page);
      const g = await geometry(page);
      assert.ok(Math.abs(g.view.width - w) < 1 && Math.abs(g.view.height - h) < 1 && g.view.right <= g.result.right + 0.5 && g.view.bottom <= screen.height,
        `${where}: 1:1 shows ${w}x${h} in a view of ${g.view.width}x${g.view.height}`);
      assert.ok(Math.abs(x0 + w / 2 - 1280) <= 1 && Math.abs(y0 + h / 2 - 850) <= 1, `${where}: the middle in view (${x0}, ${y0})`);
      await page.click('#before');
      const points = [[0, 0], [w - 1, 0], [w >> 1, h >> 1], [w - 1, h - 1], [7, h - 3]];
      const before = await viewPixels(page, points);
      assert.deepEqual([before.width, before.height], [w, h]);
      points.forEach(([i, j], k) => assert.deepEqual(before.data[k], photoAt(x0 + i, y0 + j), `${where}: pixel ${i}, ${j} at 1:1`));
      await page.click('#before');
      // Panned: Pan on and a drag (the picture follows the pointer), then Ctrl+arrow keys (a quarter
      // of the view), the wheel (down, and with Shift sideways), Space and a drag.
      const box = await page.locator('#view').boundingBox();
      const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      await page.click('#pan');
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x + 40, at.y + 30, { steps: 4 });
      await page.mouse.up();
      await settled(page, new RegExp(`showing ${w}x${h} from \\(${x0 - 40}, ${y0 - 30}\\)$`));
      await page.click('#pan');
      assert.ok(/layer at \(0, 0\)/.test(await page.getAttribute('#view', 'aria-label')), 'panning leaves the layer where it is');
      await page.focus('#view');
      await page.keyboard.press('Control+ArrowRight');
      await page.keyboard.press('Control+ArrowDown');
      await settled(page, new RegExp(`from \\(${x0 - 40 + Math.round(w / 4)}, ${y0 - 30 + Math.round(h / 4)}\\)$`));
      let [, , x1, y1] = await shownPart(page);
      await page.mouse.move(at.x, at.y);
      await page.mouse.wheel(0, 100);
      await settled(page, new RegExp(`from \\(${x1}, ${y1 + 100}\\)$`));
      await page.keyboard.down('Shift');
      await page.mouse.wheel(0, -100);
      await page.keyboard.up('Shift');
      await settled(page, new RegExp(`from \\(${x1 - 100}, ${y1 + 100}\\)$`));
      await page.keyboard.down(' ');
      await page.mouse.down();
      await page.mouse.move(at.x - 20, at.y, { steps: 2 });
      await page.mouse.up();
      await page.keyboard.up(' ');
      await settled(page, new RegExp(`from \\(${x1 - 80}, ${y1 + 100}\\)$`));
      // Panned past the edge: the view stops there.
      await page.keyboard.press('Control+Shift+ArrowLeft');
      await page.keyboard.press('Control+Shift+ArrowLeft');
      await page.keyboard.press('Control+Shift+ArrowLeft');
      await settled(page, new RegExp(`from \\(0, ${y1 + 100}\\)$`));
      // At 1:1 a plain drag still moves the layer, one picture pixel a screen pixel.
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x + 12, at.y + 5, { steps: 3 });
      await page.mouse.up();
      await settled(page, /layer at \(12, 5\), .* at 1:1, showing/);
      // Back to fit with 0 and the Fit button, and to 1:1 at the pointer with Ctrl and the wheel.
      await page.keyboard.press('0');
      await settled(page, /2560x1700: small\.png over photo\.png$/);
      await page.keyboard.press('1');
      await settled(page, /at 1:1, showing/);
      await page.click('#zoom-fit');
      await settled(page, /2560x1700: small\.png over photo\.png$/);
      const fit = await page.locator('#view').boundingBox();
      await page.mouse.move(fit.x + fit.width / 4, fit.y + fit.height / 4);
      await page.keyboard.down('Control');
      await page.mouse.wheel(0, -100);
      await page.keyboard.up('Control');
      await settled(page, /at 1:1, showing/);
      [, , x1, y1] = await shownPart(page);
      // (A screen pixel of the fitted view is up to 7 of the picture's.)
      assert.ok(Math.abs(x1 + w / 2 - 640) <= 8 && Math.abs(y1 + h / 2 - 425) <= 8, `${where}: zoomed in at the pointer (${x1}, ${y1})`);
      await keep(page, `${screen.name}-one-to-one`);
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });

  test('before and after split by a line that moves', async () => {
    for (const screen of SCREENS) {
      const page = await open('', { viewport: screen });
      await loadPictures(page, files.canvas, files.layer);
      await choose(page, 'blend', 'gray');
      await settled(page, /^Result of blend .*\(gray\)/);
      const result = m.decodePng((await download(page)).file).data;
      await page.click('#compare');
      assert.equal(await page.getAttribute('#compare', 'aria-pressed'), 'true');
      assert.ok(await page.isVisible('#split'), 'the slider of the line shows');
      for (const at of [50, 25, 100, 0]) {
        await page.fill('#split', String(at));
        await settled(page, new RegExp(`^Before left of ${at}%, result right of it: blend with .*64x48: layer\\.png over canvas\\.png$`));
        // Left of the line the canvas as it was, right of it the result, pixel for pixel.
        const shown = await viewPixels(page), edge = Math.round((64 * at) / 100), wrong = [];
        for (let o = 0; o < shown.data.length; ++o)
          if (shown.data[o] !== ((o >> 2) % 64 < edge ? pics.canvas.data : result)[o]) wrong.push(`${(o >> 2) % 64},${(o >> 2) >> 6}`);
        assert.deepEqual([...new Set(wrong)], [], `at ${at}%: pixels unlike the picture before left of ${edge}, the result right of it`);
        const line = await page.locator('#split-line').boundingBox(), view = await page.locator('#view').boundingBox();
        assert.ok(Math.abs(line.x + line.width / 2 - (view.x + (view.width * at) / 100)) <= 2, `the line at ${at}%`);
      }
      const g = await geometry(page);
      assert.ok(g.pageWidth <= screen.width, `${screen.name}: the page is ${g.pageWidth} px wide`);
      for (const id of ['#compare', '#split', '#download'])
        assert.ok(await page.locator(id).evaluate((e) => { const r = e.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; }), `${screen.name}: ${id} in sight`);
      await page.fill('#split', '40');
      await keep(page, `${screen.name}-compare`);
      // Show before and the split: one or the other; the result downloads while split.
      await page.click('#before');
      assert.equal(await page.getAttribute('#compare', 'aria-pressed'), 'false');
      await page.click('#compare');
      assert.equal(await page.getAttribute('#before', 'aria-pressed'), 'false');
      assert.ok(!(await page.isDisabled('#download')));
      await page.click('#compare');
      await settled(page, /^Result of blend/);
      assert.ok(!(await page.isVisible('#split-line')));
      await page.close();
    }
  });

  test('a picture pasted goes to the canvas, then the layer, or the box in focus; the result copied is a PNG of its pixels', async () => {
    const page = await open('', { permissions: ['clipboard-read', 'clipboard-write'] });
    const paste = (b64, focus) => page.evaluate(([b, f]) => {
      const dt = new DataTransfer();
      dt.items.add(new File([Uint8Array.from(atob(b), (c) => c.charCodeAt(0))], 'image.png', { type: 'image/png' }));
      const target = f ? document.querySelector(f) : document.body;
      target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, [b64, focus]);
    const b64 = (f) => readFileSync(f).toString('base64');
    await paste(b64(files.canvas));
    await page.waitForFunction(() => /^pasted\.png: 64x48, colour, opaque$/.test(document.getElementById('info-lower').textContent));
    assert.match(await page.textContent('#placed'), /^pasted\.png went to the canvas \(paste on a box to choose\)\.$/);
    await paste(b64(files.layer));
    await page.waitForFunction(() => /^pasted\.png: 64x48, colour, partly transparent$/.test(document.getElementById('info-upper').textContent));
    assert.match(await page.textContent('#placed'), /^pasted\.png went to the layer/);
    await choose(page, 'blend', 'gray');
    await settled(page, /64x48: pasted\.png over pasted\.png$/);
    // Into the box in focus: the canvas's.
    await paste(b64(files.small), '#file-lower');
    await page.waitForFunction(() => /^pasted\.png: 24x20/.test(document.getElementById('info-lower').textContent));
    await paste(b64(files.canvas), '#file-lower');
    await page.waitForFunction(() => /^pasted\.png: 64x48/.test(document.getElementById('info-lower').textContent));
    // Text pasted into a field is the field's; elsewhere the page says there is no picture.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text/plain', '12');
      document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    assert.equal(await page.textContent('#message'), 'The clipboard holds no picture to paste');
    // Copy (the button, then Ctrl+C): the clipboard holds a PNG of the result's pixels.
    const expected = Array.from(m.decodePng(host('blend', 'gray', files.canvas, files.layer)).data);
    const clipboard = async () => {
      const { types, bytes } = await page.evaluate(async () => {
        const [item] = await navigator.clipboard.read();
        return { types: item.types, bytes: Array.from(new Uint8Array(await (await item.getType('image/png')).arrayBuffer())) };
      });
      return { types, data: (await decodedInPage(page, Buffer.from(bytes), 'image/png')).data };
    };
    await page.click('#copy');
    await page.waitForFunction(() => /on the clipboard/.test(document.getElementById('placed').textContent));
    let got = await clipboard();
    assert.ok(got.types.includes('image/png'), `clipboard types ${got.types}`);
    assert.deepEqual(got.data, expected, 'the copied picture is the result');
    await page.evaluate(() => navigator.clipboard.writeText('nothing'));
    await page.evaluate(() => (document.getElementById('placed').textContent = ''));
    await page.focus('#view');
    await page.keyboard.press('Control+c');
    await page.waitForFunction(() => /on the clipboard/.test(document.getElementById('placed').textContent));
    got = await clipboard();
    assert.deepEqual(got.data, expected, 'Ctrl+C copies the result');
    // And the picture on the clipboard pasted with Ctrl+V, as the layer.
    await page.keyboard.press('Control+v');
    await page.waitForFunction(() => /^pasted\.png: 64x48, colour, opaque$/.test(document.getElementById('info-upper').textContent), null, { timeout: 5000 })
      .catch(() => assert.fail('Ctrl+V did not paste the clipboard\'s picture as the layer'));
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('undo and redo the settings and pictures, from the keyboard and the buttons', async () => {
    const page = await open();
    await loadPictures(page, files.canvas, files.layer);
    await choose(page, 'blend', 'niti');
    await settled(page, /\(niti\), layer at \(0, 0\), opacity 100%, 64x48: layer\.png over canvas\.png$/);
    assert.ok(await page.isDisabled('#undo'));
    const states = [/\(niti\), layer at \(0, 0\), opacity 100%, 64x48: layer\.png over canvas\.png$/];
    await page.selectOption('#func', { label: LABELS.gray });
    states.push(/\(gray\), layer at \(0, 0\), opacity 100%, 64x48: layer\.png/);
    await settled(page, states.at(-1));
    await page.fill('#opacity', '60');
    states.push(/\(gray\), layer at \(0, 0\), opacity 60%, 64x48: layer\.png/);
    await settled(page, states.at(-1));
    // Each field a change of its own once entered.
    await page.fill('#x', '-10');
    await page.locator('#x').blur();
    states.push(/\(gray\), layer at \(-10, 0\), opacity 60%, 64x48: layer\.png/);
    await settled(page, states.at(-1));
    await page.fill('#y', '16');
    await page.locator('#y').blur();
    states.push(/\(gray\), layer at \(-10, 16\), opacity 60%, 64x48: layer\.png/);
    await settled(page, states.at(-1));
    await page.setInputFiles('#file-upper', files.small);
    states.push(/\(gray\), layer at \(0, 0\), opacity 60%, 64x48: small\.png over canvas\.png$/);
    await settled(page, states.at(-1));
    // Arrow keys on the result: one change once they pause.
    await page.focus('#view');
    for (let i = 0; i < 3; ++i) await page.keyboard.press('ArrowRight');
    states.push(/\(gray\), layer at \(3, 0\), opacity 60%, 64x48: small\.png/);
    await settled(page, states.at(-1));
    await page.waitForFunction(() => !document.getElementById('undo').disabled);
    await page.check('input[name=op][value=merge]');
    states.push(/^Result of merge with .*\(gray\), layer at \(3, 0\), opacity 60%, 64x48: small\.png/);
    await settled(page, states.at(-1));
    // All the way back, one step at a time (Ctrl+Z), and forward again (Ctrl+Shift+Z, Ctrl+Y).
    for (let i = states.length - 2; i >= 0; --i) {
      await page.keyboard.press('Control+z');
      await settled(page, states[i], { timeout: 3000 }).catch(async () => assert.fail(`undo to ${i}: ${await page.getAttribute('#view', 'aria-label')}`));
    }
    assert.ok(await page.isDisabled('#undo'));
    await page.keyboard.press('Control+z');
    await settled(page, states[0]);
    for (let i = 1; i < states.length; ++i) {
      await page.keyboard.press(i % 2 ? 'Control+Shift+z' : 'Control+y');
      await settled(page, states[i]);
    }
    assert.ok(await page.isDisabled('#redo'));
    // Back to the first layer at (-10, 16) with the button: the engine holds that layer again.
    for (let i = 0; i < 3; ++i) await page.click('#undo');
    await settled(page, states[4]);
    assert.match(await page.textContent('#info-upper'), /^layer\.png:/);
    assert.deepEqual(await page.$$eval('#opacity, #x, #y', (e) => e.map((x) => x.value)), ['60', '-10', '16']);
    const placed = t.path('undone.png');
    writeFileSync(placed, m.encodePng(placedLayer(pics.layer, pics.canvas, -10, 16, 60), { colour: true, alpha: true }));
    assert.ok((await download(page)).file.equals(host('blend', 'gray', files.canvas, placed)), 'the result of the state undone to');
    // A change after an undo: nothing left to redo.
    await page.fill('#opacity', '40');
    await settled(page, /opacity 40%/);
    assert.ok(await page.isDisabled('#redo'));
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('downloads as PNG, JPEG and WebP, named after the canvas and the function, with Ctrl+S', async () => {
    const page = await open();
    await loadPictures(page, files.canvas, files.layer);
    await choose(page, 'blend', 'gray');
    await settled(page, /^Result of blend .*\(gray\)/);
    assert.match(await page.getAttribute('#download', 'title'), /\(Ctrl\+S\)/);
    const expected = m.decodePng(host('blend', 'gray', files.canvas, files.layer)).data;
    const keyed = async () => {
      const [d] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Control+s')]);
      return { name: d.suggestedFilename(), file: readFileSync(await d.path()) };
    };
    await page.focus('#opacity');
    let got = await keyed();
    assert.equal(got.name, 'canvas-gray.png');
    assert.ok(got.file.equals(host('blend', 'gray', files.canvas, files.layer)), 'Ctrl+S: the exact PNG');
    for (const [format, ext, magic, label] of [['jpeg', 'jpg', [0xff, 0xd8, 0xff], 'Download JPEG'], ['webp', 'webp', [0x52, 0x49, 0x46, 0x46], 'Download WebP']]) {
      await page.selectOption('#format', format);
      assert.equal(await page.textContent('#download'), label);
      await page.waitForFunction(() => !document.getElementById('download').disabled);
      got = format === 'jpeg' ? await download(page) : await keyed();
      assert.equal(got.name, `canvas-gray.${ext}`);
      assert.deepEqual([...got.file.subarray(0, magic.length)], magic, `${format}: the file's first bytes`);
      // Lossy: near the result, not it. (Red and green, smooth with a little noise; blue is noise
      // alone, which a lossy encoder cannot keep.)
      const decoded = await decodedInPage(page, got.file, `image/${format}`);
      assert.deepEqual([decoded.width, decoded.height], [64, 48]);
      const off = [0, 0, 0];
      for (let i = 0; i < expected.length; i += 4) for (let c = 0; c < 3; ++c) off[c] += Math.abs(decoded.data[i + c] - expected[i + c]) / (64 * 48);
      assert.ok(off[0] < 16 && off[1] < 16, `${format}: red and green ${off.slice(0, 2).map((v) => v.toFixed(1))} off on average`);
      assert.ok(!got.file.equals(host('blend', 'gray', files.canvas, files.layer)));
    }
    await page.waitForFunction(() => !document.getElementById('download').disabled);
    // A merge's canvas is the lower layer.
    await loadPictures(page, files.lower, files.layer);
    await choose(page, 'merge', 'niti');
    await settled(page, /^Result of merge .*\(niti\).*over lower\.png$/);
    await page.selectOption('#format', 'png');
    assert.equal((await download(page)).name, 'lower-niti.png');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a third dropped file, or a second on a box, is not opened, and the page says so', async () => {
    const page = await open();
    const drop = (names, target) => page.evaluate(([b64s, n, t]) => {
      const dt = new DataTransfer();
      n.forEach((name, i) => dt.items.add(new File([Uint8Array.from(atob(b64s[i]), (c) => c.charCodeAt(0))], name, { type: 'image/png' })));
      document.querySelector(t).dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, [[files.canvas, files.layer, files.small].map((f) => readFileSync(f).toString('base64')), names, target]);
    await drop(['a.png', 'b.png', 'c.png'], 'header');
    await page.waitForFunction(() => /^a\.png:/.test(document.getElementById('info-lower').textContent) &&
      /^b\.png:/.test(document.getElementById('info-upper').textContent));
    assert.equal(await page.textContent('#placed'), 'a.png went to the canvas; b.png went to the layer; c.png was not opened: ' +
      'two pictures at most, the canvas and the layer (drop on a box to choose).');
    await drop(['d.png', 'e.png'], '#drop-upper');
    await page.waitForFunction(() => /^d\.png:/.test(document.getElementById('info-upper').textContent));
    assert.equal(await page.textContent('#placed'), 'd.png went to the layer; e.png was not opened: a box takes one picture.');
    await drop(['f.png'], '#drop-lower');
    await page.waitForFunction(() => /^f\.png:/.test(document.getElementById('info-lower').textContent));
    assert.equal(await page.textContent('#placed'), '');
    await page.close();
  });

  test('a picture with an ICC profile or a gamma says that its stored values are composited', async () => {
    const page = await open();
    await loadPictures(page, files.canvas, files.layer);
    assert.ok(!(await page.isVisible('#colour-lower')), 'no note for a picture with neither');
    // A PNG with an iCCP chunk (its profile's name, then the compressed profile) or a gAMA chunk
    // after its header, and a JPEG the browser made with an APP2 ICC_PROFILE segment after its SOI.
    const good = readFileSync(files.canvas);
    const chunk = (type, body) => {
      const b = Buffer.concat([Buffer.alloc(4), Buffer.from(type, 'latin1'), body, Buffer.alloc(4)]);
      b.writeUInt32BE(body.length, 0);
      b.writeUInt32BE(crc32(b.subarray(4, 8 + body.length)), 8 + body.length);
      return b;
    };
    const withChunk = (c) => Buffer.concat([good.subarray(0, 33), c, good.subarray(33)]);
    const iccp = withChunk(chunk('iCCP', Buffer.concat([Buffer.from('ROMM RGB\0\0', 'latin1'), Buffer.from([0x78, 0x9c, 3, 0, 0, 0, 0, 1])])));
    const gama = withChunk(chunk('gAMA', Buffer.from([0, 0, 0xb1, 0x8f])));
    const jpeg = Buffer.from(await page.evaluate(async () => {
      const c = new OffscreenCanvas(40, 30);
      c.getContext('2d').fillRect(5, 5, 20, 10);
      return Array.from(new Uint8Array(await (await c.convertToBlob({ type: 'image/jpeg' })).arrayBuffer()));
    }));
    const app2 = Buffer.concat([Buffer.from([0xff, 0xe2, 0, 2 + 14 + 4]), Buffer.from('ICC_PROFILE\0\x01\x01', 'latin1'), Buffer.alloc(4)]);
    const profiled = Buffer.concat([jpeg.subarray(0, 2), app2, jpeg.subarray(2)]);
    const note = /: the page composites its values as stored, as every pallemo host does; a colour-managed viewer shows them otherwise\.$/;
    for (const [slot, name, buffer, carries] of [['lower', 'romm.png', iccp, 'an ICC profile ("ROMM RGB")'],
      ['upper', 'gamma.png', gama, 'a gamma of 0.45455 (gAMA)'], ['lower', 'profiled.jpg', profiled, 'an ICC profile']]) {
      await page.setInputFiles(`#file-${slot}`, { name, mimeType: name.endsWith('jpg') ? 'image/jpeg' : 'image/png', buffer });
      await page.waitForFunction(([s, n]) => document.getElementById(`info-${s}`).textContent.startsWith(n), [slot, name]);
      const said = await page.textContent(`#colour-${slot}`);
      assert.ok(said.startsWith(`${name} carries ${carries}`) && note.test(said), said);
      assert.ok(await page.isVisible(`#colour-${slot}`));
    }
    // The PNG's values are composited as stored: the download is pallemo-host's for the file.
    await settled(page, /: gamma\.png over profiled\.jpg$/);
    await page.setInputFiles('#file-lower', { name: 'romm.png', mimeType: 'image/png', buffer: iccp });
    await settled(page, /64x48: gamma\.png over romm\.png$/);
    const romm = t.path('romm.png'), gamma = t.path('gamma.png');
    writeFileSync(romm, iccp);
    writeFileSync(gamma, gama);
    assert.ok((await download(page)).file.equals(host('blend', 'niti', romm, gamma)));
    // A picture without either clears the note.
    await page.setInputFiles('#file-upper', files.layer);
    await page.waitForFunction(() => /^layer\.png:/.test(document.getElementById('info-upper').textContent));
    assert.ok(!(await page.isVisible('#colour-upper')));
    await page.close();
  });
});
