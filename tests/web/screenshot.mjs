// The page in use, for docs/web.md: the built-in pictures (pallemo-host demo draws them) blended
// with gray in one click, the layer moved and at 80% opacity.
//   node screenshot.mjs WEB_DIR OUT.png
import { findChromium, launch, serve } from './browser.mjs';

const [dir, out] = process.argv.slice(2);
if (!out) {
  console.error('usage: node screenshot.mjs WEB_DIR OUT.png');
  process.exit(2);
}
const { server, url } = await serve(dir);
const browser = await launch(findChromium());
try {
  const page = await browser.newPage({ viewport: { width: 1060, height: 760 } });
  await page.goto(url);
  await page.waitForSelector('body[data-ready=true]');
  await page.click('[data-try=blend]');
  await page.waitForFunction(() => /^Result/.test(document.getElementById('view').getAttribute('aria-label')));
  await page.selectOption('#func', '1');
  await page.fill('#x', '-60');
  await page.fill('#y', '24');
  await page.fill('#opacity', '80');
  await page.waitForFunction(() => /\(-60, 24\), opacity 80%/.test(document.getElementById('view').getAttribute('aria-label')));
  await page.screenshot({ path: out });
} finally {
  await browser.close();
  server.kill();
}
