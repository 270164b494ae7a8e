// Debian's Chromium, headless, driven by playwright-core: found on PATH or in PALLEMO_CHROMIUM,
// never downloaded. The flags keep it from reaching for the network at start.
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import { chromium } from 'playwright-core';

// The browser to drive, or null with none installed.
export function findChromium() {
  const candidates = process.env.PALLEMO_CHROMIUM
    ? [process.env.PALLEMO_CHROMIUM]
    : (process.env.PATH || '').split(delimiter).filter(Boolean).flatMap((d) =>
        ['chromium', 'chromium-browser'].map((n) => join(d, n)));
  for (const c of candidates) {
    try {
      accessSync(c, constants.X_OK);
      return c;
    } catch {}
  }
  return null;
}

export async function launch(executablePath = findChromium()) {
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--js-flags=--expose-gc',
           '--enable-precise-memory-info'],
  });
}
