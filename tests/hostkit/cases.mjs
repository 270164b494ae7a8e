// The shared table of cases (cases.txt) for JavaScript tests: each line of a kind as its words,
// with the line itself for messages, and its RGBA pixel lists as bytes.
import { readFileSync } from 'node:fs';

const text = readFileSync(new URL('./cases.txt', import.meta.url), 'utf8');

export function casesOf(kind) {
  return text
    .split('\n')
    .map((line) => ({ line, words: line.split('#')[0].trim().split(/\s+/) }))
    .filter(({ words }) => words[0] === kind);
}

// "r:g:b:a,r:g:b:a" as bytes.
export const pixelsOf = (s) => Uint8Array.from(s.split(',').flatMap((p) => p.split(':').map(Number)));
