// SPDX-License-Identifier: Apache-2.0
// init(source) in Node, for a kvb.js whose wasm is not beside it: every call
// says why until init() gets the module from a URL, a Response, the bytes or a
// compiled WebAssembly.Module; a source of another kind is refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const wasm = join(dist, 'kvb.wasm');
const knownFile = fileURLToPath(new URL('../../tests/data/kvb/edges.kvb', import.meta.url));

// Runs script in a fresh process beside a copy of kvb.js alone; returns what it prints.
function runAlone(t, script) {
    const folder = mkdtempSync(join(tmpdir(), 'kvb-init-'));
    t.after(() => rmSync(folder, { recursive: true, force: true }));
    copyFileSync(join(dist, 'kvb.js'), join(folder, 'kvb.js'));
    writeFileSync(join(folder, 'use.mjs'), script);
    return JSON.parse(execFileSync('node', [join(folder, 'use.mjs')], { encoding: 'utf8' }));
}

const sources = {
    'a URL': `pathToFileURL(${JSON.stringify(wasm)})`,
    'a Response': `new Response(readFileSync(${JSON.stringify(wasm)}), { headers: { 'content-type': 'application/wasm' } })`,
    'the bytes': `readFileSync(${JSON.stringify(wasm)})`,
    'a compiled WebAssembly.Module': `new WebAssembly.Module(readFileSync(${JSON.stringify(wasm)}))`,
};

for (const [kind, source] of Object.entries(sources)) {
    test(`init() with ${kind} loads the module that the package could not find`, (t) => {
        const result = runAlone(t, `
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { init, decode } from './kvb.js';
let before = null;
try { decode(new Uint8Array(0)); } catch (error) { before = error.message; }
const ready = init(${source});
const same = init() === ready;
await ready;
const image = decode(readFileSync(${JSON.stringify(knownFile)}));
console.log(JSON.stringify({ before, same, width: image.width, height: image.height }));
`);
        assert.match(result.before, /^kvb\.wasm is not loaded \(.*ENOENT.*\): call init\(source\)/);
        assert.deepEqual({ ...result, before: undefined }, { before: undefined, same: true, width: 65, height: 300 });
    });
}

test('init() refuses a source of another kind, and a later init() may still succeed', (t) => {
    const result = runAlone(t, `
import { readFileSync } from 'node:fs';
import { init, info } from './kvb.js';
let refused = null;
try { await init(42); } catch (error) { refused = error.name; }
await init(readFileSync(${JSON.stringify(wasm)}));
console.log(JSON.stringify({ refused, width: info(readFileSync(${JSON.stringify(knownFile)})).width }));
`);
    assert.deepEqual(result, { refused: 'TypeError', width: 65 });
});


test('before init() every call that needs the module says why, and none of them is left half done', (t) => {
    const result = runAlone(t, `
import { readFileSync } from 'node:fs';
import { init, info, decode, check, rows, encode, toImageData, resultCodes } from './kvb.js';
const file = readFileSync(${JSON.stringify(knownFile)});
const calls = {
    info: () => info(file), decode: () => decode(file), check: () => check(file), rows: () => rows(file).next(),
    encode: () => encode(new Uint8Array(1), 8, 1), resultCodes: () => resultCodes.notKvb,
};
const before = {};
for (const [name, call] of Object.entries(calls)) {
    try { call(); before[name] = 'no error'; } catch (error) { before[name] = /^kvb\\.wasm is not loaded .*: call init\\(source\\)/.test(error.message); }
}
const pixels = toImageData({ width: 1, height: 1, data: new Uint8Array([0x80]) }).data.length;
await init(readFileSync(${JSON.stringify(wasm)}));
let streamed = 0;
for (const _ of rows(file)) streamed++;
console.log(JSON.stringify({ before, pixels, streamed, codes: { ...resultCodes }, frozen: Object.isFrozen(resultCodes) }));
`);
    assert.deepEqual(result, {
        before: { info: true, decode: true, check: true, rows: true, encode: true, resultCodes: true },
        pixels: 4,
        streamed: 300,
        codes: {
            ok: 1, notKvb: 0, noMemory: -1, shortWrite: -5, failedRead: -7, noFileName: -8, openReadFailed: -10,
            openWriteFailed: -14, bitsPerPixel: -27, hostStopped: 0x484f5354,
        },
        frozen: true,
    });
});
