// SPDX-License-Identifier: Apache-2.0
// The viewer's worker: decodes a KVB file row by row into a downscaled overview
// (and, within a memory budget, the packed page for full-resolution tiles),
// renders tiles, writes PNG files and converts PNG to KVB, off the page's thread.
//
// Messages in:  {type: 'open', id, name, blob}, {type: 'tile', id, key, x, y, width, height},
//               {type: 'png'}, {type: 'convert', name, blob, threshold},
//               {type: 'thumb', doc, index, name, blob, size}, {type: 'forget-thumbs'},
//               {type: 'reduce', id, factor}, {type: 'print-page', index, name, blob}
// Messages out: {type: 'info', id, header}, {type: 'progress', id, rows, height},
//               {type: 'partial', id, rgba, width, height, factor}, {type: 'opened', id, overview, factor, tiles}, {type: 'error', id, message, code, row, overview, factor},
//               {type: 'tile', id, key, bitmap}, {type: 'png', blob}, {type: 'converted', name, bytes}, {type: 'convert-error', message},
//               {type: 'thumb', doc, index, header, bitmap} or {type: 'thumb', doc, index, error},
//               {type: 'reduced', id, factor, bitmap}, {type: 'print-page', index, name, header, blob} or {..., error}
// The id of an open names the file that the answers about it and its tiles belong to;
// doc and index name the document and the page of a thumbnail.
import { info, rows, encode, check, KvbError, resultCodes } from '../dist/kvb.js';
import { writePng, readPng, lightAndDark } from './png.js';

// The overview holds at most this many pixels; each of its pixels stands for factor x factor page pixels.
const overviewPixels = 4 * 1024 * 1024;
// The packed page is kept for tiles up to this size; a larger page shows its overview only.
const packedBudget = 512 * 1024 * 1024;

let page = null;   // {header, bytes, packed, stride}


function overviewFactor(width, height) {
    let factor = 1;
    while (Math.ceil(width / factor) * Math.ceil(height / factor) > overviewPixels) factor++;
    return factor;
}

// Black pixels per overview cell, counted one band of `factor` page rows at a time.
class Overview {
    constructor(header, factor) {
        this.factor = factor;
        this.width = Math.max(1, Math.ceil(header.width / factor));
        this.height = Math.max(1, Math.ceil(header.height / factor));
        this.pageWidth = header.width;
        this.pageHeight = header.height;
        this.rgba = new Uint8ClampedArray(this.width * this.height * 4);
        this.counts = new Uint32Array(this.width);
        const [light, dark] = lightAndDark(header.colours);
        this.light = light;
        this.dark = dark;
        this.rowsDone = 0;
    }

    addRow(index, data) {
        const { factor, counts } = this;
        for (let i = 0; i < data.length; i++) {
            const byte = data[i];
            if (byte === 0) continue;
            for (let bit = 0; bit < 8; bit++) if (byte & (0x80 >> bit)) counts[Math.floor((i * 8 + bit) / factor)]++;
        }
        this.rowsDone = index + 1;
        if ((index + 1) % factor === 0 || index + 1 === this.pageHeight) this.flushBand(Math.floor(index / factor));
    }

    flushBand(band) {
        const { factor, counts, light, dark, rgba } = this;
        const bandRows = Math.min(factor, this.pageHeight - band * factor);
        for (let x = 0; x < this.width; x++) {
            const cellWidth = Math.min(factor, this.pageWidth - x * factor);
            const ink = counts[x] / (cellWidth * bandRows || 1);
            const at = (band * this.width + x) * 4;
            rgba[at] = light.r + (dark.r - light.r) * ink;
            rgba[at + 1] = light.g + (dark.g - light.g) * ink;
            rgba[at + 2] = light.b + (dark.b - light.b) * ink;
            rgba[at + 3] = 255;
        }
        counts.fill(0);
    }

    // Rows below the last one decoded stay transparent.
    async bitmap() {
        return createImageBitmap(new ImageData(this.rgba, this.width, this.height));
    }
}

async function open(id, name, bytes) {
    page = null;
    let overview = null;
    try {
        const header = info(bytes);
        postMessage({ type: 'info', id, header });
        const factor = overviewFactor(header.width, header.height);
        overview = new Overview(header, factor);
        const stride = (header.width + 7) >>> 3;
        const packed = stride * header.height <= packedBudget ? new Uint8Array(stride * header.height) : null;
        const step = Math.max(1, Math.floor(header.height / 100));
        let shown = performance.now();
        for (const row of rows(bytes)) {
            overview.addRow(row.index, row.data);
            if (packed) packed.set(row.data, row.index * stride);
            if (row.index % step === 0) {
                postMessage({ type: 'progress', id, rows: row.index, height: header.height });
                // The rows so far, twice a second, so that a large page appears as it is decoded.
                if (performance.now() - shown > 500) {
                    const rgba = overview.rgba.slice();
                    postMessage({ type: 'partial', id, rgba, width: overview.width, height: overview.height, factor }, [rgba.buffer]);
                    shown = performance.now();
                }
            }
        }
        page = { id, header, bytes, packed, stride };
        const bitmap = await overview.bitmap();
        postMessage({ type: 'opened', id, overview: bitmap, factor, tiles: packed !== null }, [bitmap]);
    } catch (error) {
        let partial = null;
        if (overview && overview.rowsDone > 0) {
            if (overview.rowsDone % overview.factor !== 0) overview.flushBand(Math.floor(overview.rowsDone / overview.factor));
            partial = await overview.bitmap();
        }
        postMessage({
            type: 'error', id, message: `${name}: ${failureText(error, bytes)}`, code: error instanceof KvbError ? error.code : null,
            row: error instanceof KvbError ? error.row : null, overview: partial, factor: overview?.factor ?? 1,
        }, partial ? [partial] : []);
    }
}

// A failed open in the tool's words: a file that ends early is told from a damaged one.
function failureText(error, bytes) {
    if (!(error instanceof KvbError) || (error.code !== resultCodes.failedRead && error.code !== resultCodes.hostStopped)) return error.message;
    try {
        const found = check(bytes);
        if (found.verdict === 'cut' || found.verdict === 'damaged') return `${found.verdict}: ${found.detail}`;
    } catch {
        // the load's own words below
    }
    return error.message;
}

// Full-resolution RGBA of page pixels [x, x + width) x [y, y + height).
async function tile(id, key, x, y, width, height) {
    if (!page?.packed || page.id !== id) return;
    const { header, packed, stride } = page;
    const [light, dark] = lightAndDark(header.colours);
    const rgba = new Uint32Array(width * height);
    const word = ({ r, g, b }) => ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0;   // little-endian RGBA
    const on = word(dark);
    const off = word(light);
    for (let row = 0; row < height; row++) {
        const base = (y + row) * stride;
        let out = row * width;
        for (let column = x; column < x + width; column++) {
            rgba[out++] = (packed[base + (column >>> 3)] >> (7 - (column & 7))) & 1 ? on : off;
        }
    }
    const bitmap = await createImageBitmap(new ImageData(new Uint8ClampedArray(rgba.buffer), width, height));
    postMessage({ type: 'tile', id, key, bitmap }, [bitmap]);
}

// ---- PNG ------------------------------------------------------------------------

// A page of any size is saved from its packed rows, or decoded again row by row
// when it was too large to keep (a canvas of the whole page may not exist).
async function png() {
    const { header, packed, stride, bytes } = page;
    const iterator = packed ? null : rows(bytes);
    try {
        const blob = await writePng(header, (y) => (packed ? packed.subarray(y * stride, (y + 1) * stride) : iterator.next().value.data));
        postMessage({ type: 'png', blob });
    } finally {
        iterator?.return();
    }
}

// The most packed bytes a conversion holds: twice the largest page the viewer keeps whole.
const convertBudget = 2 * packedBudget;

async function convert(name, blob, threshold) {
    try {
        const image = await readPng(blob, threshold, { maxBytes: convertBudget },
            (done, total) => postMessage({ type: 'progress', rows: done, height: total }));
        const bytes = encode(image.data, image.width, image.height, { xres: image.xres, yres: image.yres });
        postMessage({ type: 'converted', name: name.replace(/\.png$/i, '') + '.kvb', bytes }, [bytes.buffer]);
    } catch (error) {
        postMessage({ type: 'convert-error', message: `${name}: cannot convert: ${error.message}` });
    }
}

// ---- Thumbnails -----------------------------------------------------------------

// A page of a document at most `size` pixels on its longer side, for the page list.
async function thumbnail(doc, index, name, blob, size) {
    try {
        const bytes = new Uint8Array(await blob.arrayBuffer());
        const header = info(bytes);
        const factor = Math.max(1, Math.ceil(Math.max(header.width, header.height) / size));
        const overview = new Overview(header, factor);
        try {
            for (const row of rows(bytes)) overview.addRow(row.index, row.data);
        } catch (error) {
            if (overview.rowsDone % factor !== 0) overview.flushBand(Math.floor(overview.rowsDone / factor));
        }
        const bitmap = await overview.bitmap();
        postMessage({ type: 'thumb', doc, index, header, bitmap }, [bitmap]);
    } catch (error) {
        postMessage({ type: 'thumb', doc, index, error: `${name}: ${error.message}` });
    }
}

// ---- Reductions and printing ----------------------------------------------------

// The page reduced by a whole factor (each pixel the share of black in its cell), from the packed page.
async function reduce(id, factor) {
    if (!page?.packed || page.id !== id) return;
    const { header, packed, stride } = page;
    const overview = new Overview(header, factor);
    for (let y = 0; y < header.height; y++) overview.addRow(y, packed.subarray(y * stride, (y + 1) * stride));
    const bitmap = await overview.bitmap();
    postMessage({ type: 'reduced', id, factor, bitmap }, [bitmap]);
}

// A page of the document as PNG, for printing.
async function printPage(index, name, blob) {
    try {
        const bytes = new Uint8Array(await blob.arrayBuffer());
        const header = info(bytes);
        const iterator = rows(bytes);
        try {
            const png = await writePng(header, () => {
                const next = iterator.next();
                if (next.done) throw new Error('the file has fewer rows than its header says');
                return next.value.data;
            });
            postMessage({ type: 'print-page', index, name, header, blob: png });
        } finally {
            iterator.return();
        }
    } catch (error) {
        postMessage({ type: 'print-page', index, name, error: `${name}: ${failureText(error, new Uint8Array(await blob.arrayBuffer()))}` });
    }
}

// ---- Messages -------------------------------------------------------------------

// Work runs one task at a time (one rows() iteration at a time); opening, saving and
// converting go before thumbnails. Tiles answer at once from the packed page.
const urgent = [];
const background = [];
let running = false;
function schedule(list, task) {
    list.push(task);
    if (running) return;
    running = true;
    (async () => {
        while (urgent.length || background.length) {
            const next = (urgent.length ? urgent : background).shift();
            try {
                await next();
            } catch (error) {
                console.error(error);
            }
        }
        running = false;
    })();
}

onmessage = ({ data }) => {
    switch (data.type) {
    case 'open': schedule(urgent, async () => open(data.id, data.name, new Uint8Array(await data.blob.arrayBuffer()))); break;
    case 'tile': tile(data.id, data.key, data.x, data.y, data.width, data.height); break;
    case 'png': schedule(urgent, png); break;
    case 'convert': schedule(urgent, () => convert(data.name, data.blob, data.threshold)); break;
    case 'thumb': schedule(background, () => thumbnail(data.doc, data.index, data.name, data.blob, data.size)); break;
    case 'forget-thumbs': background.length = 0; break;
    case 'reduce': schedule(urgent, () => reduce(data.id, data.factor)); break;
    case 'print-page': schedule(urgent, () => printPage(data.index, data.name, data.blob)); break;
    }
};
