// The page: two pictures composited live through pallemo.mjs, shown over a checkerboard (fitted,
// or at 1:1 and panned; beside the picture before, or split with it), and the result downloaded
// as PNG, JPEG or WebP or copied. Everything that touches pixels (reading files, compositing,
// writing files, making what is shown) runs in the engine worker (engine.mjs); this thread keeps
// the controls and their history (undo, redo), draws the ImageBitmaps the engine hands over (the
// part of the result in view, at the size shown) and says what is going on. `?scalar` in the
// address runs pallemo-scalar.wasm.
const $ = (id) => document.getElementById(id);
const ui = {
  engine: $('engine'), func: $('func'), about: $('func-about'), opacity: $('opacity'), opacityValue: $('opacity-value'),
  x: $('x'), y: $('y'), before: $('before'), download: $('download'), message: $('message'), notice: $('notice'),
  timing: $('timing'), view: $('view'), empty: $('empty'), busy: $('busy'), busyText: $('busy-text'),
  busyBar: $('busy-bar'), result: $('result'), placed: $('placed'), checker: $('checker'), compare: $('compare'),
  split: $('split'), splitLine: $('split-line'), zoomFit: $('zoom-fit'), zoom1: $('zoom-1'), pan: $('pan'), copy: $('copy'),
  format: $('format'), undo: $('undo'), redo: $('redo'),
};
const SLOTS = ['lower', 'upper'];
// What each slot is called, by operation.
const NAMES = { blend: { lower: 'Canvas', upper: 'Layer' }, merge: { lower: 'Lower layer', upper: 'Upper layer' } };
// What each function does, in a sentence, by key.
const ABOUT = {
  niti: 'niti: where the layer is darker than it is opaque (its luminance below its alpha), the picture below turns black; elsewhere it shows through unchanged.',
  gray: 'gray: the layer\'s luminance, as grey, laid over the picture below with the layer\'s alpha.',
};

// The engine sees the page's query (?scalar) in its own address.
const engine = new Worker(new URL(`engine.mjs${location.search}`, import.meta.url), { type: 'module' });
// The pictures in use, as the engine describes them, and the files they came from.
const pictures = { lower: null, upper: null };
const files = { lower: null, upper: null };
let functions = [], shown = null, beforeBitmap = null, showBefore = false, comparing = false;

const operation = () => document.querySelector('input[name=op]:checked').value;
const slotName = (slot, op = operation()) => NAMES[op][slot];
const funcKey = () => ui.func.selectedOptions[0]?.dataset.key ?? '';

// What went wrong with the last picture opened or the last update; cleared by the next that works.
// The message sits above the result, which stays in sight; where the page is scrolled so that it
// is not (a narrow screen with nothing shown yet), the page brings it into view.
function say(text) {
  ui.message.textContent = text;
  if (!text) return;
  requestAnimationFrame(() => {
    const { top, bottom } = ui.message.getBoundingClientRect();
    if (top < 0 || bottom > window.innerHeight) ui.message.scrollIntoView({ block: 'center' });
  });
}

// --- Position: whole numbers within bounds where every place that covers anything lies.

function bounds() {
  const { lower, upper } = pictures;
  return lower && upper ? { x: [-upper.width, lower.width], y: [-upper.height, lower.height] } : null;
}

// The field's value as a place: rounded to a whole number, and kept within the bounds (a place
// past them covers nothing, as the bound does).
function coordinate(field, [min, max] = [-Infinity, Infinity]) {
  const v = Math.round(Number(field.value));
  return Number.isFinite(v) ? Math.min(max, Math.max(min, v)) : v > 0 ? max : v < 0 ? min : 0;
}

function place() {
  const b = bounds();
  return { x: coordinate(ui.x, b?.x), y: coordinate(ui.y, b?.y) };
}

// The fields show the place in use: bounds set, and the value written back once it is entered.
function settlePlace() {
  const b = bounds(), p = place();
  for (const [field, axis] of [[ui.x, 'x'], [ui.y, 'y']]) {
    if (b) [field.min, field.max] = b[axis].map(String);
    if (field.value !== String(p[axis])) field.value = String(p[axis]);
  }
}

// --- Pictures.

function describe(p) {
  const alpha = p.clear ? 'fully transparent' : p.translucent ? 'partly transparent' : 'opaque';
  return `${p.name}: ${p.width}x${p.height}, ${p.showsColour ? 'colour' : 'grey'}, ${alpha}`;
}

// What a file says of its colours, where the page shows them otherwise than a viewer that
// manages colour would: the page composites the values as they are stored.
function colourNote({ name, colourNote: c }) {
  if (!c) return '';
  const what = [c.profile && `an ICC profile${c.name ? ` ("${c.name}")` : ''}`,
    c.gamma !== undefined && `a gamma of ${(c.gamma / 100000).toFixed(5).replace(/0+$/, '')} (gAMA)`].filter(Boolean).join(' and ');
  return `${name} carries ${what}: the page composites its values as stored, as every pallemo host does; ` +
    'a colour-managed viewer shows them otherwise.';
}

// Only the outcome of the last file chosen for a slot counts, however long earlier ones take.
const turns = { lower: 0, upper: 0 };

// The slot's file input names the file in use, whichever way it came (chosen, dropped, pasted,
// built in).
function showFile(slot) {
  const input = $(`file-${slot}`), dt = new DataTransfer();
  if (files[slot]) dt.items.add(files[slot]);
  input.files = dt.files;
}

// `keep`: the settings to show once the file is in, where it comes back by undo or redo.
async function open(slot, file, keep = null) {
  if (!file) return;
  const turn = ++turns[slot];
  progress(slot, `Reading ${file.name}`, 0);
  let bytes;
  try {
    bytes = await file.arrayBuffer();
  } catch (e) {
    if (turn === turns[slot]) refused(slot, turn, `${file.name} could not be read: ${e.message}`);
    return;
  }
  if (turn !== turns[slot]) return;
  pendingFiles[slot] = { turn, file, keep };
  engine.postMessage({ type: 'open', slot, turn, file: { name: file.name, type: file.type, bytes } }, [bytes]);
}
const pendingFiles = { lower: null, upper: null };

function opened({ slot, turn, info }) {
  if (turn !== turns[slot]) return;
  const { file, keep } = pendingFiles[slot];
  files[slot] = file;
  pictures[slot] = info;
  showFile(slot);
  done(slot);
  $(`info-${slot}`).textContent = describe(info);
  const note = $(`colour-${slot}`);
  note.textContent = colourNote(info);
  note.hidden = !note.textContent;
  if (slot === 'lower') {
    // The engine makes the picture before anew for the next result.
    beforeBitmap?.close();
    beforeBitmap = null;
    centre = framed = null;
  } else if (!keep) {
    // A new layer starts at the canvas's top left corner; the opacity stays as set.
    ui.x.value = ui.y.value = '0';
  }
  if (keep) restoreControls(keep);
  say('');
  settlePlace();
  if (!keep) commit();
  schedule();
}

function refused(slot, turn, message) {
  if (turn !== turns[slot]) return;
  done(slot);
  // The slot keeps the picture it had, and its input says so.
  showFile(slot);
  say(message);
}

// --- What the engine is busy with.

// Each task by a key of its own (a slot's reading, composing, writing): the latest one still
// going is shown, so that one ending does not hide another.
const tasks = new Map();
function progress(key, text, fraction) {
  tasks.delete(key);
  tasks.set(key, { text, fraction });
  showTask();
}
function done(key) {
  tasks.delete(key);
  showTask();
}
function showTask() {
  const task = [...tasks.values()].pop();
  ui.busy.hidden = !task;
  if (!task) return;
  ui.busyText.textContent = `${task.text}…`;
  if (task.fraction === null) ui.busyBar.removeAttribute('value');
  else ui.busyBar.value = task.fraction;
}

// --- History: the settings and pictures as they were after each change, undone and redone.
// A change is taken when it is made (a slider let go, a field entered, a drag ended, a picture
// opened; arrow-key moves of the layer as one change once they pause); states with a slot empty
// are not kept, as there is no going back to a slot without a picture.

const history = [];
let historyAt = -1, keyMoves = 0, moved = null;

function settings() {
  return { op: operation(), func: ui.func.value, opacity: ui.opacity.value, ...place(), lower: files.lower, upper: files.upper };
}
const sameSettings = (a, b) => Object.keys(a).every((k) => a[k] === b[k]);

function commit() {
  clearTimeout(keyMoves);
  // Moves of the layer by the keys not yet taken come first, as they were.
  const pending = moved;
  moved = null;
  if (pending) keep(pending);
  keep(settings());
}
function keep(now) {
  if (!now.lower || !now.upper || (history[historyAt] && sameSettings(history[historyAt], now))) return;
  history.splice(historyAt + 1);
  history.push(now);
  historyAt = history.length - 1;
  showHistory();
}

function showHistory() {
  ui.undo.disabled = historyAt <= 0;
  ui.redo.disabled = historyAt >= history.length - 1;
}

function restoreControls(s) {
  document.querySelector(`input[name=op][value=${s.op}]`).checked = true;
  ui.func.value = s.func;
  ui.opacity.value = s.opacity;
  ui.x.value = String(s.x);
  ui.y.value = String(s.y);
}

function travel(by) {
  commit();
  const to = historyAt + by;
  if (to < 0 || to >= history.length) return;
  historyAt = to;
  showHistory();
  const s = history[to];
  const reopen = SLOTS.filter((slot) => s[slot] !== files[slot]);
  restoreControls(s);
  // A picture that comes back is read again; the settings are shown once it is in.
  for (const slot of reopen) open(slot, s[slot], s);
  settlePlace();
  schedule();
}

// --- Zoom: fitted into the result's room in both directions (a picture smaller than the room
// enlarged by a whole factor, its pixels kept crisp), or at 1:1, one picture pixel to a device
// pixel, panned. The room is the result column's width and what the window's height leaves below
// the header and the result's own bar; on a narrow screen, where the result sits above the
// controls, at most half the window's height, so that the controls below stay in reach. Measured
// from the page's layout, not from where it is scrolled to, nor from the view's own size.

const narrow = window.matchMedia('(max-width: 50rem)');
let zoom = 'fit', centre = null, framed = null;

function room() {
  const { result, checker } = ui;
  const top = document.querySelector('main').getBoundingClientRect().top + window.scrollY;
  const above = checker.getBoundingClientRect().top - result.getBoundingClientRect().top;
  const below = ui.timing.offsetHeight + 24;
  const width = Math.max(64, result.clientWidth - 2);
  let height = window.innerHeight - Math.max(0, top) - above - below;
  if (narrow.matches) height = Math.min(height, window.innerHeight / 2 - above);
  return { width, height: Math.max(64, height) };
}

// How a picture of width x height is shown: the view's size on the page (css), the part of the
// picture in it (sx, sy, sw, sh) and the bitmap's size (dw, dh), which the engine makes.
function frameOf(width, height) {
  const r = room(), d = window.devicePixelRatio || 1;
  if (zoom === 'fit') {
    const scale = Math.min(r.width / width, r.height / height);
    const k = scale >= 1 ? Math.floor(scale) : scale;
    const cssWidth = Math.max(1, Math.floor(width * k)), cssHeight = Math.max(1, Math.floor(height * k));
    const dw = Math.min(width, Math.max(1, Math.round(cssWidth * d))), dh = Math.min(height, Math.max(1, Math.round(cssHeight * d)));
    return { cssWidth, cssHeight, sx: 0, sy: 0, sw: width, sh: height, dw, dh, enlarged: k > 1 };
  }
  const sw = Math.min(width, Math.max(1, Math.floor(r.width * d))), sh = Math.min(height, Math.max(1, Math.floor(r.height * d)));
  centre ??= { x: width / 2, y: height / 2 };
  const sx = Math.max(0, Math.min(width - sw, Math.round(centre.x - sw / 2)));
  const sy = Math.max(0, Math.min(height - sh, Math.round(centre.y - sh / 2)));
  centre = { x: sx + sw / 2, y: sy + sh / 2 };
  return { cssWidth: sw / d, cssHeight: sh / d, sx, sy, sw, sh, dw: sw, dh: sh, enlarged: false };
}

// The view laid out for the pictures open; relayout() asks for a new bitmap where that shows
// another part or size of the result than the one drawn.
function relayout() {
  if (applyFrame() && shown && !sameView(shown.view, framed)) schedule();
}
function applyFrame() {
  const lower = pictures.lower;
  if (!lower) return false;
  framed = frameOf(lower.width, lower.height);
  const { view } = ui;
  view.style.width = `${framed.cssWidth}px`;
  view.style.height = `${framed.cssHeight}px`;
  view.classList.toggle('enlarged', framed.enlarged);
  ui.zoomFit.setAttribute('aria-pressed', String(zoom === 'fit'));
  ui.zoom1.setAttribute('aria-pressed', String(zoom !== 'fit'));
  ui.pan.disabled = !shown || zoom === 'fit';
  return true;
}
const sameView = (a, b) => !!a && !!b && ['sx', 'sy', 'sw', 'sh', 'dw', 'dh'].every((k) => a[k] === b[k]);

function setZoom(to, at = null) {
  zoom = to;
  if (at) centre = at;
  ui.view.classList.toggle('panning', false);
  relayout();
}

// Moves the view at 1:1 by (dx, dy) picture pixels.
function panBy(dx, dy) {
  if (zoom === 'fit' || !framed) return;
  centre = { x: framed.sx + framed.sw / 2 + dx, y: framed.sy + framed.sh / 2 + dy };
  relayout();
}

// The picture point under a point of the screen.
function pictureAt(clientX, clientY) {
  const rect = ui.view.getBoundingClientRect();
  return { x: framed.sx + ((clientX - rect.left) * framed.sw) / rect.width, y: framed.sy + ((clientY - rect.top) * framed.sh) / rect.height };
}

// --- Compositing: one update in flight at a time, the latest settings sent when it is back.
// Each step of a slider that comes while one is composited is folded into the next. Where the
// bitmap is shrunk from the picture, it is made quickly (bilinear) while things move and once
// more, smoothed, when they have rested a moment.

let updateId = 0, inFlight = false, dirty = false, smoothing = 0;

function schedule(quality = 'low') {
  ui.opacityValue.textContent = `${ui.opacity.value}%`;
  for (const slot of SLOTS) $(`name-${slot}`).textContent = slotName(slot);
  ui.about.textContent = ABOUT[funcKey()] ?? '';
  const lang = ui.func.selectedOptions[0]?.lang;
  if (lang) ui.func.lang = lang;
  else ui.func.removeAttribute('lang');
  if (!functions.length || !pictures.lower || !pictures.upper) return show();
  if (quality === 'low') clearTimeout(smoothing);
  if (inFlight) return void (dirty = true);
  inFlight = true;
  dirty = false;
  if (!framed) applyFrame();
  const { x, y } = place();
  const { sx, sy, sw, sh, dw, dh } = framed;
  const asked = { id: ++updateId, op: operation(), func: Number(ui.func.value), x, y, opacity: Number(ui.opacity.value),
                  view: { sx, sy, sw, sh, dw, dh, quality } };
  requested.set(asked.id, { ...asked, key: funcKey(), label: ui.func.selectedOptions[0].textContent,
                            names: [pictures.upper.name, pictures.lower.name] });
  engine.postMessage({ type: 'update', ...asked });
}
const requested = new Map();

function composed(m) {
  const asked = requested.get(m.id);
  requested.delete(m.id);
  inFlight = false;
  done('composing');
  if (m.error !== undefined && !m.bitmap) {
    shown?.bitmap.close();
    shown = null;
    if (m.error) say(m.error);
    ui.notice.textContent = '';
  } else {
    if (ui.message.dataset.from === 'update') say('');
    shown?.bitmap.close();
    shown = { ...asked, bitmap: m.bitmap, width: m.width, height: m.height, view: m.view };
    if (m.before) {
      beforeBitmap?.close();
      beforeBitmap = m.before;
    }
    const below = asked.op === 'blend' ? 'canvas' : 'lower layer';
    ui.notice.textContent = m.outside ? `The layer lies entirely outside the ${below} at (${asked.x}, ${asked.y}): ` +
      'the result is that picture unchanged.' : '';
    if (m.composed) ui.timing.textContent = `${asked.op} ${asked.key}, ${m.width}x${m.height}: ${m.spent.toFixed(1)} ms`;
    const shrunk = m.view.dw < m.view.sw || m.view.dh < m.view.sh;
    if (!dirty && shrunk && m.view.quality === 'low') smoothing = setTimeout(() => schedule('medium'), 150);
  }
  ui.message.dataset.from = m.error ? 'update' : '';
  if (dirty) schedule();
  show();
}

// --- The view: the bitmap of the result, or of the picture before, or the two split by a line.

function show() {
  const before = showBefore && beforeBitmap;
  const picture = before ? beforeBitmap : shown?.bitmap;
  // One download at a time; the result goes on following the controls meanwhile.
  ui.download.disabled = ui.copy.disabled = !shown || showBefore || encodes.size > 0;
  for (const b of [ui.before, ui.compare, ui.zoomFit, ui.zoom1]) b.disabled = !shown;
  ui.pan.disabled = !shown || zoom === 'fit';
  ui.empty.hidden = !!(pictures.lower || pictures.upper);
  const { view } = ui;
  view.hidden = !picture;
  const split = comparing && !showBefore && shown && beforeBitmap;
  ui.split.hidden = !comparing;
  ui.splitLine.hidden = !split;
  if (!picture) {
    view.getContext('2d').clearRect(0, 0, view.width, view.height);
    view.setAttribute('aria-label', pictures.lower && pictures.upper ? 'No result: see the message above' : 'No result yet');
    return;
  }
  if (view.width !== picture.width || view.height !== picture.height) {
    view.width = picture.width;
    view.height = picture.height;
  }
  const context = view.getContext('2d');
  context.clearRect(0, 0, view.width, view.height);
  context.drawImage(picture, 0, 0);
  const at = Number(ui.split.value) / 100;
  if (split) {
    // The picture before left of the line, drawn over the result.
    const w = Math.round(view.width * at);
    context.clearRect(0, 0, w, view.height);
    context.drawImage(beforeBitmap, 0, 0, w, view.height, 0, 0, w, view.height);
    ui.splitLine.style.left = `${at * 100}%`;
  }
  // Laid out again once the empty page has gone, or a message has come or gone above.
  relayout();
  const result = `${shown.op} with ${shown.label}, layer at (${shown.x}, ${shown.y}), ` +
    `opacity ${shown.opacity}%, ${shown.width}x${shown.height}: ${shown.names[0]} over ${shown.names[1]}`;
  const part = zoom === 'fit' ? '' : `; at 1:1, showing ${framed.sw}x${framed.sh} from (${framed.sx}, ${framed.sy})`;
  view.setAttribute('aria-label', (before ? `Before: ${describe(pictures.lower)}`
    : split ? `Before left of ${Math.round(at * 100)}%, result right of it: ${result}` : `Result of ${result}`) + part);
}

// --- Download and copy: the engine writes the file of what is shown.

const FORMATS = { png: { ext: 'png', type: 'image/png', name: 'PNG' }, jpeg: { ext: 'jpg', type: 'image/jpeg', name: 'JPEG' },
                  webp: { ext: 'webp', type: 'image/webp', name: 'WebP' } };
let encodeId = 0;

// The file's name: the canvas picture's, with the function's key, e.g. photo-gray.png.
function fileName(format) {
  const canvas = shown.names[1].replace(/\.[^.]*$/, '') || 'pallemo';
  return `${canvas}-${shown.key}.${FORMATS[format].ext}`;
}

// Resolves to the file's Blob; `then` takes it (a download), or the promise is what is wanted
// (the clipboard, which waits on it).
function writeFile(format, purpose) {
  if (!shown || showBefore || encodes.size) return null;
  ui.download.disabled = ui.copy.disabled = true;
  progress('writing', `Writing the ${FORMATS[format].name}`, 0);
  const id = ++encodeId;
  const blob = new Promise((resolve, reject) => encodes.set(id, { resolve, reject, format, purpose, name: fileName(format) }));
  engine.postMessage({ type: 'encode', id, format });
  return blob;
}
const encodes = new Map();

function encoded({ id, blob, error }) {
  const task = encodes.get(id);
  encodes.delete(id);
  done('writing');
  show();
  if (error) {
    say(`The ${FORMATS[task.format].name} could not be written: ${error}`);
    return task.reject(new Error(error));
  }
  task.resolve(blob);
  if (task.purpose !== 'download') return;
  // The address lives until the next download: revoked at once, the browser may not have
  // started reading it.
  if (lastDownload) URL.revokeObjectURL(lastDownload);
  const a = document.createElement('a');
  a.href = lastDownload = URL.createObjectURL(blob);
  a.download = task.name;
  a.click();
}
let lastDownload = null;

const download = () => writeFile(ui.format.value, 'download')?.catch(() => {});

// The result on the clipboard as PNG (the page's own file, as downloaded).
function copyResult() {
  if (!shown || showBefore || encodes.size) return;
  if (!navigator.clipboard?.write || typeof ClipboardItem === 'undefined')
    return say('This browser does not let the page put a picture on the clipboard; download it instead');
  const blob = writeFile('png', 'copy');
  navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]).then(
    () => (ui.placed.textContent = 'The result is on the clipboard (PNG).'),
    (e) => say(`The result could not be copied: ${e.message}`));
}

// --- Input.

function moveLayer(dx, dy) {
  const { x, y } = place();
  ui.x.value = x + dx;
  ui.y.value = y + dy;
  settlePlace();
  schedule();
}

// A drag on the result moves the layer; with Pan on, Space held or the middle button, it pans
// the view at 1:1. The wheel pans at 1:1 (Shift: sideways); Ctrl and the wheel zoom to 1:1 at the
// point and back to fit.
function wireView() {
  const { view } = ui;
  let from = null, space = false;
  view.addEventListener('pointerdown', (e) => {
    if (!shown) return;
    view.setPointerCapture(e.pointerId);
    const panning = zoom !== 'fit' && (space || e.button === 1 || ui.pan.getAttribute('aria-pressed') === 'true');
    if (e.button === 1) e.preventDefault();
    view.classList.toggle('panning', panning);
    from = { cx: e.clientX, cy: e.clientY, panning, ...place(), centre: { ...centre } };
  });
  view.addEventListener('pointermove', (e) => {
    if (!from) return;
    // Screen pixels to picture pixels: the view may be shown scaled.
    const rect = view.getBoundingClientRect();
    const dx = ((e.clientX - from.cx) * framed.sw) / rect.width, dy = ((e.clientY - from.cy) * framed.sh) / rect.height;
    if (from.panning) {
      centre = { x: from.centre.x - dx, y: from.centre.y - dy };
      return relayout();
    }
    ui.x.value = from.x + Math.round(dx);
    ui.y.value = from.y + Math.round(dy);
    settlePlace();
    schedule();
  });
  const stop = () => {
    if (from && !from.panning) commit();
    from = null;
    view.classList.remove('panning');
  };
  view.addEventListener('pointerup', stop);
  view.addEventListener('pointercancel', stop);
  view.addEventListener('wheel', (e) => {
    if (!shown) return;
    if (e.ctrlKey) {
      e.preventDefault();
      return setZoom(e.deltaY < 0 ? '1:1' : 'fit', e.deltaY < 0 ? pictureAt(e.clientX, e.clientY) : null);
    }
    if (zoom === 'fit') return;
    e.preventDefault();
    const d = window.devicePixelRatio || 1, lines = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? framed.sh / d : 1;
    const [dx, dy] = e.shiftKey && !e.deltaX ? [e.deltaY, 0] : [e.deltaX, e.deltaY];
    panBy(dx * lines * d, dy * lines * d);
  }, { passive: false });
  view.addEventListener('keydown', (e) => {
    if (e.key === ' ') {
      e.preventDefault();
      space = true;
      return;
    }
    if ((e.key === '1' || e.key === '0') && !e.ctrlKey && !e.metaKey && !e.altKey) return setZoom(e.key === '1' ? '1:1' : 'fit');
    const arrows = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    if (!arrows[e.key]) return;
    e.preventDefault();
    const [ax, ay] = arrows[e.key];
    if (e.ctrlKey || e.metaKey) {
      // Pans by a quarter of the view (Shift: a whole view).
      const f = e.shiftKey ? 1 : 0.25;
      return panBy(ax * framed.sw * f, ay * framed.sh * f);
    }
    const step = e.shiftKey ? 10 : 1;
    moveLayer(ax * step, ay * step);
    // Taken as one change once the keys pause, or another change comes.
    moved = settings();
    clearTimeout(keyMoves);
    keyMoves = setTimeout(commit, 500);
  });
  view.addEventListener('keyup', (e) => e.key === ' ' && (space = false));
  view.addEventListener('blur', () => (space = false));
}

// Files dropped anywhere on the page, or pasted: on a slot's box they go there; elsewhere the
// first goes to the canvas while it is empty and to the layer otherwise (two at once: canvas,
// then layer), and the page says where they went, and which it left (a slot takes one picture).
// The browser never opens a dropped file in the page's place.
function takeFiles(given, slot, how) {
  const targets = slot ? [slot] : given.length >= 2 ? SLOTS : [pictures.lower ? 'upper' : 'lower'];
  const taken = given.slice(0, targets.length), left = given.slice(targets.length);
  ui.placed.textContent = slot && !left.length ? '' : taken.map((f, i) => `${f.name} went to the ${slotName(targets[i]).toLowerCase()}`).join('; ') +
    (left.length ? `; ${left.map((f) => f.name).join(', ')} ${left.length === 1 ? 'was' : 'were'} not opened: ` +
      `${slot ? 'a box takes one picture' : 'two pictures at most, the canvas and the layer'}` : '') +
    (slot ? '.' : ` (${how} on a box to choose).`);
  taken.forEach((f, i) => open(targets[i], f));
}
const slotAt = (target) => target instanceof Element && target.closest('.drop')?.dataset.slot;

function wireDrops() {
  let over = null;
  window.addEventListener('dragover', (e) => {
    e.preventDefault();
    const slot = slotAt(e.target);
    if (over !== slot) {
      for (const s of SLOTS) $(`drop-${s}`).classList.toggle('over', s === slot);
      over = slot;
    }
    document.body.classList.add('dragging');
  });
  const leave = () => {
    for (const s of SLOTS) $(`drop-${s}`).classList.remove('over');
    document.body.classList.remove('dragging');
    over = null;
  };
  window.addEventListener('dragleave', (e) => e.relatedTarget === null && leave());
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    leave();
    const dropped = [...(e.dataTransfer?.files ?? [])];
    ui.placed.textContent = '';
    if (dropped.length) takeFiles(dropped, slotAt(e.target), 'drop');
  });
  // A picture pasted (Ctrl+V) goes where a dropped one would: into the box that has the focus,
  // else the canvas while there is none and the layer after. Text pasted into a field is the
  // field's.
  document.addEventListener('paste', (e) => {
    const pasted = [...(e.clipboardData?.files ?? [])].filter((f) => f.type.startsWith('image/'));
    const inField = e.target instanceof HTMLInputElement && e.target.type !== 'file' || e.target instanceof HTMLSelectElement;
    if (!pasted.length) {
      if (!inField) say('The clipboard holds no picture to paste');
      return;
    }
    e.preventDefault();
    const named = pasted.map((f, i) => new File([f], `pasted${pasted.length > 1 ? `-${i + 1}` : ''}.${f.type.split('/')[1].split('+')[0]}`,
      { type: f.type }));
    takeFiles(named, slotAt(e.target), 'paste');
  });
}

// The keys of the whole page: undo, redo, download, copy.
function wireKeys() {
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    const key = e.key.toLowerCase();
    const textField = e.target instanceof HTMLInputElement && ['text', 'number'].includes(e.target.type);
    if (key === 'z' || key === 'y') {
      e.preventDefault();
      travel(key === 'y' || e.shiftKey ? 1 : -1);
    } else if (key === 's' && !e.shiftKey) {
      e.preventDefault();
      download();
    } else if (key === 'c' && !e.shiftKey && !textField && !String(window.getSelection() ?? '')) {
      e.preventDefault();
      copyResult();
    }
  });
}

// The built-in pictures (those `pallemo-host demo` draws), in one click.
async function tryBuiltIn(op) {
  const names = op === 'blend' ? ['canvas.png', 'layer.png'] : ['lower.png', 'layer.png'];
  try {
    const got = await Promise.all(names.map(async (n) => {
      const r = await fetch(new URL(`demo/${n}`, location.href));
      if (!r.ok) throw new Error(`demo/${n}: ${r.status} ${r.statusText}`);
      return new File([await r.blob()], n, { type: 'image/png' });
    }));
    document.querySelector(`input[name=op][value=${op}]`).checked = true;
    open('lower', got[0]);
    open('upper', got[1]);
  } catch (e) {
    say(`The built-in pictures could not be had: ${e.message}`);
  }
}

// --- Start.

function ready(m) {
  functions = m.functions;
  ui.engine.textContent = m.fallback
    ? `${m.fallback}; running ${m.file} (scalar) instead.`
    : `Running ${m.file} (${m.simd ? 'SIMD128' : 'scalar'}).`;
  for (const f of functions) {
    const option = new Option(`${f.name} (${f.key})`, String(f.index));
    option.dataset.key = f.key;
    // The display names are Japanese: read and shaped as Japanese (the key is plain ASCII).
    if (/[\u3000-\u30ff\u4e00-\u9fff\uff00-\uffef]/.test(f.name)) option.lang = 'ja';
    ui.func.add(option);
  }
  ui.func.disabled = false;
  for (const b of document.querySelectorAll('[data-try], [data-builtin]')) b.disabled = false;
  document.body.dataset.ready = 'true';
  schedule();
  keepOffline();
}

// Once the module runs, a service worker stores every file the page needs, so that it goes on
// working (files opened, composited, written, the built-in pictures) with the server gone.
// Browsers offer service workers over https and on this machine's own addresses only.
function keepOffline() {
  if (!('serviceWorker' in navigator)) return;
  navigator.serviceWorker.register(new URL('service-worker.js', import.meta.url)).then(
    () => navigator.serviceWorker.ready.then(() => (document.body.dataset.offline = 'ready')),
    (e) => (document.body.dataset.offline = `failed: ${e.message}`));
}

engine.onmessage = ({ data: m }) => {
  if (m.type === 'ready') ready(m);
  else if (m.type === 'failed') ui.engine.textContent = `The module did not load: ${m.message}`;
  else if (m.type === 'progress' && m.task === 'reading') m.turn === turns[m.slot] && progress(m.slot, `Reading ${m.name}`, m.fraction);
  else if (m.type === 'progress' && m.task === 'composing') progress(m.task, 'Composing', m.fraction);
  else if (m.type === 'progress') progress(m.task, tasks.get('writing')?.text ?? 'Writing the PNG', m.fraction);
  else if (m.type === 'opened') opened(m);
  else if (m.type === 'refused') refused(m.slot, m.turn, m.message);
  else if (m.type === 'result') composed(m);
  else if (m.type === 'encoded') encoded(m);
  else if (m.type === 'error') say(m.message);
};
engine.onerror = (e) => {
  e.preventDefault();
  ui.engine.textContent = `The page's engine (engine.mjs) did not start: ${e.message || 'this browser cannot run module workers'}`;
};

for (const slot of SLOTS) {
  const input = $(`file-${slot}`);
  input.addEventListener('change', () => input.files[0] && input.files[0] !== files[slot] && open(slot, input.files[0]));
}
wireDrops();
wireView();
wireKeys();
for (const el of [ui.func, ui.opacity]) {
  el.addEventListener('input', () => schedule());
  el.addEventListener('change', commit);
}
for (const el of [ui.x, ui.y]) {
  el.addEventListener('input', () => schedule());
  el.addEventListener('change', () => (settlePlace(), schedule(), commit()));
}
for (const el of document.querySelectorAll('input[name=op]')) el.addEventListener('change', () => (schedule(), commit()));
// On the empty page, and beside the boxes once pictures are open.
for (const b of document.querySelectorAll('[data-try], [data-builtin]'))
  b.addEventListener('click', () => tryBuiltIn(b.dataset.try ?? b.dataset.builtin));
// Show before and Compare: one or the other.
ui.before.addEventListener('click', () => {
  showBefore = !showBefore;
  comparing &&= !showBefore;
  ui.before.setAttribute('aria-pressed', String(showBefore));
  ui.compare.setAttribute('aria-pressed', String(comparing));
  ui.before.textContent = showBefore ? 'Show after' : 'Show before';
  show();
});
ui.compare.addEventListener('click', () => {
  comparing = !comparing;
  if (comparing && showBefore) ui.before.click();
  ui.compare.setAttribute('aria-pressed', String(comparing));
  show();
});
ui.split.addEventListener('input', show);
ui.zoomFit.addEventListener('click', () => setZoom('fit'));
ui.zoom1.addEventListener('click', () => setZoom('1:1'));
ui.pan.addEventListener('click', () => ui.pan.setAttribute('aria-pressed', String(ui.pan.getAttribute('aria-pressed') !== 'true')));
ui.format.addEventListener('change', () => (ui.download.textContent = `Download ${FORMATS[ui.format.value].name}`));
ui.download.addEventListener('click', download);
ui.copy.addEventListener('click', copyResult);
ui.undo.addEventListener('click', () => travel(-1));
ui.redo.addEventListener('click', () => travel(1));
window.addEventListener('resize', relayout);
// A message or notice above the result takes room from it: the view is fitted again.
new ResizeObserver(relayout).observe(document.querySelector('.bar'));
schedule();
