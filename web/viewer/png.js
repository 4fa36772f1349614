// SPDX-License-Identifier: Apache-2.0
// PNG for the viewer's worker, a row at a time, so that pages of any size go
// both ways without an RGBA copy of the whole page (600 million pixels would
// take 2.4 GB): writePng() makes a 1-bit palette PNG from packed rows, and
// readPng() thresholds a PNG into packed rows (1 = black) as the kvb tool
// reads one: 1-bit grey and 1-bit palette images as they are (the darker
// palette entry black), any other through isDark() after the expansions the
// tool asks of its PNG library (palette and low depths to 8 bits, transparency
// to alpha, 16 bits scaled to 8). The platform's deflate streams do the
// compression.
import { isDark, oneIsDark } from '../dist/kvb.js';

const signature = [137, 80, 78, 71, 13, 10, 26, 10];
const metresPerInch = 0.0254;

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

/** The lighter and the darker of two colours, in that order. */
export function lightAndDark(colours) {
    return oneIsDark(colours) ? colours : [colours[1], colours[0]];
}

/**
 * A PNG Blob of a page: header {width, height, xres, yres, colours}, and
 * nextRow() giving its packed rows (1 = black) in order. Index 1 of the palette
 * is the darker colour; the resolution goes into pHYs.
 */
export async function writePng(header, nextRow) {
    const stride = (header.width + 7) >>> 3;
    const ihdr = new Uint8Array(13);
    const view = new DataView(ihdr.buffer);
    view.setUint32(0, header.width);
    view.setUint32(4, header.height);
    ihdr.set([1, 3, 0, 0, 0], 8);   // 1 bit, palette, deflate, no filter, no interlace
    const [light, dark] = lightAndDark(header.colours);
    const parts = [new Uint8Array(signature), chunk('IHDR', ihdr),
        chunk('PLTE', new Uint8Array([light.r, light.g, light.b, dark.r, dark.g, dark.b]))];
    if (header.xres > 0 && header.yres > 0) {
        const phys = new Uint8Array(9);
        const pv = new DataView(phys.buffer);
        pv.setUint32(0, Math.round(header.xres / metresPerInch));
        pv.setUint32(4, Math.round(header.yres / metresPerInch));
        phys[8] = 1;   // metres
        parts.push(chunk('pHYs', phys));
    }
    // Filtered rows (filter byte 0) through the platform's zlib stream, a band at a time.
    const deflate = new CompressionStream('deflate');
    const writer = deflate.writable.getWriter();
    const compressed = new Response(deflate.readable).arrayBuffer();
    const band = Math.max(1, Math.floor((4 << 20) / (stride + 1)));
    for (let y = 0; y < header.height; y += band) {
        const count = Math.min(band, header.height - y);
        const out = new Uint8Array(count * (stride + 1));
        for (let r = 0; r < count; r++) out.set(nextRow(y + r), r * (stride + 1) + 1);
        await writer.write(out);
    }
    await writer.close();
    parts.push(chunk('IDAT', new Uint8Array(await compressed)), chunk('IEND', new Uint8Array(0)));
    return new Blob(parts, { type: 'image/png' });
}

/** A PNG that cannot be read: the words say why. */
export class PngError extends Error {}

// The chunks of a PNG file: the header fields, the palette, transparency, resolution and the IDAT pieces.
function parseChunks(bytes) {
    if (bytes.length < 8 || !signature.every((v, i) => bytes[i] === v)) throw new PngError('not a PNG file (no PNG signature)');
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const found = { idat: [], palette: null, transparency: null, xres: 0, yres: 0 };
    let at = 8;
    for (;;) {
        if (at + 12 > bytes.length) throw new PngError('the file ends early, before its IEND chunk');
        const length = view.getUint32(at);
        const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
        if (at + 12 + length > bytes.length) throw new PngError(`the file ends early, inside its ${type} chunk`);
        const data = bytes.subarray(at + 8, at + 8 + length);
        if (crc32(bytes.subarray(at + 4, at + 8 + length)) !== view.getUint32(at + 8 + length)) {
            throw new PngError(`its ${type} chunk is damaged (CRC error)`);
        }
        const dv = new DataView(data.buffer, data.byteOffset, data.byteLength);
        if (type === 'IHDR') {
            if (length < 13) throw new PngError('its IHDR chunk is too short');
            Object.assign(found, {
                width: dv.getUint32(0), height: dv.getUint32(4), depth: data[8], colourType: data[9],
                compression: data[10], filter: data[11], interlace: data[12],
            });
        } else if (type === 'PLTE') {
            found.palette = data;
        } else if (type === 'tRNS') {
            found.transparency = data;
        } else if (type === 'pHYs' && length >= 9 && data[8] === 1) {
            found.xres = Math.round(dv.getUint32(0) * metresPerInch);
            found.yres = Math.round(dv.getUint32(4) * metresPerInch);
        } else if (type === 'IDAT') {
            found.idat.push(data);
        } else if (type === 'IEND') {
            break;
        }
        at += 12 + length;
    }
    if (found.width === undefined) throw new PngError('it has no IHDR chunk');
    return found;
}

const channelsOf = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const depthsOf = { 0: [1, 2, 4, 8, 16], 2: [8, 16], 3: [1, 2, 4, 8], 4: [8, 16], 6: [8, 16] };

// 16-bit samples to 8 bits, as the PNG library scales them (rounded).
const scale16 = (high, low) => high + (((low - high + 128) * 65535) >> 24);

// A function of (row, x) that tells whether the pixel at column x of an unfiltered row is black.
function pixelRule(png, threshold) {
    const { depth, colourType, palette, transparency } = png;
    if (depth === 1 && colourType === 0) return (row, x) => ((row[x >>> 3] >> (7 - (x & 7))) & 1) === 0;
    const entry = (i) => (palette && 3 * i + 2 < palette.length
        ? { r: palette[3 * i], g: palette[3 * i + 1], b: palette[3 * i + 2] } : { r: 0, g: 0, b: 0 });
    if (depth === 1 && colourType === 3) {
        const oneDark = oneIsDark([entry(0), entry(1)]);
        return (row, x) => (((row[x >>> 3] >> (7 - (x & 7))) & 1) === 1) === oneDark;
    }
    const channels = channelsOf[colourType];
    const sample = depth === 16 ? (row, i) => (row[2 * i] << 8) | row[2 * i + 1]
        : depth === 8 ? (row, i) => row[i]
            : (row, i) => (row[(i * depth) >>> 3] >> (8 - depth - ((i * depth) & 7))) & ((1 << depth) - 1);
    const to8 = depth === 16 ? (v) => scale16(v >> 8, v & 255) : depth === 8 ? (v) => v : (v) => (v * 255) / ((1 << depth) - 1);
    const key = (i) => (transparency && transparency.length >= 2 * (i + 1) ? (transparency[2 * i] << 8) | transparency[2 * i + 1] : -1);
    switch (colourType) {
    case 0: {
        const clear = key(0);
        return (row, x) => { const v = sample(row, x); const g = to8(v); return isDark(g, g, g, v === clear ? 0 : 255, threshold); };
    }
    case 2: {
        const [kr, kg, kb] = [key(0), key(1), key(2)];
        return (row, x) => {
            const r = sample(row, 3 * x); const g = sample(row, 3 * x + 1); const b = sample(row, 3 * x + 2);
            const a = r === kr && g === kg && b === kb ? 0 : 255;
            return isDark(to8(r), to8(g), to8(b), a, threshold);
        };
    }
    case 3: {
        const colours = Array.from({ length: 256 }, (_, i) => entry(i));
        const alpha = (i) => (transparency && i < transparency.length ? transparency[i] : 255);
        return (row, x) => { const i = sample(row, x); const c = colours[i]; return isDark(c.r, c.g, c.b, alpha(i), threshold); };
    }
    case 4:
        return (row, x) => { const g = to8(sample(row, 2 * x)); return isDark(g, g, g, to8(sample(row, 2 * x + 1)), threshold); };
    case 6:
        return (row, x) => isDark(to8(sample(row, 4 * x)), to8(sample(row, 4 * x + 1)), to8(sample(row, 4 * x + 2)),
            to8(sample(row, 4 * x + 3)), threshold);
    }
    throw new PngError(`colour type ${colourType} is not a PNG colour type`);
}

function unfilter(type, row, previous, bpp) {
    const n = row.length;
    switch (type) {
    case 0: return;
    case 1: for (let i = bpp; i < n; i++) row[i] = (row[i] + row[i - bpp]) & 255; return;
    case 2: for (let i = 0; i < n; i++) row[i] = (row[i] + previous[i]) & 255; return;
    case 3:
        for (let i = 0; i < n; i++) row[i] = (row[i] + (((i >= bpp ? row[i - bpp] : 0) + previous[i]) >> 1)) & 255;
        return;
    case 4:
        for (let i = 0; i < n; i++) {
            const a = i >= bpp ? row[i - bpp] : 0;
            const b = previous[i];
            const c = i >= bpp ? previous[i - bpp] : 0;
            const p = a + b - c;
            const pa = Math.abs(p - a);
            const pb = Math.abs(p - b);
            const pc = Math.abs(p - c);
            row[i] = (row[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c)) & 255;
        }
        return;
    }
    throw new PngError(`a row has filter type ${type}, which PNG does not have`);
}

// Adam7: [first column, first row, column step, row step] of each pass.
const adam7 = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];

/**
 * Reads a PNG Blob into packed rows (1 = black): {width, height, xres, yres,
 * data}. `threshold` applies to images other than 1-bit grey and 1-bit
 * palette. `limits` {maxBytes} refuses pages that memory cannot hold; `progress(rowsDone, rows)` is told as rows arrive.
 * Throws PngError.
 */
export async function readPng(blob, threshold, limits, progress = () => {}) {
    const png = parseChunks(new Uint8Array(await blob.arrayBuffer()));
    const { width, height, depth, colourType, interlace } = png;
    if (!(colourType in channelsOf) || !depthsOf[colourType].includes(depth)) {
        throw new PngError(`bit depth ${depth} is not one of colour type ${colourType}`);
    }
    if (png.compression !== 0 || png.filter !== 0 || interlace > 1) throw new PngError('its IHDR names a method PNG does not have');
    if (width === 0 || height === 0) throw new PngError(`it has no pixels (${width} x ${height})`);
    const stride = (width + 7) >>> 3;
    if (stride * height > limits.maxBytes) {
        throw new PngError(`${width} x ${height} pixels take ${stride * height} bytes at one bit a pixel, more than the ${limits.maxBytes} this page converts`);
    }
    const data = new Uint8Array(stride * height);
    const bitsPerPixel = depth * channelsOf[colourType];
    const bpp = Math.max(1, bitsPerPixel >>> 3);
    const dark = pixelRule(png, threshold);
    // A 1-bit image as it is: its rows are packed rows already, inverted where 0 is black.
    const asIs = depth === 1 && (colourType === 0 || colourType === 3) && interlace === 0;
    const invert = asIs && (colourType === 0 ? true : !dark(new Uint8Array([0x80]), 0));
    const passes = interlace ? adam7 : [[0, 0, 1, 1]];
    const plan = passes.map(([x0, y0, dx, dy]) => ({
        x0, y0, dx, dy, columns: Math.ceil(Math.max(0, width - x0) / dx), rows: Math.ceil(Math.max(0, height - y0) / dy),
    })).filter((p) => p.columns > 0 && p.rows > 0);

    const inflate = new DecompressionStream('deflate');
    const writing = (async () => {
        const writer = inflate.writable.getWriter();
        for (const piece of png.idat) await writer.write(piece);
        await writer.close();
    })();
    writing.catch(() => {});
    const reader = inflate.readable.getReader();
    let pending = new Uint8Array(0);
    let done = 0;
    const total = plan.reduce((sum, p) => sum + p.rows, 0);
    const where = () => `row ${done} of ${total}`;
    try {
        for (const pass of plan) {
            const rowBytes = Math.ceil((pass.columns * bitsPerPixel) / 8);
            let previous = new Uint8Array(rowBytes);
            let row = new Uint8Array(rowBytes);
            for (let r = 0; r < pass.rows; r++) {
                while (pending.length < rowBytes + 1) {
                    const { value, done: ended } = await reader.read();
                    if (ended) throw new PngError(`the image data ends early, at ${where()}`);
                    const joined = new Uint8Array(pending.length + value.length);
                    joined.set(pending);
                    joined.set(value, pending.length);
                    pending = joined;
                }
                row.set(pending.subarray(1, rowBytes + 1));
                unfilter(pending[0], row, previous, bpp);
                pending = pending.subarray(rowBytes + 1);
                const y = pass.y0 + r * pass.dy;
                const out = y * stride;
                if (asIs) {
                    for (let i = 0; i < stride; i++) data[out + i] = invert ? ~row[i] & 255 : row[i];
                    if (width & 7) data[out + stride - 1] &= (0xff << (8 - (width & 7))) & 255;
                } else {
                    for (let i = 0; i < pass.columns; i++) {
                        if (dark(row, i)) {
                            const x = pass.x0 + i * pass.dx;
                            data[out + (x >>> 3)] |= 0x80 >> (x & 7);
                        }
                    }
                }
                [previous, row] = [row, previous];
                done++;
                if ((done & 1023) === 0) progress(done, total);
            }
        }
    } catch (error) {
        reader.cancel().catch(() => {});
        if (error instanceof PngError) throw new PngError(`cannot read the PNG image: ${error.message}`);
        throw new PngError(`cannot read the PNG image at ${where()}: its compressed data is damaged (${error.message})`);
    }
    reader.cancel().catch(() => {});
    return { width, height, xres: png.xres, yres: png.yres, data };
}
