// The viewer's worker: decodes a KVB file row by row into a downscaled overview
// (and, within a memory budget, the packed page for full-resolution tiles),
// renders tiles, writes PNG files and converts PNG to KVB, off the page's thread.
//
// Messages in:  {type: 'open', id, name, bytes}, {type: 'tile', id, key, x, y, width, height},
//               {type: 'png'}, {type: 'convert', name, blob, threshold}
// Messages out: {type: 'info', id, header}, {type: 'progress', id, rows, height},
//               {type: 'partial', id, rgba, width, height, factor}, {type: 'opened', id, overview, factor, tiles}, {type: 'error', id, message, code, row, overview, factor},
//               {type: 'tile', id, key, bitmap}, {type: 'png', blob}, {type: 'converted', name, bytes}, {type: 'convert-error', message}
// The id of an open names the file that the answers about it and its tiles belong to.
import { info, rows, encode, fromImageData, KvbError } from '../dist/kvb.js';

// The overview holds at most this many pixels; each of its pixels stands for factor x factor page pixels.
const overviewPixels = 4 * 1024 * 1024;
// The packed page is kept for tiles up to this size; a larger page shows its overview only.
const packedBudget = 512 * 1024 * 1024;

let page = null;   // {header, bytes, packed, stride}

const luminance = ({ r, g, b }) => 299 * r + 587 * g + 114 * b;
function lightAndDark(colours) {
    return luminance(colours[1]) <= luminance(colours[0]) ? colours : [colours[1], colours[0]];
}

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
            type: 'error', id, message: `${name}: ${error.message}`, code: error instanceof KvbError ? error.code : null,
            row: error instanceof KvbError ? error.row : null, overview: partial, factor: overview?.factor ?? 1,
        }, partial ? [partial] : []);
    }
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
// A 1-bit palette PNG written from the packed rows, so that a page of any size
// can be saved (a canvas of the whole page may not exist): index 1 is the dark colour.

const crcTable = new Uint32Array(256).map((_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});
function crc32(bytes) {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
    const out = new Uint8Array(12 + data.length);
    const view = new DataView(out.buffer);
    view.setUint32(0, data.length);
    for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
    out.set(data, 8);
    view.setUint32(8 + data.length, crc32(out.subarray(4, 8 + data.length)));
    return out;
}

async function png() {
    const { header, packed, stride, bytes } = page;
    const ihdr = new Uint8Array(13);
    const view = new DataView(ihdr.buffer);
    view.setUint32(0, header.width);
    view.setUint32(4, header.height);
    ihdr.set([1, 3, 0, 0, 0], 8);   // 1 bit, palette, deflate, no filter, no interlace
    const [light, dark] = lightAndDark(header.colours);
    const parts = [new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
        chunk('PLTE', new Uint8Array([light.r, light.g, light.b, dark.r, dark.g, dark.b]))];
    if (header.xres > 0 && header.yres > 0) {
        const phys = new Uint8Array(9);
        const pv = new DataView(phys.buffer);
        pv.setUint32(0, Math.round(header.xres / 0.0254));
        pv.setUint32(4, Math.round(header.yres / 0.0254));
        phys[8] = 1;   // metres
        parts.push(chunk('pHYs', phys));
    }
    // Filtered rows (filter byte 0) through the platform's zlib stream, a band at a time.
    const deflate = new CompressionStream('deflate');
    const writer = deflate.writable.getWriter();
    const compressed = new Response(deflate.readable).arrayBuffer();
    const band = Math.max(1, Math.floor((4 << 20) / (stride + 1)));
    const source = packed ?? null;
    const iterator = source ? null : rows(bytes);
    for (let y = 0; y < header.height; y += band) {
        const count = Math.min(band, header.height - y);
        const out = new Uint8Array(count * (stride + 1));
        for (let r = 0; r < count; r++) {
            const data = source ? source.subarray((y + r) * stride, (y + r + 1) * stride) : iterator.next().value.data;
            out.set(data, r * (stride + 1) + 1);
        }
        await writer.write(out);
    }
    iterator?.return();
    await writer.close();
    parts.push(chunk('IDAT', new Uint8Array(await compressed)), chunk('IEND', new Uint8Array(0)));
    postMessage({ type: 'png', blob: new Blob(parts, { type: 'image/png' }) });
}

// The resolution a PNG states (pHYs in metres), in dots per inch, or 0.
async function pngResolution(blob) {
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const view = new DataView(bytes.buffer);
    for (let at = 8; at + 8 <= bytes.length;) {
        const length = view.getUint32(at);
        const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
        if (type === 'pHYs' && length >= 9 && bytes[at + 16] === 1) {
            return [Math.round(view.getUint32(at + 8) * 0.0254), Math.round(view.getUint32(at + 12) * 0.0254)];
        }
        if (type === 'IDAT' || type === 'IEND') break;
        at += 12 + length;
    }
    return [0, 0];
}

async function convert(name, blob, threshold) {
    try {
        const bitmap = await createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext('2d', { willReadFrequently: true });
        context.drawImage(bitmap, 0, 0);
        const pixels = context.getImageData(0, 0, bitmap.width, bitmap.height);
        const [xres, yres] = await pngResolution(blob);
        const bytes = encode(fromImageData(pixels, threshold), bitmap.width, bitmap.height, { xres, yres });
        postMessage({ type: 'converted', name: name.replace(/\.png$/i, '') + '.kvb', bytes }, [bytes.buffer]);
    } catch (error) {
        postMessage({ type: 'convert-error', message: `${name}: cannot convert: ${error.message}` });
    }
}

onmessage = ({ data }) => {
    switch (data.type) {
    case 'open': open(data.id, data.name, new Uint8Array(data.bytes)); break;
    case 'tile': tile(data.id, data.key, data.x, data.y, data.width, data.height); break;
    case 'png': png(); break;
    case 'convert': convert(data.name, data.blob, data.threshold); break;
    }
};
