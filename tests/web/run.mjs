// Runs web test files in node's test runner, as CTest runs them, with two promises kept:
// - a suite that cannot run here says why and exits 77, which CTest reports as skipped (never
//   as passed, never absent): no wasm modules, no pallemo-host, or, with --browser, no
//   playwright-core or no Chromium;
// - every process the files start (servers, browsers) is gone when they end: they run in a
//   process group of their own, and anything of it still running after is named and ended,
//   and the run fails.
//   node run.mjs [--browser] FILE...
import { spawn, spawnSync } from 'node:child_process';
import { missing } from './support.mjs';

const SKIP = 77;
const args = process.argv.slice(2), browser = args[0] === '--browser', files = args.filter((a) => a !== '--browser');

async function reason() {
  const major = Number(process.versions.node.split('.')[0]);
  if (major < 18) return `node ${process.versions.node} is older than 18, which node's test runner needs`;
  const lack = missing();
  if (lack || !browser) return lack;
  let found;
  try {
    found = (await import('./browser.mjs')).findChromium();
  } catch (e) {
    return `playwright-core is not installed (scripts/setup runs npm ci): ${e.message}`;
  }
  return found ? null : 'chromium not found on PATH or in PALLEMO_CHROMIUM (Debian: apt-get install chromium)';
}

const why = await reason();
if (why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIP);
}
const child = spawn(process.execPath, ['--test', ...files], { stdio: 'inherit', detached: true });
const group = child.pid;
const alive = () => {
  try {
    process.kill(-group, 0);
    return true;
  } catch {
    return false;
  }
};
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'])
  process.on(signal, () => {
    if (alive()) process.kill(-group, 'SIGKILL');
    process.exit(1);
  });
const code = await new Promise((resolve) => child.on('exit', (c, s) => resolve(c ?? (s ? 1 : 0))));
// What the tests left behind: a moment for processes that are on their way out, then a look.
for (let i = 0; i < 20 && alive(); ++i) await new Promise((r) => setTimeout(r, 100));
if (alive()) {
  const ps = spawnSync('ps', ['-o', 'pid=,args=', '-g', String(group)], { encoding: 'utf8' }).stdout.trim();
  console.log(`not ok - processes the tests started are still running, now ended:\n${ps}`);
  process.kill(-group, 'SIGKILL');
  process.exit(1);
}
process.exit(code);
