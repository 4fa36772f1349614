// SPDX-License-Identifier: Apache-2.0
// Decode time of PBM pages through the WebAssembly build in Node:
//
//   node web/bench/decode.mjs [--runs N] PAGE.pbm[.gz]|FOLDER...
//
// Each page is encoded once with the package and checked to decode to its own
// pixels; all pages are decoded for half a second first, so that the engine has
// compiled the module's hot code in its optimising tier; then each page is
// decoded N times (default 9) and the median printed as
// "result page=NAME codec=kvb-wasm op=decode bytes=B ms=T".
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { basename, join } from 'node:path';
import { gunzipSync } from 'node:zlib';

import { decode, encode } from '../dist/kvb.js';
import { parsePbm, firstDifference } from '../test/support.mjs';

const args = process.argv.slice(2);
let runs = 9;
if (args[0] === '--runs') {
    runs = Number(args[1]);
    args.splice(0, 2);
}
const pages = args.flatMap((path) => (statSync(path).isDirectory()
    ? readdirSync(path).filter((f) => /\.pbm(\.gz)?$/.test(f)).sort().map((f) => join(path, f)) : [path]));

const median = (values) => {
    const v = [...values].sort((a, b) => a - b);
    return v.length % 2 ? v[v.length >> 1] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

const files = pages.map((path) => {
    const raw = readFileSync(path);
    const image = parsePbm(path.endsWith('.gz') ? gunzipSync(raw) : raw);
    const file = encode(image.data, image.width, image.height, { xres: 200, yres: 200 });
    if (firstDifference(decode(file).data, image.data) !== -1) throw new Error(`${path}: decoded other pixels than the page's`);
    return { path, file };
});
for (const started = performance.now(); performance.now() - started < 500;) for (const { file } of files) decode(file);

for (const { path, file } of files) {
    const times = [];
    for (let i = 0; i < runs; i++) {
        const start = performance.now();
        decode(file);
        times.push(performance.now() - start);
    }
    const name = basename(path).replace(/\.pbm(\.gz)?$/, '');
    console.log(`result page=${name} codec=kvb-wasm op=decode bytes=${file.length} ms=${median(times).toFixed(4)}`);
}
