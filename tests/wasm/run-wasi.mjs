// Runs a wasm32-wasi test program in node's WASI, with the arguments and the current folder it
// was given, and exits with its status:  node run-wasi.mjs PROGRAM.wasm [ARGS...]
import { readFile } from 'node:fs/promises';
import { WASI } from 'node:wasi';
import process from 'node:process';

process.removeAllListeners('warning');  // node calls WASI experimental on every run
const [program, ...args] = process.argv.slice(2);
const wasi = new WASI({
  version: 'preview1',
  args: [program, ...args],
  env: { GTEST_COLOR: process.env.GTEST_COLOR ?? 'no' },
  preopens: { '.': process.cwd() },
  returnOnExit: true,
});
const module = await WebAssembly.compile(await readFile(program));
// wasiImport rather than getImportObject(), which node 18 does not have.
const instance = await WebAssembly.instantiate(module, { wasi_snapshot_preview1: wasi.wasiImport });
process.exitCode = wasi.start(instance);
