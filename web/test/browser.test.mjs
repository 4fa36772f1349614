// SPDX-License-Identifier: Apache-2.0
// The viewer in a real browser: headless Chromium, driven by puppeteer-core,
// opens the page from scripts/web and is used through its controls. Screenshots
// and downloads go to build-web/test-web/ (KVB_WEB_TEST_OUT).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync, crc32 } from 'node:zlib';
import puppeteer from 'puppeteer-core';

import { encode } from '../dist/kvb.js';
import { knownAnswers, kvbFile, knownImage, firstDifference } from './support.mjs';

const root = fileURLToPath(new URL('../../', import.meta.url));
const out = process.env.KVB_WEB_TEST_OUT ?? join(root, 'build-web', 'test-web');
const chromium = process.env.KVB_CHROMIUM ?? '/usr/bin/chromium';
const data = join(root, 'tests', 'data', 'kvb');
const skip = existsSync(chromium) ? false : `no Chromium at ${chromium}`;

let server;
let browser;
let page;
let address;
const downloads = join(out, 'downloads');

before(async () => {
    if (skip) return;
    rmSync(out, { recursive: true, force: true });
    mkdirSync(downloads, { recursive: true });
    server = spawn(join(root, 'scripts', 'web'), ['0'], { stdio: ['ignore', 'pipe', 'pipe'] });
    server.stderr.on('data', () => {});
    address = await new Promise((resolve, reject) => {
        let text = '';
        server.stdout.on('data', (chunk) => {
            text += chunk;
            const found = /http:\/\/127\.0\.0\.1:\d+\/viewer\//.exec(text);
            if (found) resolve(found[0]);
        });
        server.on('exit', (code) => reject(new Error(`scripts/web exited with ${code}`)));
    });
    // As root, Chromium runs only without its sandbox; the page comes from our own loopback server.
    browser = await puppeteer.launch({
        executablePath: chromium, headless: true, userDataDir: join(out, 'profile'),
        args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
            '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
            ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])],
    });
    page = await browser.newPage();
    page.on('pageerror', (error) => console.error('page error:', error.message));
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await page.setViewport({ width: 1200, height: 800 });
    await page.goto(address);
    await page.waitForSelector('body[data-state=ready]');
});

after(async () => {
    await browser?.close();
    server?.kill();
});

async function open(path, selector = '#open') {
    await page.evaluate(() => { document.body.dataset.state = 'opening'; });
    const input = await page.$(selector);
    await input.uploadFile(path);
    await page.waitForSelector('body[data-state=opened], body[data-state=error]', { timeout: 120000 });
    return page.evaluate(() => document.body.dataset.state);
}

const settle = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

// The canvas at a whole scale k (1 unless given): the page pixels in view, as packed
// bits (1 = black), with the page rectangle they cover; a page pixel whose k x k
// canvas pixels are not all black or all white counts as a mismatch.
async function canvasBits(k = 1) {
    return page.evaluate((k) => {
        const canvas = document.getElementById('canvas');
        const { scale, originX, originY, header } = window.kvbViewer;
        const x0 = Math.max(0, Math.ceil(originX));
        const y0 = Math.max(0, Math.ceil(originY));
        const x1 = Math.min(header.width, Math.floor(originX + canvas.width / k));
        const y1 = Math.min(header.height, Math.floor(originY + canvas.height / k));
        const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        const width = x1 - x0;
        const stride = (width + 7) >> 3;
        const bits = new Uint8Array(stride * (y1 - y0));
        let odd = 0;
        for (let y = 0; y < y1 - y0; y++) {
            for (let x = 0; x < width; x++) {
                const left = (x0 + x - originX) * k;
                const top = (y0 + y - originY) * k;
                let black = 0;
                let white = 0;
                for (let dy = 0; dy < k; dy++) {
                    for (let dx = 0; dx < k; dx++) {
                        const i = ((top + dy) * canvas.width + left + dx) * 4;
                        if (pixels[i] === 0 && pixels[i + 1] === 0 && pixels[i + 2] === 0) black++;
                        else if (pixels[i] === 255 && pixels[i + 1] === 255 && pixels[i + 2] === 255) white++;
                    }
                }
                if (black === k * k) bits[y * stride + (x >> 3)] |= 0x80 >> (x & 7);
                else if (white !== k * k) odd++;
            }
        }
        return { scale, x0, y0, x1, y1, odd, bits: Array.from(bits) };
    }, k);
}

// Packed bits of page rectangle [x0, x1) x [y0, y1) of an image.
function region(image, x0, y0, x1, y1) {
    const stride = (image.width + 7) >> 3;
    const width = x1 - x0;
    const outStride = (width + 7) >> 3;
    const bits = new Uint8Array(outStride * (y1 - y0));
    for (let y = y0; y < y1; y++) {
        for (let x = x0; x < x1; x++) {
            if (image.data[y * stride + (x >> 3)] & (0x80 >> (x & 7))) bits[(y - y0) * outStride + ((x - x0) >> 3)] |= 0x80 >> ((x - x0) & 7);
        }
    }
    return bits;
}

async function expectCanvasShows(image, what, k = 1) {
    const shown = await canvasBits(k);
    assert.equal(shown.scale, k);
    assert.ok(shown.x1 > shown.x0 && shown.y1 > shown.y0, `${what}: no page pixel in view`);
    assert.equal(shown.odd, 0, `${what}: canvas pixels other than black and white`);
    assert.equal(firstDifference(Uint8Array.from(shown.bits), region(image, shown.x0, shown.y0, shown.x1, shown.y1)), -1,
        `${what}: the canvas differs from the image in [${shown.x0}, ${shown.x1}) x [${shown.y0}, ${shown.y1})`);
}

function waitForDownload(name, timeout = 60000) {
    return new Promise((resolve, reject) => {
        const started = Date.now();
        const look = () => {
            if (existsSync(join(downloads, name)) && !readdirSync(downloads).some((f) => f.endsWith('.crdownload'))) return resolve(join(downloads, name));
            if (Date.now() - started > timeout) return reject(new Error(`no download ${name}`));
            setTimeout(look, 100);
        };
        look();
    });
}

test('known-answer files show their exact pixels at 100 %, and save as PNG and convert back byte for byte', { skip }, async () => {
    for (const entry of knownAnswers.filter((e) => ['edges', 'ccitt1', 'busy'].includes(e.name))) {
        const image = knownImage(entry);
        assert.equal(await open(join(data, `${entry.name}.kvb`)), 'opened', entry.name);
        const details = await page.$eval('#details', (e) => e.textContent);
        assert.match(details, new RegExp(`${image.width.toLocaleString('en')} × ${image.height.toLocaleString('en')} pixels`));
        assert.match(details, new RegExp(`${entry.xres} × ${entry.yres} dpi`));
        await settle();
        await page.screenshot({ path: join(out, `${entry.name}-fit.png`) });
        await page.click('#actual');
        await settle();
        await expectCanvasShows(image, `${entry.name} at 100 %`);
        await page.screenshot({ path: join(out, `${entry.name}-100.png`) });

        // The PNG the page saves, read back by the browser's own decoder.
        await page.evaluate(() => { window.kvbViewer.lastPng = null; });
        await page.click('#save-png');
        await page.waitForFunction(() => window.kvbViewer.lastPng !== null, { timeout: 60000 });
        const fromPng = await page.evaluate(async () => {
            const bitmap = await createImageBitmap(window.kvbViewer.lastPng);
            const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
            const context = canvas.getContext('2d');
            context.drawImage(bitmap, 0, 0);
            const pixels = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
            const stride = (bitmap.width + 7) >> 3;
            const bits = new Uint8Array(stride * bitmap.height);
            let odd = 0;
            for (let i = 0; i < bitmap.width * bitmap.height; i++) {
                const x = i % bitmap.width;
                const y = (i - x) / bitmap.width;
                if (pixels[4 * i] === 0) bits[y * stride + (x >> 3)] |= 0x80 >> (x & 7);
                else if (pixels[4 * i] !== 255) odd++;
            }
            return { width: bitmap.width, height: bitmap.height, odd, bits: Array.from(bits) };
        });
        assert.deepEqual([fromPng.width, fromPng.height, fromPng.odd], [image.width, image.height, 0], entry.name);
        assert.equal(firstDifference(Uint8Array.from(fromPng.bits), image.data), -1, `${entry.name}: the PNG differs from the image`);
        const png = await waitForDownload(`${entry.name}.png`);

        // The saved PNG, dropped on the converter, gives the known-answer file again.
        if (entry.rowOrder === 1) {
            assert.equal(await open(png, '#convert'), 'opened', `${entry.name}: converting the PNG`);
            const kvb = await waitForDownload(`${entry.name}.kvb`);
            assert.equal(firstDifference(readFileSync(kvb), kvbFile(entry.name)), -1, `${entry.name}: PNG to KVB`);
            rmSync(kvb);
        }
    }
});

test('a dropped KVB file opens, Ctrl+wheel zooms about the pointer, and a dropped PNG is thresholded into KVB', { skip }, async () => {
    const drop = (name, bytes, type) => page.evaluate(async (name, bytes, type) => {
        document.body.dataset.state = 'opening';
        const transfer = new DataTransfer();
        transfer.items.add(new File([new Uint8Array(bytes)], name, { type }));
        document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, name, Array.from(bytes), type);
    const opened = () => page.waitForSelector('body[data-state=opened], body[data-state=error]', { timeout: 60000 });

    await drop('edges.kvb', kvbFile('edges'), '');
    await opened();
    assert.equal(await page.evaluate(() => window.kvbViewer.header.width), 65);
    assert.equal(await page.evaluate(() => window.kvbViewer.scale), 1, 'a page smaller than the window opens at 100 %, not enlarged');
    const box = await (await page.$('#canvas')).boundingBox();
    const at = { x: 300, y: 200 };
    const pagePoint = () => page.evaluate((x, y) => {
        const v = window.kvbViewer;
        return [v.scale, v.originX + x / v.scale, v.originY + y / v.scale];
    }, at.x, at.y);
    const [scale, px, py] = await pagePoint();
    await page.mouse.move(box.x + at.x, box.y + at.y);
    await page.keyboard.down('Control');
    await page.mouse.wheel({ deltaY: -300 });
    await page.keyboard.up('Control');
    await page.waitForFunction((s) => window.kvbViewer.scale > s, {}, scale);
    const [scale2, px2, py2] = await pagePoint();
    assert.ok(scale2 > scale * 1.5, `Ctrl+wheel zoomed from ${scale} to ${scale2}`);
    // Within a screen pixel: the browser rounds the pointer's position.
    assert.ok(Math.abs(px2 - px) <= 1 / scale && Math.abs(py2 - py) <= 1 / scale, `the page point under the pointer moved from ${px}, ${py} to ${px2}, ${py2}`);

    // A grey PNG: level 100 (below the threshold 128) becomes black, level 200 white.
    const png = await page.evaluate(async () => {
        const canvas = new OffscreenCanvas(40, 30);
        const context = canvas.getContext('2d');
        context.fillStyle = 'rgb(200, 200, 200)';
        context.fillRect(0, 0, 40, 30);
        context.fillStyle = 'rgb(100, 100, 100)';
        context.fillRect(8, 4, 17, 9);
        return Array.from(new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer()));
    });
    await drop('grey.png', png, 'image/png');
    await opened();
    const kvb = await waitForDownload('grey.kvb');
    const expected = { width: 40, height: 30, data: new Uint8Array(5 * 30) };
    for (let y = 4; y < 13; y++) for (let x = 8; x < 25; x++) expected.data[y * 5 + (x >> 3)] |= 0x80 >> (x & 7);
    const { decode } = await import('../dist/kvb.js');
    assert.equal(firstDifference(decode(readFileSync(kvb)).data, expected.data), -1, 'the converted KVB file');
    await page.click('#actual');
    await settle();
    await expectCanvasShows(expected, 'the converted PNG at 100 %');
    await page.screenshot({ path: join(out, 'converted-png.png') });

    // A PNG that cannot be read is reported once, and the page shown stays, still to be saved.
    await drop('broken.png', new TextEncoder().encode('not a PNG at all'), 'image/png');
    await page.waitForSelector('body[data-state=convert-error]', { timeout: 60000 });
    assert.equal(await page.$eval('#error', (e) => (e.hidden ? '' : e.textContent)), 'broken.png: cannot convert: not a PNG file (no PNG signature)');
    assert.equal(await page.evaluate(() => window.kvbViewer.header.width), 40);
    assert.equal(await page.$eval('#save-png', (e) => e.disabled), false, 'the page shown can still be saved');
    await settle();
    await expectCanvasShows(expected, 'the page shown after a failed conversion');
    await page.screenshot({ path: join(out, 'convert-error.png') });
});

test('empty, foreign, cut and damaged files each get the tool\'s words, once, and the rows before the damage', { skip }, async () => {
    const file = kvbFile('ccitt1');
    const damaged = new Uint8Array(file);
    for (let i = 3000; i < 3040; i++) damaged[i] ^= 0x5a;
    const png = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82]);
    const cases = [
        { name: 'empty.kvb', bytes: new Uint8Array(0), message: /^empty\.kvb: is empty$/, rows: false },
        { name: 'renamed.kvb', bytes: png, message: /^renamed\.kvb: not a KVB file \(it is a PNG file\)$/, rows: false },
        { name: 'not-kvb.kvb', bytes: new TextEncoder().encode('P4\n8 8\n12345678'), message: /^not-kvb\.kvb: not a KVB file \(it is a PBM file\)$/, rows: false },
        { name: 'short.kvb', bytes: file.subarray(0, 20), message: /^short\.kvb: too short to be a KVB file \(20 bytes; its short header alone takes 28\)$/, rows: false },
        { name: 'cut.kvb', bytes: file.subarray(0, 9000), message: /^cut\.kvb: cut: the file ends inside row 1210 of 2376, after 8972 bytes of stream$/, rows: true },
        { name: 'damaged.kvb', bytes: damaged, message: /^damaged\.kvb: damaged: row \d+ of 2376 refused by the decoder at stream byte \d+ of 16279; /, rows: true },
    ];
    for (const c of cases) {
        const path = join(out, c.name);
        writeFileSync(path, c.bytes);
        assert.equal(await open(path), 'error', c.name);
        await settle();
        const shown = await page.evaluate(() => {
            const error = document.getElementById('error');
            const canvas = document.getElementById('canvas');
            const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
            let black = 0;
            let red = 0;
            for (let i = 0; i < pixels.length; i += 4) {
                if (pixels[i] < 40 && pixels[i + 1] < 40 && pixels[i + 2] < 40) black++;
                if (pixels[i] > 100 && pixels[i + 1] < 60) red++;
            }
            const text = error.textContent;
            return { visible: !error.hidden && error.offsetHeight > 0, text, black, red,
                times: document.body.innerText.split(text).length - 1,
                saveDisabled: document.getElementById('save-png').disabled };
        });
        assert.ok(shown.visible, `${c.name}: no error on the page`);
        assert.match(shown.text, c.message);
        assert.equal(shown.times, 1, `${c.name}: the message shows ${shown.times} times`);
        assert.equal(shown.red, 0, `${c.name}: the canvas repeats the message`);
        assert.ok(shown.saveDisabled, `${c.name}: a damaged file cannot be saved as PNG`);
        if (c.rows) assert.ok(shown.black > 100, `${c.name}: the decoded rows are not shown`);
        await page.screenshot({ path: join(out, `error-${c.name.replace('.kvb', '')}.png`) });
    }
});

// A page of 20000 x 30000 pixels: squares of 64 pixels in a checkerboard, and a frame of 40 pixels.
function largeImage() {
    const width = 20000;
    const height = 30000;
    const stride = width / 8;
    const pattern = (x, y) => x < 40 || y < 40 || x >= width - 40 || y >= height - 40 || ((x >> 6) + (y >> 6)) % 2 === 0;
    const rowsOf = [new Uint8Array(stride), new Uint8Array(stride), new Uint8Array(stride)];
    for (let x = 0; x < width; x++) {
        if (pattern(x, 0)) rowsOf[0][x >> 3] |= 0x80 >> (x & 7);
        if (pattern(x, 64)) rowsOf[1][x >> 3] |= 0x80 >> (x & 7);
        if (pattern(x, 128)) rowsOf[2][x >> 3] |= 0x80 >> (x & 7);
    }
    const image = { width, height, data: new Uint8Array(stride * height) };
    for (let y = 0; y < height; y++) {
        const kind = y < 40 || y >= height - 40 ? 0 : ((y >> 6) % 2 === 0 ? 1 : 2);
        image.data.set(rowsOf[kind], y * stride);
    }
    return { image, width, height };
}

test('a page of 20000 x 30000 pixels opens downscaled, with full-resolution tiles at 100 %', { skip, timeout: 300000 }, async () => {
    const { image, width, height } = largeImage();
    const path = join(out, 'large.kvb');
    writeFileSync(path, encode(image.data, width, height, { xres: 300, yres: 300 }));

    await page.evaluate(() => { document.body.dataset.state = 'opening'; });
    await (await page.$('#open')).uploadFile(path);
    await page.waitForFunction(() => document.getElementById('progress').value > 0.5, { timeout: 60000 });
    await page.screenshot({ path: join(out, 'large-progress.png') });
    await page.waitForSelector('body[data-state=opened], body[data-state=error]', { timeout: 240000 });
    assert.equal(await page.evaluate(() => document.body.dataset.state), 'opened');
    assert.equal(await page.$eval('#error', (e) => e.hidden), true);
    const factor = await page.evaluate(() => window.kvbViewer.factor);
    assert.ok(factor > 1, 'the overview of a large page is downscaled');
    await settle();
    await page.screenshot({ path: join(out, 'large-fit.png') });

    // 100 % at the page's centre, then dragged, then at the top-left corner: tiles at full resolution.
    await page.click('#actual');
    const check = async (what) => {
        await page.waitForFunction(() => window.kvbViewer.pending.size === 0, { timeout: 60000 });
        await settle();
        await page.waitForFunction(() => window.kvbViewer.pending.size === 0, { timeout: 60000 });
        await settle();
        await expectCanvasShows(image, what);
    };
    await check('large page at 100 % at its centre');
    const before = await page.evaluate(() => [window.kvbViewer.originX, window.kvbViewer.originY]);
    await page.mouse.move(700, 500);
    await page.mouse.down();
    await page.mouse.move(600, 470, { steps: 5 });
    await page.mouse.up();
    assert.deepEqual(await page.evaluate(() => [window.kvbViewer.originX, window.kvbViewer.originY]), [before[0] + 100, before[1] + 30]);
    await check('large page at 100 % after a drag');
    await page.evaluate(() => window.kvbViewer.setView(1, -5, -5));
    await check('large page at 100 % at its top-left corner');
    await page.screenshot({ path: join(out, 'large-100-corner.png') });
    const metrics = await page.metrics();
    assert.ok(metrics.JSHeapUsedSize < 256 * 1024 * 1024, `the page holds ${metrics.JSHeapUsedSize} bytes of JavaScript heap`);
});

// ---- Screens, keyboard, touch, documents ------------------------------------------

// A fresh viewer page at a viewport of `width` x `height` CSS pixels and device pixel ratio `ratio`.
async function freshPage(width, height, ratio = 1, touch = false) {
    await page.setViewport({ width, height, deviceScaleFactor: ratio, hasTouch: touch });
    await page.goto(address);
    await page.waitForSelector('body[data-state=ready]');
}

// A page of its own: packed rows from pattern(x, y), encoded with the given resolution.
function makePage(width, height, pattern, xres = 300, yres = 300) {
    const stride = (width + 7) >> 3;
    const data = new Uint8Array(stride * height);
    for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) if (pattern(x, y)) data[y * stride + (x >> 3)] |= 0x80 >> (x & 7);
    return { width, height, xres, yres, data, bytes: encode(data, width, height, { xres, yres }) };
}

const viewerState = () => page.evaluate(() => {
    const v = window.kvbViewer;
    const canvas = document.getElementById('canvas');
    return { scale: v.scale, originX: v.originX, originY: v.originY, mode: v.mode, current: v.current, name: v.name,
        width: canvas.width, height: canvas.height, cssWidth: canvas.clientWidth, cssHeight: canvas.clientHeight,
        header: v.header && { width: v.header.width, height: v.header.height } };
});

// The bounding box of the black canvas pixels.
const blackBox = () => page.evaluate(() => {
    const canvas = document.getElementById('canvas');
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let [x0, y0, x1, y1] = [Infinity, Infinity, -1, -1];
    for (let y = 0; y < canvas.height; y++) {
        for (let x = 0; x < canvas.width; x++) {
            const i = (y * canvas.width + x) * 4;
            if (pixels[i] < 60 && pixels[i + 1] < 60 && pixels[i + 2] < 60) {
                x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
            }
        }
    }
    return { width: x1 - x0 + 1, height: y1 - y0 + 1 };
});

test('at device pixel ratio 2 the canvas has device pixels and 100 % is exact, also after a pan', { skip }, async () => {
    await freshPage(1000, 700, 2);
    const entry = knownAnswers.find((e) => e.name === 'ccitt1');
    const image = knownImage(entry);
    assert.equal(await open(join(data, 'ccitt1.kvb')), 'opened');
    const fitted = await viewerState();
    assert.equal(fitted.width, fitted.cssWidth * 2);
    assert.equal(fitted.height, fitted.cssHeight * 2);
    await page.screenshot({ path: join(out, 'dpr2-fit.png') });
    await page.keyboard.press('1');
    await settle();
    await expectCanvasShows(image, 'ccitt1 at 100 % at device pixel ratio 2');
    await page.screenshot({ path: join(out, 'dpr2-100.png') });
    await page.mouse.move(500, 400);
    await page.mouse.down();
    await page.mouse.move(430, 333, { steps: 4 });
    await page.mouse.up();
    await settle();
    await expectCanvasShows(image, 'ccitt1 at 100 % at device pixel ratio 2 after a drag');
    // The zoom steps above 100 % are whole: every image pixel becomes k x k device pixels.
    for (const k of [2, 3]) {
        await page.keyboard.press('+');
        await page.evaluate(() => { const v = window.kvbViewer; v.setView(v.scale, Math.round(v.originX), Math.round(v.originY)); });
        await settle();
        await expectCanvasShows(image, `ccitt1 at ${k * 100} % at device pixel ratio 2`, k);
    }
    await page.screenshot({ path: join(out, 'dpr2-300.png') });
});

// The file chooser that `action` opens. The browser intercepts choosers only
// once told to, which an evaluate on the same session waits for.
async function chooserOf(action) {
    const chooser = page.waitForFileChooser({ timeout: 10000 });
    await page.evaluate(() => 0);
    await action();
    return chooser;
}

test('below 100 % each device pixel is the share of ink in the image pixels it covers', { skip }, async () => {
    await freshPage(1200, 800);
    const image = knownImage(knownAnswers.find((e) => e.name === 'ccitt1'));
    assert.equal(await open(join(data, 'ccitt1.kvb')), 'opened');
    for (const k of [2, 3]) {
        await page.evaluate((k) => window.kvbViewer.setView(1 / k, 0, 0), k);
        await page.waitForFunction((k) => window.kvbViewer.reduced?.factor === k && window.kvbViewer.reduced.bitmap, { timeout: 30000 }, k);
        await settle();
        const shown = await page.evaluate(() => {
            const canvas = document.getElementById('canvas');
            return { width: canvas.width, height: canvas.height, grey: Array.from(canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data.filter((_, i) => i % 4 === 0)) };
        });
        const stride = (image.width + 7) >> 3;
        const columns = Math.min(shown.width, Math.floor(image.width / k));
        const rows = Math.min(shown.height, Math.floor(image.height / k));
        let worst = 0;
        for (let y = 0; y < rows; y++) {
            for (let x = 0; x < columns; x++) {
                let ink = 0;
                for (let dy = 0; dy < k; dy++) {
                    for (let dx = 0; dx < k; dx++) {
                        const px = x * k + dx;
                        if (image.data[(y * k + dy) * stride + (px >> 3)] & (0x80 >> (px & 7))) ink++;
                    }
                }
                worst = Math.max(worst, Math.abs(shown.grey[y * shown.width + x] - 255 * (1 - ink / (k * k))));
            }
        }
        assert.ok(worst <= 1, `at ${(100 / k).toFixed(1)} % a device pixel is ${worst} grey levels from its share of ink`);
        await page.screenshot({ path: join(out, `reduced-${k}.png`) });
    }
});

test('the keyboard opens files, zooms, fits, pans, and focus is visible', { skip }, async () => {
    await freshPage(1200, 800);
    // Tab reaches the open button first, and its focus shows.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'open-button');
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'none');
    await page.screenshot({ path: join(out, 'keyboard-focus.png') });
    const chooser = await chooserOf(() => page.keyboard.press('Enter'));
    assert.ok(chooser.isMultiple(), 'the open dialogue takes several files');
    await page.evaluate(() => { document.body.dataset.state = 'opening'; });
    await chooser.accept([join(data, 'ccitt1.kvb')]);
    await page.waitForSelector('body[data-state=opened]', { timeout: 60000 });
    const first = await viewerState();
    assert.ok(first.scale < 1, 'a page larger than the window opens fitted');
    await page.evaluate(() => document.getElementById('stage').focus());

    const steps = [['1', 1], ['+', 2], ['+', 3], ['-', 2], ['-', 1], ['-', 2 / 3]];
    for (const [key, scale] of steps) {
        await page.keyboard.press(key);
        assert.equal((await viewerState()).scale, scale, `after ${key}`);
    }
    await page.keyboard.press('0');
    const fitted = await viewerState();
    assert.equal(fitted.mode, 'fit');
    assert.ok(Math.abs(fitted.scale - Math.min(fitted.width / 1728, fitted.height / 2376)) < 1e-9);
    await page.keyboard.press('1');
    const before = await viewerState();
    const step = Math.round(Math.min(before.width, before.height) / 10);
    for (const [key, dx, dy] of [['ArrowRight', step, 0], ['ArrowDown', step, step], ['ArrowLeft', 0, step], ['ArrowUp', 0, 0]]) {
        await page.keyboard.press(key);
        const now = await viewerState();
        assert.deepEqual([now.originX - before.originX, now.originY - before.originY], [dx, dy], key);
    }
    // Ctrl+O asks for files, as does the converter's button reached by Tab.
    const again = await chooserOf(async () => { await page.keyboard.down('Control'); await page.keyboard.press('o'); });
    await page.keyboard.up('Control');
    await again.cancel();
    await page.focus('#convert-button');
    const convert = await chooserOf(() => page.keyboard.press('Enter'));
    assert.ok(convert.isMultiple(), 'the converter takes several PNG files');
    await convert.cancel();
});

test('the wheel scrolls a page larger than the window, Shift+wheel sideways, and stops at its end', { skip }, async () => {
    await freshPage(1200, 800);
    await page.evaluate(() => { document.body.dataset.state = 'opening'; });
    await (await page.$('#open')).uploadFile(join(data, 'ccitt1.kvb'), join(data, 'ccitt5.kvb'));
    await page.waitForSelector('body[data-state=opened]', { timeout: 60000 });
    assert.equal((await viewerState()).name, 'ccitt1.kvb');
    await page.evaluate(() => document.getElementById('stage').focus());
    await page.keyboard.press('1');
    const box = await (await page.$('#canvas')).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const wheel = async (delta, shift = false) => {
        const before = await viewerState();
        if (shift) await page.keyboard.down('Shift');
        await page.mouse.wheel(delta);
        if (shift) await page.keyboard.up('Shift');
        await page.waitForFunction((x, y) => window.kvbViewer.originX !== x || window.kvbViewer.originY !== y, { timeout: 5000 }, before.originX, before.originY);
        const after = await viewerState();
        assert.equal(after.scale, 1, 'the wheel does not zoom');
        return [after.originX - before.originX, after.originY - before.originY, after];
    };
    assert.deepEqual((await wheel({ deltaY: 120 })).slice(0, 2), [0, 120], 'the wheel scrolls down');
    assert.deepEqual((await wheel({ deltaY: -50 })).slice(0, 2), [0, -50], 'and up');
    assert.deepEqual((await wheel({ deltaY: 90 }, true)).slice(0, 2), [90, 0], 'Shift+wheel scrolls sideways');
    assert.deepEqual((await wheel({ deltaX: -40 })).slice(0, 2), [-40, 0], 'as does a sideways wheel');
    // Far past the bottom: the view stops at the page's end, on the same page.
    const [, , end] = await wheel({ deltaY: 100000 });
    assert.equal(end.originY, 2376 - end.height);
    await page.mouse.wheel({ deltaY: 300 });
    await settle();
    const still = await viewerState();
    assert.deepEqual([still.name, still.originY], ['ccitt1.kvb', end.originY], 'the wheel at the end stays on the page');
});

test('at Fit the page fits again when the window changes size', { skip }, async () => {
    await freshPage(1200, 800);
    assert.equal(await open(join(data, 'ccitt1.kvb')), 'opened');
    await page.keyboard.press('0');
    for (const [width, height] of [[800, 500], [1300, 900]]) {
        await page.setViewport({ width, height });
        await page.waitForFunction((w) => document.getElementById('canvas').width === w, {}, width);
        await settle();
        const v = await viewerState();
        assert.equal(v.mode, 'fit');
        const scale = Math.min(v.width / 1728, v.height / 2376);
        assert.ok(Math.abs(v.scale - scale) < 1e-9, `scale ${v.scale} at ${width} x ${height}, fit is ${scale}`);
        const box = await blackBox();
        assert.ok(box.height <= v.height && box.width <= v.width, 'the page is in view');
        await page.screenshot({ path: join(out, `fit-${width}x${height}.png`) });
    }
});

test('a 204 x 98 dpi page shows at its physical aspect, and square pixels on request', { skip }, async () => {
    await freshPage(1200, 800);
    // 4 x 4 inches: 816 x 392 pixels, all black.
    const fax = makePage(816, 392, () => true, 204, 98);
    // Two pages, so that the page list with its thumbnails shows.
    const paths = ['fax1.kvb', 'fax2.kvb'].map((name) => join(out, name));
    for (const path of paths) writeFileSync(path, fax.bytes);
    await page.evaluate(() => { document.body.dataset.state = 'opening'; });
    await (await page.$('#open')).uploadFile(...paths);
    await page.waitForSelector('body[data-state=opened]', { timeout: 60000 });
    await page.waitForFunction(() => window.kvbViewer.pages.every((p) => p.thumb), { timeout: 30000 });
    await settle();
    // Each thumbnail's shown aspect (width over height), that of its canvas, and its
    // share of black rows down the middle (the page is all black).
    const thumbAspects = () => page.$$eval('#page-list canvas', (canvases) => canvases.map((c) => {
        const r = c.getBoundingClientRect();
        const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let rows = 0;
        for (let y = 0; y < c.height; y++) if (pixels[(y * c.width + (c.width >> 1)) * 4] < 100) rows++;
        return [r.width / r.height, c.width / c.height, rows / c.height];
    }));
    const expectThumbs = async (aspect, what) => {
        for (const [shown, pixels, ink] of await thumbAspects()) {
            assert.ok(Math.abs(shown - aspect) < 0.05 && Math.abs(pixels - aspect) < 0.05 && ink > 0.95,
                `${what}: thumbnail shown at ${shown}, drawn at ${pixels} with ${ink} of it black, not ${aspect}`);
        }
    };
    const physical = await blackBox();
    assert.ok(Math.abs(physical.width / physical.height - 1) < 0.01, `shown ${physical.width} x ${physical.height}`);
    await expectThumbs(1, 'physical aspect');
    await page.screenshot({ path: join(out, 'fax-physical.png') });
    await page.click('#aspect');
    await settle();
    const square = await blackBox();
    assert.ok(Math.abs(square.width / square.height - 816 / 392) < 0.01, `square pixels: ${square.width} x ${square.height}`);
    assert.equal(await page.$eval('#aspect', (e) => e.getAttribute('aria-pressed')), 'true');
    await expectThumbs(816 / 392, 'square pixels');
    await page.screenshot({ path: join(out, 'fax-square.png') });
    await page.click('#aspect');
    await settle();
    await expectThumbs(1, 'physical aspect again');
});

test('three files opened together are one document: name order, thumbnails, Page Down, Home, End, the page box, print', { skip }, async () => {
    await freshPage(1200, 800);
    // Each page has a black band at a height of its own.
    const pages = { 'p1.kvb': 0, 'p2.kvb': 1, 'p10.kvb': 2 };
    const paths = Object.entries(pages).reverse().map(([name, band]) => {
        const p = makePage(600, 1600, (x, y) => y >= 100 + band * 500 && y < 400 + band * 500 && x >= 50 && x < 550);
        writeFileSync(join(out, name), p.bytes);
        return join(out, name);
    });
    await page.evaluate(() => { document.body.dataset.state = 'opening'; });
    await (await page.$('#open')).uploadFile(...paths);
    await page.waitForSelector('body[data-state=opened]', { timeout: 60000 });
    const labels = await page.$$eval('#page-list span', (spans) => spans.map((s) => s.textContent));
    assert.deepEqual(labels, ['1. p1.kvb', '2. p2.kvb', '3. p10.kvb']);
    assert.equal((await viewerState()).name, 'p1.kvb');
    assert.equal(await page.$eval('#page-count', (e) => e.textContent), 'of 3');
    await page.waitForFunction(() => window.kvbViewer.pages.every((p) => p.thumb), { timeout: 30000 });
    // Each thumbnail shows its band where the page has it.
    const bands = await page.$$eval('#page-list canvas', (canvases) => canvases.map((c) => {
        const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let sum = 0;
        let count = 0;
        for (let y = 0; y < c.height; y++) {
            for (let x = 0; x < c.width; x++) if (pixels[(y * c.width + x) * 4] < 100) { sum += y / c.height; count++; }
        }
        return count ? sum / count : -1;
    }));
    bands.forEach((centre, i) => assert.ok(Math.abs(centre - (250 + i * 500) / 1600) < 0.03, `thumbnail ${i + 1}: band at ${centre}`));
    await page.screenshot({ path: join(out, 'document-page1.png') });

    const expectPage = async (name) => {
        await page.waitForSelector('body[data-state=opened]', { timeout: 30000 });
        const v = await viewerState();
        assert.equal(v.name, name);
        assert.equal(await page.$eval('#page-number', (e) => e.value), String(v.current + 1));
    };
    await page.evaluate(() => document.getElementById('stage').focus());
    for (const [key, name] of [['PageDown', 'p2.kvb'], ['PageDown', 'p10.kvb'], ['Home', 'p1.kvb'], ['End', 'p10.kvb'], ['PageUp', 'p2.kvb']]) {
        await page.keyboard.press(key);
        await expectPage(name);
    }
    await page.screenshot({ path: join(out, 'document-page2.png') });
    // At 100 % Page Down goes down the page first, then to the next page.
    await page.keyboard.press('Home');
    await expectPage('p1.kvb');
    await page.keyboard.press('1');
    const top = await viewerState();
    await page.keyboard.press('PageDown');
    const lower = await viewerState();
    assert.equal(lower.name, 'p1.kvb');
    assert.ok(lower.originY > top.originY, 'Page Down scrolled within the page');
    await settle();
    assert.equal(await page.$eval('#vbar', (e) => e.hidden), false, 'a page taller than the view shows where the view is');
    await page.screenshot({ path: join(out, 'document-100-scrolled.png') });
    // The page number box.
    await page.click('#page-number', { clickCount: 3 });
    await page.keyboard.type('3');
    await page.keyboard.press('Enter');
    await expectPage('p10.kvb');
    // A thumbnail's button shows its page.
    await page.click('#page-list li:nth-child(2) button');
    await expectPage('p2.kvb');

    // Printing: every page at its physical size (600 x 1600 pixels at 300 dpi: 2 x 5.33 inches).
    await page.evaluate(() => { window.printed = 0; window.print = () => { window.printed++; }; });
    await page.click('#print');
    await page.waitForFunction(() => window.printed === 1, { timeout: 30000 });
    await page.emulateMediaType('print');
    const sizes = await page.$$eval('#print-view img', (images) => images.map((img) => {
        const r = img.getBoundingClientRect();
        return [img.alt, r.width, r.height, img.naturalWidth];
    }));
    assert.deepEqual(sizes.map((s) => s[0]), ['p1.kvb', 'p2.kvb', 'p10.kvb']);
    for (const [, width, height, natural] of sizes) {
        assert.ok(Math.abs(width - 2 * 96) < 0.5 && Math.abs(height - (1600 / 300) * 96) < 0.5, `printed ${width} x ${height} CSS pixels`);
        assert.equal(natural, 600);
    }
    await page.screenshot({ path: join(out, 'document-print.png') });
    await page.emulateMediaType(null);
});

test('two fingers pinch to zoom about their midpoint and pan together', { skip }, async () => {
    await freshPage(420, 800, 2, true);
    assert.equal(await open(join(data, 'ccitt1.kvb')), 'opened');
    await settle();
    const cdp = await page.createCDPSession();
    const box = await (await page.$('#canvas')).boundingBox();
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', {
        type, touchPoints: points.map(([x, y], id) => ({ x: box.x + x, y: box.y + y, id })),
    });
    const pagePoint = async (x, y) => page.evaluate((x, y) => {
        const v = window.kvbViewer;
        return [v.originX + (2 * x) / v.scale, v.originY + (2 * y) / v.scale];
    }, x, y);
    const start = await viewerState();
    const centre = [200, 300];
    const before = await pagePoint(...centre);
    await touch('touchStart', [[170, 300], [230, 300]]);
    for (let d = 40; d <= 90; d += 10) await touch('touchMove', [[200 - d, 300], [200 + d, 300]]);
    await touch('touchEnd', []);
    const pinched = await viewerState();
    assert.ok(Math.abs(pinched.scale / start.scale - 3) < 0.01, `pinch from ${start.scale} to ${pinched.scale}`);
    const after = await pagePoint(...centre);
    assert.ok(Math.abs(after[0] - before[0]) < 1 && Math.abs(after[1] - before[1]) < 1, `the point under the fingers moved from ${before} to ${after}`);
    await settle();
    await page.screenshot({ path: join(out, 'pinch.png') });
    // Both fingers 50 CSS pixels to the right and 30 down: the page follows.
    await touch('touchStart', [[150, 300], [250, 300]]);
    for (let s = 1; s <= 5; s++) await touch('touchMove', [[150 + 10 * s, 300 + 6 * s], [250 + 10 * s, 300 + 6 * s]]);
    await touch('touchEnd', []);
    const panned = await viewerState();
    assert.ok(Math.abs(panned.scale - pinched.scale) < 1e-9, 'a two-finger pan keeps the zoom');
    assert.ok(Math.abs((pinched.originX - panned.originX) * panned.scale - 100) < 0.5, 'the view panned 100 device pixels across');
    assert.ok(Math.abs((pinched.originY - panned.originY) * panned.scale - 60) < 0.5, 'and 60 down');
    await cdp.detach();
});

test('PNG files dropped together convert one by one into one document; one that fails is named', { skip }, async () => {
    await freshPage(1200, 800);
    await page.evaluate(async () => {
        const png = async (x) => {
            const canvas = new OffscreenCanvas(64, 48);
            const context = canvas.getContext('2d');
            context.fillStyle = '#fff';
            context.fillRect(0, 0, 64, 48);
            context.fillStyle = '#000';
            context.fillRect(x, 8, 10, 30);
            return new File([await canvas.convertToBlob({ type: 'image/png' })], `${x === 4 ? 'b' : 'a'}.png`, { type: 'image/png' });
        };
        const transfer = new DataTransfer();
        for (const file of [await png(4), new File(['not a PNG'], 'c.png', { type: 'image/png' }), await png(40)]) transfer.items.add(file);
        document.body.dataset.state = 'converting';
        document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => document.body.dataset.state === 'opened' && window.kvbViewer.pages.length === 2, { timeout: 60000 });
    assert.deepEqual(await page.evaluate(() => window.kvbViewer.pages.map((p) => p.name)), ['a.kvb', 'b.kvb']);
    assert.equal(await page.$eval('#error', (e) => e.textContent), 'c.png: cannot convert: not a PNG file (no PNG signature)');
    for (const name of ['a.kvb', 'b.kvb']) rmSync(await waitForDownload(name));
    await page.screenshot({ path: join(out, 'converted-document.png') });
});

test('a PNG of 20000 x 30000 pixels converts to KVB, byte for byte the package\'s own encoding', { skip, timeout: 600000 }, async () => {
    await freshPage(1200, 800);
    const { image } = largeImage();
    // A 1-bit grey PNG (0 = black) at 300 dpi, the form the viewer saves.
    const stride = image.width / 8;
    const raw = Buffer.alloc((stride + 1) * image.height);
    for (let y = 0; y < image.height; y++) {
        const row = image.data.subarray(y * stride, (y + 1) * stride);
        for (let i = 0; i < stride; i++) raw[y * (stride + 1) + 1 + i] = ~row[i] & 255;
    }
    const chunk = (type, body) => {
        const head = Buffer.alloc(8);
        head.writeUInt32BE(body.length);
        head.write(type, 4, 'latin1');
        const crc = Buffer.alloc(4);
        crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])));
        return Buffer.concat([head, body, crc]);
    };
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(image.width, 0);
    ihdr.writeUInt32BE(image.height, 4);
    ihdr.set([1, 0, 0, 0, 0], 8);
    const phys = Buffer.alloc(9);
    phys.writeUInt32BE(11811, 0);
    phys.writeUInt32BE(11811, 4);
    phys[8] = 1;
    const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('pHYs', phys),
        chunk('IDAT', deflateSync(raw, { level: 6 })), chunk('IEND', Buffer.alloc(0))]);
    const path = join(out, 'huge.png');
    writeFileSync(path, png);
    const started = Date.now();
    await page.evaluate(() => { document.body.dataset.state = 'converting'; });
    await (await page.$('#convert')).uploadFile(path);
    const kvb = await waitForDownload('huge.kvb', 540000);
    const seconds = (Date.now() - started) / 1000;
    console.log(`# converted a ${png.length}-byte PNG of 20000 x 30000 pixels in ${seconds.toFixed(1)} s`);
    const expected = encode(image.data, image.width, image.height, { xres: 300, yres: 300 });
    assert.equal(firstDifference(readFileSync(kvb), expected), -1, 'the converted file differs from encode() of the same pixels');
    await page.waitForSelector('body[data-state=opened]', { timeout: 240000 });
    await page.screenshot({ path: join(out, 'huge-converted.png') });
    rmSync(kvb);
});
