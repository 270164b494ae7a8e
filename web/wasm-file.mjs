// A wasm file of this folder's, fetched in browsers and read from disk in node, compiled and
// instantiated; what fails says which file and why. A CompileError keeps its class, so that a
// caller can tell a file this engine cannot compile (SIMD128 it lacks) from one it cannot have.
export async function instantiateFile(url, imports = {}) {
  const name = url.pathname.split('/').pop();
  let bytes;
  try {
    if (url.protocol === 'file:') {
      const { readFile } = await import('node:fs/promises');
      bytes = await readFile(url);
    } else {
      const response = await fetch(url);
      if (!response.ok) throw new Error(`${response.status} ${response.statusText}`.trim());
      bytes = await response.arrayBuffer();
    }
  } catch (e) {
    throw new Error(`${name} could not be fetched from ${url.href}: ${e.message}`);
  }
  try {
    return (await WebAssembly.instantiate(bytes, imports)).instance;
  } catch (e) {
    const Kind = e instanceof WebAssembly.CompileError ? WebAssembly.CompileError : Error;
    throw new Kind(`${name} did not load here: ${e.message}`);
  }
}
