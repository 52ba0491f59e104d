// The reference side of bench/bpe/run: counts the o200k_base tokens of files
// with the npm `tiktoken` package (fetched by scripts/setup), one thread.
// Usage: node count_files.mjs [--repeat N] FILE...
// Prints one line per file: bytes, tokens, best seconds of N runs, path.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const require = createRequire(import.meta.url);
const { get_encoding } = require(join(root, ".cache/npm/tiktoken-1.0.22/package/tiktoken.cjs"));

const args = process.argv.slice(2);
let repeat = 3;
if (args[0] === "--repeat") {
  repeat = Number(args[1]);
  args.splice(0, 2);
}
const enc = get_encoding("o200k_base");
enc.encode_ordinary("warm up");
const decoder = new TextDecoder("utf-8");
for (const path of args) {
  const bytes = readFileSync(path);
  let best = Infinity;
  let count = 0;
  for (let i = 0; i < repeat; i++) {
    // Decoding is part of the reference's work: it takes strings.
    const t0 = process.hrtime.bigint();
    count = enc.encode_ordinary(decoder.decode(bytes)).length;
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  console.log(`${bytes.length}\t${count}\t${best.toFixed(6)}\t${path}`);
}
enc.free();
