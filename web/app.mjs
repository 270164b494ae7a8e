// The page: two pictures composited live through pallemo.mjs, shown over a checkerboard, and
// the result downloaded as PNG. Everything that touches pixels (reading files, compositing,
// writing the PNG) runs in the engine worker (engine.mjs); this thread keeps the controls, draws
// the ImageBitmaps the engine hands over and says what is going on. `?scalar` in the address
// runs pallemo-scalar.wasm.
const $ = (id) => document.getElementById(id);
const ui = {
  engine: $('engine'), func: $('func'), about: $('func-about'), opacity: $('opacity'), opacityValue: $('opacity-value'),
  x: $('x'), y: $('y'), before: $('before'), download: $('download'), message: $('message'), notice: $('notice'),
  timing: $('timing'), view: $('view'), empty: $('empty'), busy: $('busy'), busyText: $('busy-text'),
  busyBar: $('busy-bar'), result: $('result'), placed: $('placed'), checker: $('checker'),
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
let functions = [], shown = null, beforeBitmap = null, showBefore = false;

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

// Only the outcome of the last file chosen for a slot counts, however long earlier ones take.
const turns = { lower: 0, upper: 0 };

// The slot's file input names the file in use, whichever way it came (chosen, dropped, built in).
function showFile(slot) {
  const input = $(`file-${slot}`), dt = new DataTransfer();
  if (files[slot]) dt.items.add(files[slot]);
  input.files = dt.files;
}

async function open(slot, file) {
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
  pendingFiles[slot] = { turn, file };
  engine.postMessage({ type: 'open', slot, turn, file: { name: file.name, type: file.type, bytes } }, [bytes]);
}
const pendingFiles = { lower: null, upper: null };

function opened({ slot, turn, info, before }) {
  if (turn !== turns[slot]) return before?.close();
  files[slot] = pendingFiles[slot].file;
  pictures[slot] = info;
  showFile(slot);
  done(slot);
  $(`info-${slot}`).textContent = describe(info);
  if (slot === 'lower') {
    beforeBitmap?.close();
    beforeBitmap = before;
  } else {
    // A new layer starts at the canvas's top left corner; the opacity stays as set.
    ui.x.value = ui.y.value = '0';
  }
  say('');
  settlePlace();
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

// --- Compositing: one update in flight at a time, the latest settings sent when it is back.

let updateId = 0, inFlight = false, dirty = false;

function schedule() {
  ui.opacityValue.textContent = `${ui.opacity.value}%`;
  for (const slot of SLOTS) $(`name-${slot}`).textContent = slotName(slot);
  ui.about.textContent = ABOUT[funcKey()] ?? '';
  const lang = ui.func.selectedOptions[0]?.lang;
  if (lang) ui.func.lang = lang;
  else ui.func.removeAttribute('lang');
  if (!functions.length || !pictures.lower || !pictures.upper) return show();
  if (inFlight) return void (dirty = true);
  inFlight = true;
  dirty = false;
  const { x, y } = place();
  const asked = { id: ++updateId, op: operation(), func: Number(ui.func.value), x, y, opacity: Number(ui.opacity.value) };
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
    shown = { ...asked, bitmap: m.bitmap, width: m.width, height: m.height };
    const below = asked.op === 'blend' ? 'canvas' : 'lower layer';
    ui.notice.textContent = m.outside ? `The layer lies entirely outside the ${below} at (${asked.x}, ${asked.y}): ` +
      'the result is that picture unchanged.' : '';
    ui.timing.textContent = `${asked.op} ${asked.key}, ${m.width}x${m.height}: ${m.spent.toFixed(1)} ms`;
  }
  ui.message.dataset.from = m.error ? 'update' : '';
  if (dirty) schedule();
  show();
}

// --- The view: fitted into the result's room in both directions; a picture smaller than the
// room is enlarged by a whole factor, its pixels kept crisp. The room is the result column's
// width and what the window's height leaves below the header and the result's own bar; on a
// narrow screen, where the result sits above the controls, at most half the window's height, so
// that the controls below stay in reach. Measured from the page's layout, not from where it is
// scrolled to, nor from the view's own size.

const narrow = window.matchMedia('(max-width: 50rem)');

function fit(width, height) {
  const { view, result, checker } = ui;
  const top = document.querySelector('main').getBoundingClientRect().top + window.scrollY;
  const above = checker.getBoundingClientRect().top - result.getBoundingClientRect().top;
  const below = ui.timing.offsetHeight + 24;
  const roomWidth = Math.max(64, result.clientWidth - 2);
  let roomHeight = window.innerHeight - Math.max(0, top) - above - below;
  if (narrow.matches) roomHeight = Math.min(roomHeight, window.innerHeight / 2 - above);
  roomHeight = Math.max(64, roomHeight);
  const scale = Math.min(roomWidth / width, roomHeight / height);
  const k = scale >= 1 ? Math.floor(scale) : scale;
  view.style.width = `${Math.max(1, Math.floor(width * k))}px`;
  view.style.height = `${Math.max(1, Math.floor(height * k))}px`;
  view.classList.toggle('enlarged', k > 1);
}

function show() {
  const picture = showBefore && beforeBitmap ? { bitmap: beforeBitmap, width: beforeBitmap.width, height: beforeBitmap.height } : shown;
  // One download at a time; the result goes on following the controls meanwhile.
  ui.download.disabled = !shown || showBefore || encodes.size > 0;
  ui.before.disabled = !shown;
  ui.empty.hidden = !!(pictures.lower || pictures.upper);
  const { view } = ui;
  view.hidden = !picture;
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
  context.drawImage(picture.bitmap, 0, 0);
  fit(picture.width, picture.height);
  view.setAttribute('aria-label', showBefore ? `Before: ${describe(pictures.lower)}`
    : `Result of ${shown.op} with ${shown.label}, layer at (${shown.x}, ${shown.y}), ` +
      `opacity ${shown.opacity}%, ${shown.width}x${shown.height}: ${shown.names[0]} over ${shown.names[1]}`);
}

// --- Download: the engine writes the PNG of what is shown.

let encodeId = 0;
function download() {
  if (!shown || showBefore || encodes.size) return;
  const name = `pallemo-${shown.op}-${shown.key}.png`;
  ui.download.disabled = true;
  progress('writing', 'Writing the PNG', 0);
  const id = ++encodeId;
  encodes.set(id, name);
  engine.postMessage({ type: 'encode', id });
}
const encodes = new Map();

function encoded({ id, blob, error }) {
  const name = encodes.get(id);
  encodes.delete(id);
  done('writing');
  show();
  if (error) return say(`The PNG could not be written: ${error}`);
  // The address lives until the next download: revoked at once, the browser may not have
  // started reading it.
  if (lastDownload) URL.revokeObjectURL(lastDownload);
  const a = document.createElement('a');
  a.href = lastDownload = URL.createObjectURL(blob);
  a.download = name;
  a.click();
}
let lastDownload = null;

// --- Input.

function moveLayer(dx, dy) {
  const { x, y } = place();
  ui.x.value = x + dx;
  ui.y.value = y + dy;
  settlePlace();
  schedule();
}

function wireDragging() {
  const { view } = ui;
  let from = null;
  view.addEventListener('pointerdown', (e) => {
    if (!shown) return;
    view.setPointerCapture(e.pointerId);
    from = { cx: e.clientX, cy: e.clientY, ...place() };
  });
  view.addEventListener('pointermove', (e) => {
    if (!from) return;
    // Screen pixels to picture pixels: the view may be shown scaled.
    const rect = view.getBoundingClientRect();
    ui.x.value = from.x + Math.round(((e.clientX - from.cx) * view.width) / rect.width);
    ui.y.value = from.y + Math.round(((e.clientY - from.cy) * view.height) / rect.height);
    settlePlace();
    schedule();
  });
  const stop = () => (from = null);
  view.addEventListener('pointerup', stop);
  view.addEventListener('pointercancel', stop);
  view.addEventListener('keydown', (e) => {
    const step = e.shiftKey ? 10 : 1;
    const moves = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    if (!moves[e.key]) return;
    e.preventDefault();
    moveLayer(...moves[e.key]);
  });
}

// Files dropped anywhere on the page: on a slot's box they go there; elsewhere the first goes
// to the canvas while it is empty and to the layer otherwise (two at once: canvas, then layer),
// and the page says where they went. The browser never opens a dropped file in the page's place.
function wireDrops() {
  let over = null;
  const slotAt = (target) => target instanceof Element && target.closest('.drop')?.dataset.slot;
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
    const dropped = [...(e.dataTransfer?.files ?? [])].slice(0, 2);
    if (!dropped.length) return;
    const slot = slotAt(e.target);
    ui.placed.textContent = '';
    if (slot) return open(slot, dropped[0]);
    const targets = dropped.length === 2 ? SLOTS : [pictures.lower ? 'upper' : 'lower'];
    ui.placed.textContent = dropped.map((f, i) => `${f.name} went to the ${slotName(targets[i]).toLowerCase()}`).join('; ') +
      ' (drop on a box to choose).';
    dropped.forEach((f, i) => open(targets[i], f));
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
  else if (m.type === 'progress') progress(m.task, m.task === 'composing' ? 'Composing' : 'Writing the PNG', m.fraction);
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
wireDragging();
for (const el of [ui.func, ui.opacity]) el.addEventListener('input', schedule);
for (const el of [ui.x, ui.y]) {
  el.addEventListener('input', schedule);
  el.addEventListener('change', () => (settlePlace(), schedule()));
}
for (const el of document.querySelectorAll('input[name=op]')) el.addEventListener('change', schedule);
// On the empty page, and beside the boxes once pictures are open.
for (const b of document.querySelectorAll('[data-try], [data-builtin]'))
  b.addEventListener('click', () => tryBuiltIn(b.dataset.try ?? b.dataset.builtin));
ui.before.addEventListener('click', () => {
  showBefore = !showBefore;
  ui.before.setAttribute('aria-pressed', String(showBefore));
  ui.before.textContent = showBefore ? 'Show after' : 'Show before';
  show();
});
ui.download.addEventListener('click', download);
window.addEventListener('resize', () => shown && show());
// A message or notice above the result takes room from it: the view is fitted again.
new ResizeObserver(() => ui.view.hidden || fit(ui.view.width, ui.view.height)).observe(document.querySelector('.bar'));
schedule();
