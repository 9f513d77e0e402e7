// The system's chromium as every browser test here starts it.
import { statSync, accessSync, constants as fsConstants } from 'node:fs';
import path from 'node:path';

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        if (statSyncExecutable(candidate)) return candidate;
      } catch { /* not here */ }
    }
  }
  throw new Error('no chromium on PATH');
}

function statSyncExecutable(p) {
  if (!statSync(p).isFile()) return false;
  accessSync(p, fsConstants.X_OK);
  return true;
}

// Only what the page needs; nothing that reaches beyond this machine.
export const browserArgs = [
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
  '--disable-gpu', '--disable-quic', '--disable-default-apps', '--disable-extensions', '--no-default-browser-check',
  '--disable-breakpad', '--metrics-recording-only', '--password-store=basic', '--no-proxy-server',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];
