// The web guide's JavaScript example, run as it stands against both files: it must print what the
// guide says it prints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';

const readme = readFileSync(new URL('../../docs/web.md', import.meta.url), 'utf8');
const dir = process.env.PALLEMO_WASM_DIR ?? 'build/wasm32/bin';

test('the web guide\'s WebAssembly example prints what the guide says', () => {
  const example = readme.split('<!-- wasm-example -->\n```js\n')[1]?.split('```')[0];
  assert.ok(example, 'the web guide has the example after its marker');
  const said = readme.split('```')[readme.split('```').indexOf('js\n' + example) + 1]?.match(/It prints `([^`]+)`/);
  assert.ok(said, 'the web guide says what the example prints');
  const folder = mkdtempSync(join(tmpdir(), 'pallemo-readme-')), file = join(folder, 'example.mjs');
  try {
    writeFileSync(file, example);
    for (const wasm of ['pallemo.wasm', 'pallemo-scalar.wasm']) {
      const out = execFileSync(process.execPath, [file, join(dir, wasm)], { encoding: 'utf8' });
      assert.equal(out.trim(), said[1], wasm);
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
