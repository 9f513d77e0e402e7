// A recording client that is a browser call: chromium opens call.html, which captures the input
// labelled LABEL, sends it through a WebRTC call inside the page, and hands back what the far
// side hears; this appends it to OUT (48 kHz mono float32le, as a raw recording) until ended
// by a signal. Prints "connected" once the far side hears, or the reason it cannot.
//
//   node call-client.mjs OUT LABEL
//
// Chromium captures from the PulseAudio server that XDG_RUNTIME_DIR (or PULSE_SERVER) names.
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { chromium } from 'playwright-core';
import { browserArgs, findChromium } from './browser.mjs';

const [out, label] = process.argv.slice(2);
if (!out || !label) {
  console.error('usage: node call-client.mjs OUT LABEL');
  process.exit(2);
}
const page = readFileSync(new URL('./call.html', import.meta.url));
const hangGuardMs = 90000;

// Served from 127.0.0.1, an origin that may capture.
const server = createServer((request, response) => {
  response.writeHead(request.url.startsWith('/call.html') ? 200 : 404, { 'Content-Type': 'text/html' });
  response.end(request.url.startsWith('/call.html') ? page : '');
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

const browser = await chromium.launch({
  executablePath: findChromium(),
  headless: true,
  // Permission granted without asking; no fake capture device, so the real source is used.
  args: [...browserArgs, '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
});
let ending = false;
const end = async (status) => {
  if (ending) return;
  ending = true;
  await browser.close().catch(() => {});
  server.close();
  process.exit(status);
};
process.on('SIGTERM', () => end(0));
process.on('SIGINT', () => end(0));

const tab = await browser.newPage();
tab.on('console', (m) => console.log('page:', m.text()));
await tab.goto(`http://127.0.0.1:${server.address().port}/call.html?device=${encodeURIComponent(label)}`);
const deadline = Date.now() + hangGuardMs;
let state = '';
while (!state.startsWith('connected') && !state.startsWith('failed') && Date.now() < deadline) {
  await new Promise((r) => setTimeout(r, 50));
  state = await tab.locator('#state').textContent();
}
console.log(state || 'no answer from the call page');
if (!state.startsWith('connected')) await end(1);

writeFileSync(out, '');
try {
  while (!ending) {
    const heard = Buffer.from(await tab.evaluate(() => window.takeHeard()), 'base64');
    if (heard.length > 0) appendFileSync(out, heard);
    await new Promise((r) => setTimeout(r, 50));
  }
} catch (e) {
  if (!ending) {
    console.error('the call page went away: ' + e.message);
    await end(1);
  }
}
