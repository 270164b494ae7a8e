// The page in use, for the README: the demo's canvas and layer (pallemo-host demo DIR draws
// them) blended with gray, the layer moved and at 80% opacity.
//   node screenshot.mjs WEB_DIR DEMO_DIR OUT.png
import { findChromium, launch, serve } from './browser.mjs';

const [dir, demo, out] = process.argv.slice(2);
if (!out) {
  console.error('usage: node screenshot.mjs WEB_DIR DEMO_DIR OUT.png');
  process.exit(2);
}
const { server, url } = await serve(dir);
const browser = await launch(findChromium());
const page = await browser.newPage({ viewport: { width: 1060, height: 760 } });
await page.goto(url);
await page.waitForSelector('body[data-ready=true]');
await page.setInputFiles('#file-lower', `${demo}/canvas.png`);
await page.setInputFiles('#file-upper', `${demo}/layer.png`);
await page.selectOption('#func', '1');
await page.fill('#x', '-60');
await page.fill('#y', '24');
await page.fill('#opacity', '80');
await page.waitForFunction(() => /opacity 80%/.test(document.getElementById('view').getAttribute('aria-label')));
await page.screenshot({ path: out, fullPage: true });
await browser.close();
server.kill();
