'use strict';
// The control page: draws what serve reports and sends what the user changes. Everything is
// built with textContent, never markup: file and preset names come from the disk.

const $ = (id) => document.getElementById(id);
let catalogue = null;
let serve = null;
let surface = null;
const dragging = new Set();

function show(text, isError) {
  const m = $('message');
  m.textContent = text || '';
  m.classList.toggle('error', !!isError);
}

async function command(path, body) {
  try {
    const res = await fetch('api/' + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
      credentials: 'same-origin',
    });
    const reply = await res.json().catch(() => ({ ok: false, error: 'refused (' + res.status + ')' }));
    if (!reply.ok) show(reply.error, true);
    return reply;
  } catch (e) {
    show('velothrix is not answering: ' + e.message, true);
    return { ok: false };
  }
}

const set = (patch) => command('settings', patch);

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
    const b = el('button', { type: 'button', className: 'effect' },
      el('span', { className: 'name', textContent: fx.name }),
      el('span', { className: 'desc', id: descId, textContent: fx.description }));
    b.dataset.effect = fx.name;
    b.setAttribute('aria-label', fx.name);
    b.setAttribute('aria-describedby', descId);
    b.setAttribute('aria-pressed', 'false');
    b.addEventListener('click', () => set({ effect: fx.name }));
    effects.append(b);
  }
  const delays = $('delays');
  delays.replaceChildren();
  for (const d of catalogue.delays) {
    const b = el('button', { type: 'button', className: 'delay', textContent: d.name, title: d.description });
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
    for (const fx of catalogue.effects.filter((f) => f.slot)) select.append(el('option', { value: fx.name, textContent: fx.name }));
    select.addEventListener('change', () => {
      const slots = [...chain.querySelectorAll('select')].map((s) => s.value);
      set({ chain: slots });
    });
    chain.append(el('div', { className: 'slot' }, el('label', { htmlFor: id, textContent: 'slot ' + (i + 1) }), select));
  }
  $('pitch').min = -catalogue.pitchLimit;
  $('pitch').max = catalogue.pitchLimit;
}

const sliders = [
  { id: 'pitch', key: 'customPitch', text: (v) => (v > 0 ? '+' : '') + v + ' semitones' },
  { id: 'bass', key: 'bassDb', text: (v) => (v > 0 ? '+' : '') + v + ' dB' },
  { id: 'treble', key: 'trebleDb', text: (v) => (v > 0 ? '+' : '') + v + ' dB' },
  { id: 'gate', key: 'gate', text: (v) => (v === 0 ? 'off' : v.toFixed(3)) },
  { id: 'inject-gain', key: 'injectGain', text: (v) => v.toFixed(2) },
];
const checkboxes = [
  { id: 'denoise', key: 'denoise' },
  { id: 'dry-mix', key: 'dryMix' },
  { id: 'bypass', key: 'bypass' },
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
    if (!$('sound').value) { show('no sound to inject: put sound files in ' + (surface ? surface.soundsFolder : 'the sounds folder'), true); return; }
    command('inject/start', { file: $('sound').value, gain: Number($('inject-gain').value) });
  });
  $('inject-stop').addEventListener('click', () => command('inject/stop'));
  $('calibrate').addEventListener('click', async () => {
    $('calibrate').disabled = true;
    show('measuring the room\'s noise for 3 s: stay quiet');
    await command('calibrate');
    $('calibrate').disabled = false;
  });
  $('record-start').addEventListener('click', () => command('record/start', { instance: Number($('record-instance').value || 1) }));
  $('record-stop').addEventListener('click', () => command('record/stop'));
  $('preset-save').addEventListener('click', () => {
    const name = $('preset-name').value.trim();
    if (!name) { show('give the preset a name', true); return; }
    command('preset/save', { name });
  });
  $('preset-name').addEventListener('keydown', (e) => { if (e.key === 'Enter') $('preset-save').click(); });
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

function drawServe() {
  if (!serve) {
    $('connection').textContent = 'velothrix serve is not answering';
    return;
  }
  const formats = serve.instances.slice(0, 2).map((i) => i.sampleRateHz + ' Hz ' + i.channels + ' ch ' + i.bitsPerSample + ' bit').join(', ');
  $('connection').textContent = serve.instances.length + ' plug-in instance(s)' + (formats ? ': ' + formats : '') +
    (serve.instances.length > 2 ? ', …' : '') + (serve.recording ? ' · recording' : '');
  drawSettings(serve.settings);
  const list = $('instances');
  list.replaceChildren(...serve.instances.map((i) => el('li', {
    textContent: i.number + ': ' + i.sampleRateHz + ' Hz, ' + i.channels + ' channel(s), ' + i.bitsPerSample + ' bits',
  })));
  if (serve.instances.length === 0) list.append(el('li', { textContent: 'none connected' }));
  fillSelect($('record-instance'), serve.instances.map((i) => i.number));
}

function drawSurface() {
  fillSelect($('sound'), surface.sounds);
  $('sounds-folder').textContent = surface.sounds.length ? 'from ' + surface.soundsFolder : 'no sound files in ' + surface.soundsFolder;
  $('inject-start').disabled = surface.inject.active;
  $('inject-stop').disabled = !surface.inject.active;
  $('record-start').disabled = surface.record.active;
  $('record-stop').disabled = !surface.record.active;
  const r = surface.record;
  $('record-file').textContent = r.file ? (r.active ? 'recording into ' : 'last recording: ') + r.file : 'recordings go to ' + surface.recordingsFolder;
  const presets = $('presets');
  presets.replaceChildren(...surface.presets.map((p) => {
    const apply = el('button', { type: 'button', textContent: 'apply', disabled: !!p.problem });
    apply.setAttribute('aria-label', 'apply ' + p.name);
    apply.addEventListener('click', () => command('preset/apply', { name: p.name }));
    const item = el('li', { className: 'preset' }, el('span', { className: 'preset-name', textContent: p.name }), apply);
    if (!p.shipped) {
      const del = el('button', { type: 'button', className: 'quiet', textContent: 'delete' });
      del.setAttribute('aria-label', 'delete ' + p.name);
      del.addEventListener('click', () => command('preset/delete', { name: p.name }));
      item.append(del);
    } else {
      item.append(el('span', { className: 'tag', textContent: 'shipped' }));
    }
    if (p.problem) item.append(el('span', { className: 'problem', textContent: p.problem }));
    return item;
  }));
  if (surface.message) show(surface.message, false);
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
    : 'The plug-in runs inside its host here: levels show where the audio passes through velothrix (velothrix live, or while recording).';
}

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
  events.onerror = () => { $('connection').textContent = 'reconnecting to velothrix…'; };
}

wireControls();
drawLevels({ input: null, output: null });
connect();
