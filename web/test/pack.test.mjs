// SPDX-License-Identifier: Apache-2.0
// The tarball of `npm pack`, installed into an empty folder and used from Node
// and from TypeScript as a user would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('..', import.meta.url));
const data = fileURLToPath(new URL('../../tests/data/kvb/', import.meta.url));
const tsc = join(web, 'node_modules', '.bin', 'tsc');
const run = (command, args, cwd) => execFileSync(command, args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

test('the packed tarball installs into an empty folder and decodes, encodes and type-checks there', (t) => {
    const folder = mkdtempSync(join(tmpdir(), 'kvb-pack-'));
    t.after(() => rmSync(folder, { recursive: true, force: true }));

    const [packed] = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', folder], web));
    assert.deepEqual(packed.files.map((f) => f.path).sort(),
        ['LICENSE', 'README.md', 'dist/kvb.d.ts', 'dist/kvb.js', 'dist/kvb.wasm', 'package.json']);

    const project = join(folder, 'project');
    run('mkdir', ['-p', project], folder);
    writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'user', private: true, type: 'module' }));
    run('npm', ['install', '--offline', '--no-audit', '--no-fund', join(folder, packed.filename)], project);
    copyFileSync(join(data, 'edges.kvb'), join(project, 'edges.kvb'));

    writeFileSync(join(project, 'use.mjs'), `
import { readFileSync } from 'node:fs';
import { decode, encode, info, rows, toImageData, KvbError } from 'kvb-codec';
const file = readFileSync('edges.kvb');
const image = decode(file);
const again = encode(image.data, image.width, image.height, { xres: image.xres, yres: image.yres, rowOrder: 2 });
let count = 0;
for (const row of rows(file)) count++;
let code = null;
try { decode(file.subarray(0, 40)); } catch (error) { if (error instanceof KvbError) code = error.code; }
console.log(JSON.stringify({ info: info(file).width, height: image.height, same: Buffer.compare(Buffer.from(again), file) === 0,
    rows: count, rgba: toImageData(image).data.length, code }));
`);
    const result = JSON.parse(run('node', ['use.mjs'], project));
    assert.deepEqual(result, { info: 65, height: 300, same: true, rows: 300, rgba: 65 * 300 * 4, code: -7 });

    // The declarations describe the API: a typed use compiles, a wrong one does not.
    writeFileSync(join(project, 'use.ts'), `
import { decode, encode, rows, KvbError, type KvbImage } from 'kvb-codec';
const image: KvbImage = decode(new Uint8Array(0));
const bytes: Uint8Array = encode(image.data, image.width, image.height, { xres: 300, colours: [{ r: 1, g: 2, b: 3 }, image.colours[1]] });
for (const row of rows(bytes)) { const n: number = row.index + row.data.length + row.image.width; void n; }
import('kvb-codec').then(({ init }) => init(new Uint8Array(0)));
const e = new Error() as KvbError; const code: number = e.code; const at: number | null = e.row; void code; void at;
`);
    writeFileSync(join(project, 'wrong.ts'), `
import { encode } from 'kvb-codec';
encode(new Uint8Array(1), 'wide', 1);
`);
    const options = ['--noEmit', '--strict', '--module', 'nodenext', '--moduleResolution', 'nodenext', '--target', 'es2022'];
    run(tsc, [...options, '--lib', 'es2022', 'use.ts'], project);   // Node alone: no DOM types needed
    writeFileSync(join(project, 'page.ts'), `
import { decode, init, toImageData } from 'kvb-codec';
declare const context: CanvasRenderingContext2D;
context.putImageData(toImageData(decode(new Uint8Array(0))) as ImageData, 0, 0);
const loaded: Promise<void>[] = [init(), init('kvb.wasm'), init(new URL('https://example.org/kvb.wasm')), init(fetch('kvb.wasm')),
    init(new Uint8Array(0)), init(new WebAssembly.Module(new Uint8Array(0)))];
void loaded;
`);
    run(tsc, [...options, '--lib', 'es2022,dom', 'page.ts'], project);
    assert.throws(() => run(tsc, [...options, '--lib', 'es2022', 'wrong.ts'], project),
        (error) => /not assignable to parameter of type 'number'/.test(error.stdout));
});
