'use strict';
// The control page: draws what serve reports and sends what the user changes. Everything is
// built with textContent, never markup: file and preset names come from the disk.

const $ = (id) => document.getElementById(id);
let catalogue = null;
let serve = null;
let surface = null;
const dragging = new Set();
const shownMessages = {};

// Each result shows beside the control that caused it: `where` is the id of its element.
function show(where, text, isError) {
  const m = $(where + '-result');
  m.textContent = text || '';
  m.classList.toggle('error', !!isError);
}

async function command(path, body, where) {
  try {
    const res = await fetch('api/' + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
      credentials: 'same-origin',
    });
    const reply = await res.json().catch(() => ({ ok: false, error: 'refused (' + res.status + ')' }));
    if (!reply.ok) show(where, reply.error, true);
    return reply;
  } catch (e) {
    show(where, 'velothrix is not answering: ' + e.message, true);
    return { ok: false };
  }
}

const set = (patch) => command('settings', patch, 'settings');

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const c of children) e.append(c);
  return e;
}

function buildCatalogue() {
  const effects = $('effects');
  effects.replaceChildren();
  for (const fx of catalogue.effects) {
    const descId = 'fx-desc-' + fx.name;
    const b = el('button', { type: 'button', className: 'effect', title: '--effect ' + fx.name },
      el('span', { className: 'name', textContent: fx.title }),
      el('span', { className: 'desc', id: descId, textContent: fx.description }));
    b.dataset.effect = fx.name;
    b.setAttribute('aria-label', fx.title);
    b.setAttribute('aria-describedby', descId);
    b.setAttribute('aria-pressed', 'false');
    b.addEventListener('click', () => set({ effect: fx.name }));
    effects.append(b);
  }
  const delays = $('delays');
  delays.replaceChildren();
  for (const d of catalogue.delays) {
    const b = el('button', { type: 'button', className: 'delay', textContent: d.title, title: d.description });
    b.dataset.delay = d.name;
    b.setAttribute('aria-pressed', 'false');
    b.addEventListener('click', () => set({ delay: d.name }));
    delays.append(b);
  }
  const chain = $('chain');
  chain.replaceChildren();
  for (let i = 0; i < 4; ++i) {
    const id = 'slot-' + (i + 1);
    const select = el('select', { id });
    for (const fx of catalogue.effects.filter((f) => f.slot)) select.append(el('option', { value: fx.name, textContent: fx.title }));
    select.addEventListener('change', () => {
      const slots = [...chain.querySelectorAll('select')].map((s) => s.value);
      set({ chain: slots });
    });
    chain.append(el('div', { className: 'slot' }, el('label', { htmlFor: id, textContent: 'slot ' + (i + 1) }), select));
  }
  $('pitch').min = -catalogue.pitchLimit;
  $('pitch').max = catalogue.pitchLimit;
  $('formant-shift').min = -catalogue.formantLimit;
  $('formant-shift').max = catalogue.formantLimit;
  $('formant-shift').step = catalogue.formantStep;
  $('monitor-gain').min = catalogue.monitorMinDb;
  $('monitor-gain').max = catalogue.monitorMaxDb;
}

const signed = (v) => (v > 0 ? '+' : '') + v;
const sliders = [
  { id: 'pitch', key: 'customPitch', text: (v) => signed(v) + ' semitones' },
  { id: 'formant-shift', key: 'formantShift', text: (v) => (v === 0 ? 'none' : signed(v) + ' semitones') },
  { id: 'bass', key: 'bassDb', text: (v) => (v > 0 ? '+' : '') + v + ' dB' },
  { id: 'treble', key: 'trebleDb', text: (v) => (v > 0 ? '+' : '') + v + ' dB' },
  { id: 'gate', key: 'gate', text: (v) => (v === 0 ? 'off' : v.toFixed(3)) },
  { id: 'inject-gain', key: 'injectGain', text: (v) => v.toFixed(2) },
];
const checkboxes = [
  { id: 'denoise', key: 'denoise' },
  { id: 'dry-mix', key: 'dryMix' },
  { id: 'bypass', key: 'bypass' },
  { id: 'keep-formants', key: 'keepFormants' },
  { id: 'inject-before-effect', key: 'injectBeforeEffect' },
];

function wireControls() {
  for (const s of sliders) {
    const input = $(s.id);
    input.addEventListener('pointerdown', () => dragging.add(s.id));
    input.addEventListener('input', () => { $(s.id + '-value').textContent = s.text(Number(input.value)); });
    input.addEventListener('change', () => { dragging.delete(s.id); set({ [s.key]: Number(input.value) }); });
  }
  for (const c of checkboxes) {
    $(c.id).addEventListener('change', (e) => set({ [c.key]: e.target.checked }));
  }
  $('inject-start').addEventListener('click', () => {
    if (!$('sound').value) { show('inject', 'no sound to play: put sound files in ' + (surface ? surface.soundsFolder : 'the sounds folder'), true); return; }
    command('inject/start', { file: $('sound').value, gain: Number($('inject-gain').value) }, 'inject');
  });
  $('inject-stop').addEventListener('click', () => command('inject/stop', {}, 'inject'));
  $('calibrate').addEventListener('click', async () => {
    $('calibrate').disabled = true;
    show('calibrate', 'measuring the room\'s noise for 3 s: stay quiet');
    await command('calibrate', {}, 'calibrate');
    $('calibrate').disabled = false;
  });
  $('record-start').addEventListener('click', () => command('record/start', { instance: Number($('record-instance').value || 1) }, 'record'));
  $('record-stop').addEventListener('click', () => command('record/stop', {}, 'record'));
  $('preset-save').addEventListener('click', () => {
    const name = $('preset-name').value.trim();
    if (!name) { show('preset', 'give the preset a name', true); return; }
    command('preset/save', { name }, 'preset');
  });
  $('preset-name').addEventListener('keydown', (e) => { if (e.key === 'Enter') $('preset-save').click(); });
  $('microphone').addEventListener('change', () => command('input', { name: $('microphone').value }, 'input'));
  const monitor = async () => {
    const reply = await command('monitor', { on: $('monitor').checked, gainDb: Number($('monitor-gain').value) }, 'monitor');
    if (!reply.ok && surface && surface.live) $('monitor').checked = surface.live.monitor.on;
  };
  $('monitor').addEventListener('change', monitor);
  $('monitor-gain').addEventListener('input', () => { $('monitor-gain-value').textContent = signed(Number($('monitor-gain').value)) + ' dB'; });
  $('monitor-gain').addEventListener('change', monitor);
  // The bypass key, anywhere but in a field that takes typing.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'b' && e.key !== 'B') return;
    if (e.ctrlKey || e.metaKey || e.altKey || e.repeat) return;
    const t = e.target;
    if (t instanceof HTMLInputElement && t.type === 'text') return;
    if (t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement || (t && t.isContentEditable)) return;
    if (!serve) return;
    e.preventDefault();
    set({ bypass: !serve.settings.bypass });
  });
}

function fillSelect(select, values, labels) {
  const keep = select.value;
  const same = select.options.length === values.length && values.every((v, i) => select.options[i].value === String(v));
  if (!same) {
    select.replaceChildren(...values.map((v, i) => el('option', { value: String(v), textContent: labels ? labels[i] : String(v) })));
  }
  if (values.map(String).includes(keep)) select.value = keep;
}

function drawSettings(s) {
  for (const b of document.querySelectorAll('#effects button')) {
    b.setAttribute('aria-pressed', String(b.dataset.effect === s.effect));
  }
  for (const b of document.querySelectorAll('#delays button')) {
    b.setAttribute('aria-pressed', String(b.dataset.delay === s.delay));
  }
  [...$('chain').querySelectorAll('select')].forEach((sel, i) => { if (document.activeElement !== sel) sel.value = s.chain[i]; });
  for (const sl of sliders) {
    const v = s[sl.key];
    if (!dragging.has(sl.id)) $(sl.id).value = v;
    if (!dragging.has(sl.id)) $(sl.id + '-value').textContent = sl.text(v);
  }
  for (const c of checkboxes) $(c.id).checked = s[c.key];
  document.body.classList.toggle('bypassed', s.bypass);
}

// A format as a listener knows it: "48 kHz mono".
function formatWords(i) {
  const rate = (i.sampleRateHz / 1000).toLocaleString('en', { maximumFractionDigits: 1 }) + ' kHz';
  const channels = i.channels === 1 ? 'mono' : i.channels === 2 ? 'stereo' : i.channels + ' channels';
  return rate + ' ' + channels;
}

function drawServe() {
  if (!serve) {
    $('connection').textContent = 'velothrix is not answering';
    return;
  }
  const n = serve.instances.length;
  $('connection').textContent = n === 0 ? 'ready: no program uses the voice changer yet'
    : 'ready: the voice changer is on in ' + (n === 1 ? 'one program' : n + ' programs') + (serve.recording ? ' · recording' : '');
  drawSettings(serve.settings);
  const list = $('instances');
  list.replaceChildren(...serve.instances.map((i) => el('li', { textContent: 'program ' + i.number + ': ' + formatWords(i) })));
  fillSelect($('record-instance'), serve.instances.map((i) => i.number));
}

function drawLive(live) {
  $('live-section').hidden = !live;
  if (!live) return;
  const mic = $('microphone');
  const values = ['', ...live.inputs.map((i) => i.name)];
  const labels = ['the default microphone', ...live.inputs.map((i) => (i.description || i.name) + (i.isDefault ? ' (default)' : ''))];
  fillSelect(mic, values, labels);
  const using = live.inputs.find((i) => i.inUse);
  if (document.activeElement !== mic) mic.value = using ? using.name : '';
  $('monitor').checked = live.monitor.on;
  if (document.activeElement !== $('monitor-gain')) {
    $('monitor-gain').value = live.monitor.gainDb;
    $('monitor-gain-value').textContent = signed(live.monitor.gainDb) + ' dB';
  }
}

function drawSurface() {
  fillSelect($('sound'), surface.sounds);
  $('sounds-folder').textContent = surface.sounds.length ? 'from ' + surface.soundsFolder : 'no sound files in ' + surface.soundsFolder;
  $('inject-start').disabled = surface.inject.active;
  $('inject-stop').disabled = !surface.inject.active;
  $('record-start').disabled = surface.record.active;
  $('record-stop').disabled = !surface.record.active;
  const r = surface.record;
  $('record-file').textContent = r.file ? (r.active ? '' : 'last recording: ' + r.file) : 'recordings go to ' + surface.recordingsFolder;
  drawLive(surface.live);
  const presets = $('presets');
  presets.replaceChildren(...surface.presets.map((p) => {
    const apply = el('button', { type: 'button', className: 'preset-apply', textContent: p.name, disabled: !!p.problem });
    apply.setAttribute('aria-label', 'apply ' + p.name);
    apply.addEventListener('click', () => command('preset/apply', { name: p.name }, 'preset'));
    const item = el('li', { className: 'preset' + (p.shipped ? ' shipped' : '') }, apply);
    if (!p.shipped) {
      const del = el('button', { type: 'button', className: 'quiet', textContent: '×', title: 'delete ' + p.name });
      del.setAttribute('aria-label', 'delete ' + p.name);
      del.addEventListener('click', () => command('preset/delete', { name: p.name }, 'preset'));
      item.append(del);
    }
    if (p.problem) {
      apply.title = p.problem;
      item.append(el('span', { className: 'problem', textContent: 'cannot be applied' }));
    }
    return item;
  }));
  // Only news: an error a command's answer showed stays until something new is said there.
  for (const where of Object.keys(shownMessages)) {
    if (!(where in surface.messages) && $(where + '-result')) { show(where, ''); delete shownMessages[where]; }
  }
  for (const [where, m] of Object.entries(surface.messages)) {
    const key = JSON.stringify(m);
    if (key !== shownMessages[where] && $(where + '-result')) show(where, m.text, m.error);
    shownMessages[where] = key;
  }
}

function drawMeter(which, level) {
  const meter = $(which + '-meter');
  const text = $(which + '-text');
  if (!level) {
    meter.classList.add('absent');
    meter.removeAttribute('aria-valuenow');
    meter.setAttribute('aria-valuetext', 'unavailable');
    meter.querySelector('.bar').style.width = '0';
    text.textContent = 'unavailable';
    return;
  }
  meter.classList.remove('absent');
  const db = Math.max(-90, Math.min(0, level.db));
  const words = db <= -90 ? 'silence' : db.toFixed(1) + ' dBFS';
  meter.setAttribute('aria-valuenow', db.toFixed(1));
  meter.setAttribute('aria-valuetext', words);
  meter.querySelector('.bar').style.width = ((db + 90) / 90 * 100).toFixed(1) + '%';
  text.textContent = words;
}

function drawLevels(levels) {
  drawMeter('input', levels.input);
  drawMeter('output', levels.output);
  $('meter-hint').textContent = levels.input || levels.output ? ''
    : 'The voice changer runs inside the program that uses it: levels show while velothrix live carries the voice, or while recording.';
}

// After a restart of velothrix the stream comes back by itself; a stream the browser gave up
// on is opened again.
function connect() {
  const events = new EventSource('events');
  events.addEventListener('catalogue', (e) => { catalogue = JSON.parse(e.data); buildCatalogue(); });
  events.addEventListener('state', (e) => {
    const data = JSON.parse(e.data);
    serve = data.serve;
    surface = data.surface;
    drawServe();
    drawSurface();
  });
  events.addEventListener('levels', (e) => drawLevels(JSON.parse(e.data)));
  events.onerror = () => {
    $('connection').textContent = 'reconnecting to velothrix…';
    if (events.readyState === EventSource.CLOSED) setTimeout(connect, 1000);
  };
}

wireControls();
drawLevels({ input: null, output: null });
connect();
