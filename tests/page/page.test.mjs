// The control page in a real browser: the system's chromium, driven by playwright-core,
// against a `velothrix serve --ui` of each test's own, in folders of its own.
//
// Environment: VELOTHRIX_BIN, VELOTHRIX_PLUGIN and VELOTHRIX_TEST_HOST (the programs),
// VELOTHRIX_PAGE_OUT (where the screenshot goes), CHROMIUM (default: chromium on PATH),
// VELOTHRIX_PAGE_TEST (run only the test of that short name; CTest runs each on its own),
// VELOTHRIX_WINE (when given: the wine program that runs VELOTHRIX_BIN, velothrix.exe, whose
// page chromium drives here as any other, over the one loopback Wine shares with this side).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, rm, mkdir, writeFile, readFile, access, stat } from 'node:fs/promises';
import { createServer, request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { browserArgs, findChromium } from './browser.mjs';

const bin = process.env.VELOTHRIX_BIN;
const plugin = process.env.VELOTHRIX_PLUGIN;
const testHost = process.env.VELOTHRIX_TEST_HOST;
const toneClient = process.env.VELOTHRIX_TONE_CLIENT;
const fakeLive = process.env.VELOTHRIX_FAKE_LIVE;
const outDir = process.env.VELOTHRIX_PAGE_OUT;
const wine = process.env.VELOTHRIX_WINE;
const hangGuardMs = 20000;

// The program and arguments that run `program` (velothrix, the test host) with `args`.
function programLine(program, args) {
  return wine ? [wine, program, ...args] : [program, ...args];
}
const velothrixLine = (args) => programLine(bin, args);

function pageTest(short, title, fn) {
  const only = process.env.VELOTHRIX_PAGE_TEST;
  if (!only || only === short) test(title, fn);
}

async function until(what, check, ms = hangGuardMs) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One serve (or live, with jackd and a tone) with its page, a browser and the folders they use;
// everything is removed at the end.
class Rig {
  static async start(t, { withHost = false, live = false, fake = false, serveArgs = [], savePreset = null } = {}) {
    const rig = new Rig();
    rig.dir = await mkdtemp(path.join(tmpdir(), 'velothrix-page-'));
    t.after(() => rig.close());
    rig.env = {
      ...process.env,
      XDG_RUNTIME_DIR: path.join(rig.dir, 'runtime'),
      XDG_CONFIG_HOME: path.join(rig.dir, 'config'),
      XDG_DATA_HOME: path.join(rig.dir, 'data'),
    };
    await mkdir(rig.env.XDG_RUNTIME_DIR, { mode: 0o700 });
    rig.sounds = path.join(rig.dir, 'sounds');
    rig.recordings = path.join(rig.dir, 'recordings');
    await mkdir(rig.sounds);
    rig.children = [];
    rig.serveOut = '';
    if (savePreset) await rig.velothrix('preset', 'save', ...savePreset);
    let command = ['serve'];
    if (live) {
      // A JACK server of this test's own; its clients find it by name.
      rig.env.JACK_DEFAULT_SERVER = path.basename(rig.dir);
      rig.jackd = rig.spawn(['jackd', '--no-realtime', '-n', rig.env.JACK_DEFAULT_SERVER, '-d', 'dummy', '-r', '48000', '-p', '256'],
        { detached: true });
      await until('jackd', () => new Promise((resolve) => {
        execFile('jack_lsp', [], { env: rig.env, timeout: 5000 }, (error) => resolve(!error));
      }));
      rig.tone = rig.spawn([toneClient, 'velothrix:in']);
      command = ['live', '--plugin', plugin, '--backend', 'jack', '--connect-input', 'tone:out'];
    }
    const pageArgs = ['--ui', '--sounds', rig.sounds, '--recordings', rig.recordings];
    // The fake live path (FakeLive.cpp) takes serve's page options.
    rig.serveLine = (more) => (fake ? [fakeLive, ...pageArgs, ...more] : velothrixLine([...command, ...pageArgs, ...more]));
    rig.url = await rig.startServe(serveArgs);
    rig.port = Number(new URL(rig.url).port);
    if (withHost) {
      rig.spawn(programLine(testHost, [plugin, '60']));
      await until('the plug-in instance', async () => (await rig.status()).includes('1 plug-in instance(s)'));
    }
    rig.browser = await chromium.launch({ executablePath: findChromium(), args: browserArgs, headless: true });
    rig.page = await rig.browser.newPage({ viewport: { width: 1280, height: 800 } });
    await rig.page.goto(rig.url);
    await until('the page to connect', async () => (await rig.page.locator('#connection').textContent()).startsWith('ready'));
    return rig;
  }

  // Starts serve (or its stand-in) and answers the page address it prints.
  async startServe(more) {
    const serve = this.spawn(this.serveLine(more));
    this.serve = serve;
    let out = '';
    const take = (d) => { out += d; this.serveOut += d; };
    serve.stdout.on('data', take);
    serve.stderr.on('data', take);
    return until('the page address', () => {
      if (serve.exitCode !== null) throw new Error('serve ended: ' + out);
      return (out.match(/control page at (\S+)/) || [])[1];
    });
  }

  async stopServe() {
    const gone = new Promise((r) => this.serve.once('exit', r));
    this.serve.kill('SIGTERM');
    await gone;
  }

  spawn(argv, { detached = false } = {}) {
    const child = spawn(argv[0], argv.slice(1), { env: this.env, stdio: ['ignore', 'pipe', 'pipe'], detached });
    child.group = detached;
    this.children.push(child);
    return child;
  }

  // Runs velothrix (never through a shell) and answers its output; rejects on failure.
  velothrix(...args) {
    return new Promise((resolve, reject) => {
      const [program, ...line] = velothrixLine(args);
      execFile(program, line, { env: this.env, timeout: hangGuardMs }, (error, stdout, stderr) => {
        if (error) reject(Object.assign(error, { stdout, stderr }));
        else resolve(stdout);
      });
    });
  }

  status() { return this.velothrix('status'); }

  async statusShows(line) {
    await until('status to show "' + line + '"', async () => (await this.status()).includes(line));
  }

  async close() {
    if (this.browser) await this.browser.close();
    // Last started, first stopped: the audio server outlives its clients.
    for (const c of [...this.children].reverse()) {
      if (c.exitCode === null && c.signalCode === null) {
        const gone = new Promise((r) => c.once('exit', r));
        if (c.group) process.kill(-c.pid, 'SIGTERM');
        else c.kill('SIGTERM');
        let guard;
        await Promise.race([gone, new Promise((r) => { guard = setTimeout(() => { c.kill('SIGKILL'); r(); }, 10000); })]);
        clearTimeout(guard);
      }
    }
    // Wine's server removes a killed program's window and pipes a moment after it has gone:
    // the next test's serve waits for them to be gone.
    if (wine && this.serve) {
      await until('the Windows serve gone', () => this.status().then(() => false, (e) => /no `velothrix serve` is running/.test(e.stderr)));
    }
    await rm(this.dir, { recursive: true, force: true });
  }
}

// A 440 Hz tone, mono float WAV.
async function writeTone(file, seconds, rate = 48000) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; ++i) data.writeFloatLE(0.5 * Math.sin((2 * Math.PI * 440 * i) / rate), i * 4);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVE', 8);
  head.write('fmt ', 12); head.writeUInt32LE(16, 16); head.writeUInt16LE(3, 20); head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24); head.writeUInt32LE(rate * 4, 28); head.writeUInt16LE(4, 32); head.writeUInt16LE(32, 34);
  head.write('data', 36); head.writeUInt32LE(data.length, 40);
  await writeFile(file, Buffer.concat([head, data]));
}

pageTest('controls', 'a click on every control family changes what velothrix status reports', async (t) => {
  const rig = await Rig.start(t);
  const page = rig.page;
  const effect = page.getByRole('button', { name: 'Higher voice (+4 semitones)', exact: true });
  const cases = [
    ['effect button', () => effect.click(), 'effect       pitch-up-4'],
    ['delay button', () => page.getByRole('button', { name: 'Hollow', exact: true }).click(), 'delay        comb'],
    ['pitch slider', () => page.getByRole('slider', { name: 'pitch', exact: true }).fill('-3.5'), 'custom-pitch (-3.5 semitones)'],
    ['keep formants checkbox', () => page.getByRole('checkbox', { name: 'Keep formants' }).check(), 'formants     kept'],
    ['formant shift slider', () => page.getByRole('slider', { name: 'Formant shift' }).fill('-2.5'), 'kept, shifted -2.5 semitones'],
    ['chain slot', () => page.getByRole('combobox', { name: 'slot 2' }).selectOption('mute'), 'chain        none mute none none'],
    ['gate slider', () => page.getByRole('slider', { name: 'gate' }).fill('0.02'), 'gate         0.02'],
    ['bass slider', () => page.getByRole('slider', { name: 'bass' }).fill('6'), 'bass         6 dB'],
    ['treble slider', () => page.getByRole('slider', { name: 'treble' }).fill('-4.5'), 'treble       -4.5 dB'],
    ['denoise checkbox', () => page.getByRole('checkbox', { name: 'reduce noise' }).check(), 'denoise      on'],
    ['dry mix checkbox', () => page.getByRole('checkbox', { name: 'mix in your own voice' }).check(), 'dry mix      on'],
    ['inject gain slider', () => page.getByRole('slider', { name: 'sound level' }).fill('0.8'), 'inject gain  0.8 (after'],
    ['inject order checkbox', () => page.getByRole('checkbox', { name: 'through the voice effect' }).check(), '(before the effect)'],
    ['bypass checkbox', () => page.getByRole('checkbox', { name: 'bypass' }).check(), 'processing   off (bypass)'],
  ];
  for (const [name, act, shows] of cases) {
    await t.test(name, async () => {
      await act();
      await rig.statusShows(shows);
    });
  }
  // The effect in force is the one marked pressed, and only it.
  await effect.click();
  await rig.statusShows('effect       pitch-up-4');
  await until('pitch-up-4 pressed', async () => (await effect.getAttribute('aria-pressed')) === 'true');
  assert.equal(await page.locator('#effects button[aria-pressed="true"]').count(), 1);
});

pageTest('keyboard', 'keyboard alone reaches and presses an effect; B switches bypass except while typing', async (t) => {
  const rig = await Rig.start(t);
  const page = rig.page;
  const button = page.getByRole('button', { name: 'Mute', exact: true });
  await button.focus();
  await page.keyboard.press('Space');
  await rig.statusShows('effect       mute');
  await page.getByRole('slider', { name: 'bass' }).focus();
  await page.keyboard.press('ArrowRight');
  await rig.statusShows('bass         0.5 dB');

  // The shortcut is told beside the switch, and works with the focus anywhere but a text field.
  assert.equal(await page.getByRole('checkbox', { name: 'bypass' }).getAttribute('aria-keyshortcuts'), 'B');
  await page.keyboard.press('b');
  await rig.statusShows('processing   off (bypass)');
  await page.keyboard.press('B');
  await rig.statusShows('processing   on');
  const name = page.getByRole('textbox', { name: 'preset name' });
  await name.focus();
  await page.keyboard.type('bb');
  assert.equal(await name.inputValue(), 'bb');
  await page.getByRole('button', { name: 'Mute', exact: true }).focus();
  await page.keyboard.press('b');
  await rig.statusShows('processing   off (bypass)');
  assert.equal(await name.inputValue(), 'bb');
});

pageTest('set', 'a velothrix set from the command line shows in the page', async (t) => {
  const rig = await Rig.start(t);
  const page = rig.page;
  await rig.velothrix('set', '--effect', 'half-wave-rectifier', '--bass', '-6', '--denoise', '--delay', 'long-echo', '--gate', '0.05');
  const mute = page.getByRole('button', { name: 'Fuzz', exact: true });
  await until('the effect pressed', async () => (await mute.getAttribute('aria-pressed')) === 'true');
  await until('the bass value', async () => (await page.locator('#bass-value').textContent()) === '-6 dB');
  assert.equal(await page.getByRole('slider', { name: 'bass' }).inputValue(), '-6');
  assert.equal(await page.getByRole('slider', { name: 'gate' }).inputValue(), '0.05');
  assert.equal(await page.getByRole('checkbox', { name: 'reduce noise' }).isChecked(), true);
  assert.equal(await page.getByRole('button', { name: 'Long echo', exact: true }).getAttribute('aria-pressed'), 'true');
  await rig.velothrix('set', '--keep-formants', '--formant-shift', '3.5');
  await until('keep formants checked', () => page.getByRole('checkbox', { name: 'Keep formants' }).isChecked());
  await until('the formant shift', async () => (await page.locator('#formant-shift-value').textContent()) === '+3.5 semitones');
  await rig.velothrix('set', '--bypass');
  await until('bypass checked', () => page.getByRole('checkbox', { name: 'bypass' }).isChecked());
});

pageTest('presets', 'presets saved, listed, applied and deleted from the page and from the command line', async (t) => {
  const rig = await Rig.start(t);
  const page = rig.page;
  const presetFile = (name) => path.join(rig.env.XDG_CONFIG_HOME, 'velothrix', 'presets', name + '.json');

  // Saved in the page, seen by the command line.
  await rig.velothrix('set', '--effect', 'pitch-up-12', '--treble', '3');
  await page.getByRole('textbox', { name: 'preset name' }).fill('from-page');
  await page.getByRole('button', { name: 'save preset' }).click();
  await until('the file', () => access(presetFile('from-page')).then(() => true, () => false));
  assert.match(await rig.velothrix('preset', 'list'), /from-page/);
  assert.equal(JSON.parse(await readFile(presetFile('from-page'), 'utf8')).settings.effect, 'pitch-up-12');

  // Saved on the command line, listed and applied in the page.
  await rig.velothrix('preset', 'save', 'from-cli', '--effect', 'reverse-chunks', '--dry-mix');
  const applyCli = page.getByRole('button', { name: 'apply from-cli' });
  await until('the new preset in the page', () => applyCli.isVisible());
  await applyCli.click();
  await rig.statusShows('effect       reverse-chunks');
  await rig.statusShows('treble       0 dB');  // a preset replaces every setting

  // Applied on the command line, seen in the page.
  await rig.velothrix('preset', 'apply', 'from-page');
  const up12 = page.getByRole('button', { name: 'Chipmunk (+1 octave)', exact: true });
  await until('the applied effect pressed', async () => (await up12.getAttribute('aria-pressed')) === 'true');

  // Deleted in the page and on the command line.
  await page.getByRole('button', { name: 'delete from-page' }).click();
  await until('the file gone', () => access(presetFile('from-page')).then(() => false, () => true));
  await rig.velothrix('preset', 'delete', 'from-cli');
  await until('the preset gone from the page', async () => (await applyCli.count()) === 0);

  // Shipped presets have no delete button; a name that could leave the folder is refused.
  assert.equal(await page.getByRole('button', { name: 'delete robot' }).count(), 0);
  await page.getByRole('textbox', { name: 'preset name' }).fill('../../outside');
  await page.getByRole('button', { name: 'save preset' }).click();
  await until('the refusal', async () => (await page.locator('#preset-result').textContent()).includes('preset name'));
  assert.equal(await page.locator('#preset-result').getAttribute('class'), 'result error');
  await assert.rejects(access(path.join(rig.env.XDG_CONFIG_HOME, 'outside.json')));

  // A name with spaces: saved under a file name of its own, listed and applied by that name,
  // on the command line too.
  await rig.velothrix('set', '--effect', 'fixed-echo');
  await page.getByRole('textbox', { name: 'preset name' }).fill('my echo voice');
  await page.getByRole('button', { name: 'save preset' }).click();
  await until('the file', () => access(presetFile('my_echo_voice')).then(() => true, () => false));
  assert.equal(JSON.parse(await readFile(presetFile('my_echo_voice'), 'utf8')).name, 'my echo voice');
  await until('the saying beside the field', async () => (await page.locator('#preset-result').textContent()) === 'saved preset my echo voice');
  assert.match(await rig.velothrix('preset', 'list'), /my echo voice/);
  await rig.velothrix('set', '--effect', 'mute');
  await page.getByRole('button', { name: 'apply my echo voice' }).click();
  await rig.statusShows('effect       fixed-echo');
  await rig.velothrix('preset', 'delete', 'my echo voice');
  await until('the preset gone from the page', async () => (await page.getByRole('button', { name: 'apply my echo voice' }).count()) === 0);
});

// A raw request to the page's server, with headers as given (Host included).
function raw(port, { method = 'GET', pathName, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port, method, path: pathName, headers, setHost: false }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.setTimeout(hangGuardMs, () => req.destroy(new Error('hang guard')));
    if (body) req.write(body);
    req.end();
  });
}

pageTest('security', 'requests without the token, from a foreign origin or to a foreign host are refused', async (t) => {
  const rig = await Rig.start(t);
  const self = '127.0.0.1:' + rig.port;
  const tokenPath = new URL(rig.url).pathname;
  const json = { 'Content-Type': 'application/json' };
  const mute = JSON.stringify({ effect: 'mute' });
  const cases = [
    ['no token', { pathName: '/', headers: { Host: self } }, 403],
    ['no token, API', { method: 'POST', pathName: '/api/settings', headers: { Host: self, Origin: 'http://' + self, ...json }, body: mute }, 403],
    ['wrong token', { pathName: '/' + 'f'.repeat(32) + '/', headers: { Host: self } }, 403],
    ['token prefix only', { pathName: tokenPath.slice(0, 10), headers: { Host: self } }, 403],
    ['foreign Host', { pathName: tokenPath, headers: { Host: 'attacker.example:' + rig.port } }, 403],
    ['foreign Origin', { method: 'POST', pathName: tokenPath + 'api/settings', headers: { Host: self, Origin: 'http://attacker.example', ...json }, body: mute }, 403],
    ['other local port', { method: 'POST', pathName: tokenPath + 'api/settings', headers: { Host: self, Origin: 'http://127.0.0.1:1', ...json }, body: mute }, 403],
    ['POST without Origin', { method: 'POST', pathName: tokenPath + 'api/settings', headers: { Host: self, ...json }, body: mute }, 403],
    ['not JSON', { method: 'POST', pathName: tokenPath + 'api/settings', headers: { Host: self, Origin: 'http://' + self, 'Content-Type': 'text/plain' }, body: mute }, 415],
    ['out of range', { method: 'POST', pathName: tokenPath + 'api/settings', headers: { Host: self, Origin: 'http://' + self, ...json }, body: '{"gate": 0.5}' }, 400],
  ];
  for (const [name, req, expected] of cases) {
    await t.test(name, async () => {
      const res = await raw(rig.port, req);
      assert.equal(res.status, expected, res.text);
    });
  }
  const ok = await raw(rig.port, { pathName: tokenPath, headers: { Host: self } });
  assert.equal(ok.status, 200);
  assert.doesNotMatch(await rig.status(), /effect +mute/);

  // And a real page of another origin trying it in the browser, the way an attack would.
  const attacker = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<script>
      const target = ${JSON.stringify(rig.url)};
      fetch(target + 'api/settings', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '{"effect":"mute"}' }).catch(() => {});
      fetch(target + 'api/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"effect":"mute"}' }).catch(() => {});
      document.title = 'sent';
    </script>`);
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  t.after(() => attacker.close());
  const evil = await rig.browser.newPage();
  await evil.goto('http://127.0.0.1:' + attacker.address().port + '/');
  await until('the attack sent', async () => (await evil.title()) === 'sent');
  await evil.waitForTimeout(500);
  assert.doesNotMatch(await rig.status(), /effect +mute/);
});

pageTest('record-meters', 'record from the page: the file is named and the output meter moves, then rests at silence', async (t) => {
  const rig = await Rig.start(t, { withHost: true });
  const page = rig.page;
  const output = page.locator('#output-text');
  // Without a recording the audio never passes through velothrix: the meters say so.
  assert.equal(await page.locator('#input-text').textContent(), 'unavailable');
  assert.equal(await output.textContent(), 'unavailable');

  await page.getByRole('button', { name: 'start recording' }).click();
  await until('the meter to read the tone', async () => /^-\d+(\.\d)? dBFS$/.test(await output.textContent()) &&
    Number.parseFloat(await output.textContent()) > -12);
  const meter = page.getByRole('meter', { name: 'output' });
  assert.match(await meter.getAttribute('aria-valuetext'), /dBFS/);
  await rig.velothrix('set', '--effect', 'mute');
  await until('the meter to rest', async () => (await output.textContent()) === 'silence');
  await page.getByRole('button', { name: 'stop recording' }).click();

  const named = await until('the file named in the page', async () =>
    ((await page.locator('#record-file').textContent()).match(/last recording: (\S+\.wav)/) || [])[1]);
  assert.equal(path.dirname(named), rig.recordings);
  assert.ok((await stat(named)).size > 44 + 48000 * 4 * 0.2, 'the recording holds audio');
  // A voice recording is private whatever the umask: folder 0700, file 0600.
  assert.equal((await stat(rig.recordings)).mode & 0o777, 0o700);
  assert.equal((await stat(named)).mode & 0o777, 0o600);
  await until('the meter to say unavailable again', async () => (await output.textContent()) === 'unavailable');
});

pageTest('inject', 'inject a sound from the folder with its gain; names outside the folder are refused', async (t) => {
  const rig = await Rig.start(t, { withHost: true });
  const page = rig.page;
  await writeTone(path.join(rig.sounds, 'beep.wav'), 1.0);
  await writeFile(path.join(rig.dir, 'secret.wav'), 'not for the page');
  await until('the sound listed', async () => (await page.getByRole('combobox', { name: 'sound' }).locator('option').count()) === 1);
  await page.getByRole('slider', { name: 'sound level' }).fill('0.3');
  await rig.statusShows('inject gain  0.3');
  await page.getByRole('button', { name: 'play', exact: true }).click();
  await until('the injection under way', async () => (await page.locator('#inject-result').textContent()).includes('injecting'));
  await until('the injection done', async () => (await page.locator('#inject-result').textContent()).includes('injected'), 10000);

  const res = await page.evaluate(async () => {
    const r = await fetch('api/inject/start', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ file: '../secret.wav' }) });
    return { status: r.status, body: await r.json() };
  });
  assert.equal(res.status, 400);
  assert.match(res.body.error, /no sound named/);
});

pageTest('screenshot', 'the page at 1280x800, the instance with its format listed', async (t) => {
  const rig = await Rig.start(t, { withHost: true });
  await rig.velothrix('preset', 'apply', 'deep-voice');
  await writeTone(path.join(rig.sounds, 'airhorn.wav'), 0.2);
  await until('the instance listed', async () => (await rig.page.locator('#instances').textContent()).includes('program 1: 48 kHz mono'));
  await until('the sound listed', async () => (await rig.page.locator('#sound option').count()) === 1);
  await rig.page.getByRole('button', { name: 'start recording' }).click();
  await until('the meter moving', async () => (await rig.page.locator('#output-text').textContent()).includes('dBFS'));
  if (outDir) {
    await mkdir(outDir, { recursive: true });
    await rig.page.screenshot({ path: path.join(outDir, 'control-page.png') });
  }
  await rig.page.getByRole('button', { name: 'stop recording' }).click();
});

pageTest('live-meters', 'meters move when a tone plays through velothrix live and rest at silence; calibration sets the gate', async (t) => {
  const rig = await Rig.start(t, { live: true, savePreset: ['flat', '--inject-gain', '0.3'], serveArgs: ['--preset', 'flat'] });
  await rig.statusShows('inject gain  0.3');  // live started from the preset
  const page = rig.page;
  const input = page.locator('#input-text');
  const output = page.locator('#output-text');
  const loud = async (loc) => { const text = await loc.textContent(); return /dBFS$/.test(text) && Number.parseFloat(text) > -12; };
  await until('the input meter to read the tone', () => loud(input));
  await until('the output meter to read the tone', () => loud(output));
  assert.match(await page.getByRole('meter', { name: 'input' }).getAttribute('aria-valuetext'), /dBFS/);

  rig.tone.kill('SIGTERM');
  await until('the input meter to rest', async () => (await input.textContent()) === 'silence');
  await until('the output meter to rest', async () => (await output.textContent()) === 'silence');

  await page.getByRole('button', { name: 'calibrate gate' }).click();
  await until('the level found', async () => (await page.locator('#calibrate-result').textContent()).includes('gate set to 0.001'), 15000);
  await rig.statusShows('gate         0.001');
  assert.match(await rig.velothrix('calibrate', '--seconds', '1'), /noise peaks at 0\.000 \(silence\) over 1\.0 s; gate set to 0\.001/);
});

// A free port of the loopback address, for --ui-port.
function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

pageTest('reconnect', 'an open tab reconnects after serve restarts, at the same address; --ui-port moves only the port', async (t) => {
  const rig = await Rig.start(t);
  const page = rig.page;
  const failures = [];
  page.on('response', (r) => { if (r.status() >= 400) failures.push(r.status() + ' ' + r.url()); });

  await rig.stopServe();
  await until('the page to notice', async () => (await page.locator('#connection').textContent()).startsWith('reconnecting'));
  assert.equal(await rig.startServe([]), rig.url, 'the token and the port of the last run');
  await until('the page back, not reloaded', async () => (await page.locator('#connection').textContent()).startsWith('ready'));
  await rig.velothrix('set', '--effect', 'mute');
  const mute = page.getByRole('button', { name: 'Mute', exact: true });
  await until('a change after the restart', async () => (await mute.getAttribute('aria-pressed')) === 'true');
  // And from the page to the new serve.
  await page.getByRole('button', { name: 'Echo', exact: true }).click();
  await rig.statusShows('effect       fixed-echo');
  assert.deepEqual(failures, []);

  const port = await freePort();
  await rig.stopServe();
  const moved = await rig.startServe(['--ui-port', String(port)]);
  assert.equal(moved, 'http://127.0.0.1:' + port + new URL(rig.url).pathname);
  // `velothrix ui` finds the page where it is now.
  const opener = path.join(rig.env.XDG_RUNTIME_DIR, 'velothrix', 'velothrix-page.html');
  rig.env.PATH = rig.dir + ':' + process.env.PATH;
  await writeFile(path.join(rig.dir, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  await rig.velothrix('ui');
  assert.match(await readFile(opener, 'utf8'), new RegExp(moved.replace(/[.]/g, '\\.')));
  // A port that is taken is refused at start, saying so.
  const taken = createServer();
  await new Promise((r) => taken.listen(0, '127.0.0.1', r));
  t.after(() => taken.close());
  await rig.stopServe();
  await assert.rejects(rig.startServe(['--ui-port', String(taken.address().port)]), /cannot listen on 127\.0\.0\.1:\d+/);
});

pageTest('reconnect-live', 'an open tab reconnects after live restarts and reads its meters again', async (t) => {
  const rig = await Rig.start(t, { live: true });
  const page = rig.page;
  const input = page.locator('#input-text');
  const loud = async () => { const text = await input.textContent(); return /dBFS$/.test(text) && Number.parseFloat(text) > -12; };
  await until('the input meter to read the tone', loud);
  await rig.stopServe();
  await until('the page to notice', async () => (await page.locator('#connection').textContent()).startsWith('reconnecting'));
  assert.equal(await rig.startServe([]), rig.url, 'the token and the port of the last run');
  await until('the page back, not reloaded', async () => (await page.locator('#connection').textContent()).startsWith('ready'));
  await until('the meters of the new live', loud);
  await page.getByRole('button', { name: 'Mute', exact: true }).click();
  await rig.statusShows('effect       mute');
});

pageTest('security', 'loading the page asks for nothing it is refused', async (t) => {
  const rig = await Rig.start(t);
  const fresh = await rig.browser.newPage({ viewport: { width: 1280, height: 800 } });
  const failures = [];
  fresh.on('response', (r) => { if (r.status() >= 400) failures.push(r.status() + ' ' + r.url()); });
  await fresh.goto(rig.url);
  await until('the page to connect', async () => (await fresh.locator('#connection').textContent()).startsWith('ready'));
  await fresh.reload();
  await until('the page to connect again', async () => (await fresh.locator('#connection').textContent()).startsWith('ready'));
  assert.deepEqual(failures, []);
  const icon = await raw(rig.port, { pathName: new URL(rig.url).pathname + 'favicon.ico', headers: { Host: '127.0.0.1:' + rig.port } });
  assert.equal(icon.status, 204);
});

pageTest('microphone', 'the microphone picker lists the sources and chooses one; a path without a monitor says so beside it', async (t) => {
  const rig = await Rig.start(t, { fake: true });
  const page = rig.page;
  const mic = page.getByRole('combobox', { name: 'microphone' });
  await until('the microphones listed', async () => (await mic.locator('option').count()) === 3);
  assert.deepEqual(await mic.locator('option').allTextContents(), ['the default microphone', 'Desk microphone (default)', 'USB headset']);
  await mic.selectOption('headset');
  await until('the choice told', async () => (await page.locator('#input-result').textContent()) === 'capturing from headset');
  await until('the choice in force', async () => (await rig.status()).includes('headset'));
  assert.equal(await mic.inputValue(), 'headset');

  // An unknown name (as another page could send) is refused with the list, nothing changes.
  const res = await page.evaluate(async () => {
    const r = await fetch('api/input', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"name":"nosuchmic"}' });
    return { status: r.status, body: await r.json() };
  });
  assert.equal(res.status, 400);
  assert.match(res.body.error, /there are: desk-mic, headset/);

  // click, not check: the refused toggle may be back off before check() looks at it.
  await page.getByRole('checkbox', { name: 'hear yourself' }).click();
  await until('the refusal beside the toggle', async () => /cannot play a monitor/.test(await page.locator('#monitor-result').textContent()));
  assert.equal(await page.locator('#monitor-result').getAttribute('class'), 'result error');
  await until('the toggle back off', async () => !(await page.getByRole('checkbox', { name: 'hear yourself' }).isChecked()));
});

// Each control that answers, its answer, and the section both must be in.
const answers = [
  ['preset', async (page) => { await page.getByRole('textbox', { name: 'preset name' }).fill('../x'); await page.getByRole('button', { name: 'save preset' }).click(); }, /preset name/],
  ['calibrate', (page) => page.getByRole('button', { name: 'calibrate gate' }).click(), /^(?!measuring|3 s of quiet)./],
  ['inject', (page) => page.getByRole('button', { name: 'play', exact: true }).click(), /no sound to play/],
  ['record', (page) => page.getByRole('button', { name: 'start recording' }).click(), /./],
  ['input', (page) => page.getByRole('combobox', { name: 'microphone' }).selectOption('headset'), /capturing from headset/],
  ['monitor', (page) => page.getByRole('checkbox', { name: 'hear yourself' }).click(), /cannot/],
];

pageTest('layout', 'at 1280x800 everything is in view and each answer shows beside its control', async (t) => {
  const rig = await Rig.start(t, { fake: true });
  const page = rig.page;
  await until('the live controls', () => page.locator('#live-section').isVisible());
  try {
    for (const [where, act, says] of answers) {
      await t.test(where, async () => {
        await act(page);
        const result = page.locator('#' + where + '-result');
        await until('the answer', async () => says.test(await result.textContent()));
        const placed = await result.evaluate((e) => {
          const section = e.closest('section');
          const r = e.getBoundingClientRect();
          const s = section.getBoundingClientRect();
          return { inSection: r.top >= s.top && r.bottom <= s.bottom && r.left >= s.left && r.right <= s.right, bottom: r.bottom, section: section.id };
        });
        assert.ok(placed.inSection, where + ' answers outside its section ' + placed.section);
        assert.ok(placed.bottom <= 800, where + ' answers below the fold: ' + placed.bottom);
      });
    }
    const extent = await page.evaluate(() => ({ height: document.documentElement.scrollHeight, width: document.documentElement.scrollWidth }));
    assert.ok(extent.height <= 800 && extent.width <= 1280, 'the page scrolls: ' + JSON.stringify(extent));
  } finally {
    // The page as the user saw it, for a look when this fails.
    if (outDir) {
      await mkdir(outDir, { recursive: true });
      await page.screenshot({ path: path.join(outDir, 'control-page-live.png'), fullPage: true });
    }
  }
});
