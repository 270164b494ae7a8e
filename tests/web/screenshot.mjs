// The page in use, for docs/web.md: the built-in pictures (pallemo-host demo draws them) blended
// with gray in one click, the layer moved and at 80% opacity; on a desktop screen (1280x800),
// with PHONE.png given on a phone's too (390x844), and with COMPARE.png given, the desktop page
// with the picture before and the result split by the comparison line.
//   node screenshot.mjs WEB_DIR OUT.png [PHONE.png [COMPARE.png]]
import { findChromium, launch, serve } from './browser.mjs';

const [dir, out, phone, compare] = process.argv.slice(2);
if (!out) {
  console.error('usage: node screenshot.mjs WEB_DIR OUT.png [PHONE.png [COMPARE.png]]');
  process.exit(2);
}
const { server, url } = await serve(dir);
const browser = await launch(findChromium());
const desktop = { width: 1280, height: 800 };
try {
  for (const [path, viewport, split] of [[out, desktop], [phone, { width: 390, height: 844 }], [compare, desktop, true]]) {
    if (!path) continue;
    const page = await browser.newPage({ viewport });
    await page.goto(url);
    await page.waitForSelector('body[data-ready=true]');
    await page.click('[data-try=blend]');
    await page.waitForFunction(() => /^Result/.test(document.getElementById('view').getAttribute('aria-label')));
    await page.selectOption('#func', '1');
    await page.fill('#x', '-60');
    await page.fill('#y', '24');
    await page.fill('#opacity', '80');
    await page.waitForFunction(() => /\(-60, 24\), opacity 80%/.test(document.getElementById('view').getAttribute('aria-label')));
    if (split) {
      await page.click('#compare');
      await page.fill('#split', '45');
      await page.waitForFunction(() => /^Before left of 45%/.test(document.getElementById('view').getAttribute('aria-label')));
    }
    await page.evaluate(() => scrollTo(0, 0));
    await page.screenshot({ path });
    await page.close();
  }
} finally {
  await browser.close();
  server.kill();
}
