// SPDX-License-Identifier: Apache-2.0
// The npm package under the bundlers its users have: the packed tarball is
// installed into an empty project, whose page imports kvb-codec and is bundled
// by esbuild and by Vite (the versions package-lock.json holds), then served
// from loopback and decodes a known-answer file in headless Chromium: once
// with the wasm that the package finds itself, once through init().
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { build as viteBuild } from 'vite';
import puppeteer from 'puppeteer-core';

import { knownAnswers, knownImage } from './support.mjs';

const web = fileURLToPath(new URL('..', import.meta.url));
const knownFile = fileURLToPath(new URL('../../tests/data/kvb/edges.kvb', import.meta.url));
const chromium = process.env.KVB_CHROMIUM ?? '/usr/bin/chromium';
const skip = existsSync(chromium) ? false : `no Chromium at ${chromium}`;
const expected = knownImage(knownAnswers.find((entry) => entry.name === 'edges'));

// The page's script: decodes edges.kvb and leaves what it found in window.kvbResult.
const decodeAndReport = `
const bytes = new Uint8Array(await (await fetch('edges.kvb')).arrayBuffer());
const image = decode(bytes);
window.kvbResult = { before, width: image.width, height: image.height, data: Array.from(image.data) };
`;
const pages = {
    // The package finds kvb.wasm beside its code (esbuild: copied there; Vite: emitted by it).
    auto: `import { decode } from 'kvb-codec';
const before = null;
${decodeAndReport}`,
    // esbuild's file loader gives the wasm's URL; nothing lies beside the bundle.
    initUrl: `import { init, decode } from 'kvb-codec';
import wasmUrl from 'kvb-codec/kvb.wasm';
let before = null;
try { decode(new Uint8Array(0)); } catch (error) { before = error.message; }
await init(wasmUrl);
${decodeAndReport}`,
    // A compiled module, as a worker or an edge runtime would hand it over.
    initModule: `import { init, decode } from 'kvb-codec';
import wasmUrl from 'kvb-codec/kvb.wasm?url';
const before = null;
await init(await WebAssembly.compileStreaming(fetch(wasmUrl)));
${decodeAndReport}`,
};

let folder;
let project;
let server;
let origin;
let browser;

const run = (command, args, cwd) => execFileSync(command, args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
const types = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm' };

before(async () => {
    if (skip) return;
    folder = mkdtempSync(join(tmpdir(), 'kvb-bundle-'));
    const [packed] = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', folder], web));
    project = join(folder, 'project');
    mkdirSync(project);
    writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'page', private: true, type: 'module' }));
    run('npm', ['install', '--offline', '--no-audit', '--no-fund', join(folder, packed.filename)], project);

    const served = join(folder, 'served');
    server = createServer((request, response) => {
        const path = normalize(join(served, decodeURIComponent(new URL(request.url, 'http://x').pathname)));
        if (!path.startsWith(served + '/') || !existsSync(path)) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' });
        response.end(readFileSync(path));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    origin = `http://127.0.0.1:${server.address().port}`;
    // Chromium's sandbox cannot start as root; the page comes from our own loopback server.
    const root = process.getuid?.() === 0;
    browser = await puppeteer.launch({
        executablePath: chromium, headless: true,
        args: [...(root ? ['--no-sandbox'] : []), '--disable-dev-shm-usage', '--disable-gpu'],
    });
});

after(async () => {
    await browser?.close();
    server?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
});

// A page of the project: index.html and main.js in PAGE/, under served/.
function writePage(name, script) {
    const dir = join(project, name);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'main.js'), script);
    writeFileSync(join(dir, 'index.html'), '<!doctype html><script type="module" src="./main.js"></script>\n');
    return dir;
}

async function decodeInBrowser(name) {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    try {
        await page.goto(`${origin}/${name}/index.html`);
        await page.waitForFunction(() => window.kvbResult, { timeout: 30000 }).catch(() => {
            throw new Error(`${name}: no result; page errors: ${errors.join('; ') || 'none'}`);
        });
        return await page.evaluate(() => window.kvbResult);
    } finally {
        await page.close();
    }
}

function assertKnownAnswer(result) {
    assert.equal(result.width, expected.width);
    assert.equal(result.height, expected.height);
    assert.deepEqual(new Uint8Array(result.data), expected.data);
}

async function bundleWithEsbuild(name, script, extra = {}) {
    const dir = writePage(name, script);
    const out = join(folder, 'served', name);
    const result = await esbuild.build({
        entryPoints: [join(dir, 'main.js')], bundle: true, format: 'esm', platform: 'browser',
        target: 'es2022', outdir: out, metafile: true, logLevel: 'silent', absWorkingDir: project, ...extra,
    });
    // No Node built-in reached the bundle.
    const imported = Object.values(result.metafile.inputs).flatMap((input) => input.imports.map((i) => i.path));
    assert.deepEqual(imported.filter((path) => path.startsWith('node:')), []);
    copyFileSync(join(dir, 'index.html'), join(out, 'index.html'));
    copyFileSync(knownFile, join(out, 'edges.kvb'));
    return out;
}

async function bundleWithVite(name, script) {
    const dir = writePage(name, script);
    const out = join(folder, 'served', name);
    await viteBuild({
        root: dir, base: './', configFile: false, logLevel: 'silent',
        build: { outDir: out, emptyOutDir: true, target: 'es2022' },
    });
    copyFileSync(knownFile, join(out, 'edges.kvb'));
    return out;
}

test('esbuild: the bundle decodes with kvb.wasm copied beside it', { skip }, async () => {
    const out = await bundleWithEsbuild('esbuild-auto', pages.auto);
    copyFileSync(join(project, 'node_modules', 'kvb-codec', 'dist', 'kvb.wasm'), join(out, 'kvb.wasm'));
    assertKnownAnswer(await decodeInBrowser('esbuild-auto'));
});

test('esbuild: init() with the URL of the file loader, where the package cannot find its wasm', { skip }, async () => {
    const out = await bundleWithEsbuild('esbuild-init', pages.initUrl, { loader: { '.wasm': 'file' } });
    assert.ok(!existsSync(join(out, 'kvb.wasm')));
    const result = await decodeInBrowser('esbuild-init');
    assert.match(result.before, /kvb\.wasm is not loaded .*call init\(source\)/);
    assertKnownAnswer(result);
});

test('Vite: the build emits kvb.wasm and the page decodes with it', { skip }, async () => {
    const out = await bundleWithVite('vite-auto', pages.auto);
    assert.ok(readdirSync(join(out, 'assets')).some((name) => /^kvb-.*\.wasm$/.test(name)));
    assertKnownAnswer(await decodeInBrowser('vite-auto'));
});

test('Vite: init() with a compiled WebAssembly.Module', { skip }, async () => {
    await bundleWithVite('vite-init', pages.initModule);
    assertKnownAnswer(await decodeInBrowser('vite-init'));
});
