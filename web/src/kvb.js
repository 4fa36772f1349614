// SPDX-License-Identifier: Apache-2.0
// KVB for JavaScript: the codec's WebAssembly build (kvb.wasm: the filter unit,
// an in-memory kernel and a small host) behind plain functions. Runs in Node
// and in browsers (also in workers); the module loads itself on import, and
// where it cannot, init(source) loads it.
//
// Pixels are packed rows: (width + 7) >> 3 bytes a row, most significant bit
// first, 1 = black (the darker of the file's two colours), padding bits 0.

// Where the package finds its wasm itself: beside this file (bundlers that know
// this form of URL copy the file into their output).
const wasmUrl = () => new URL('./kvb.wasm', import.meta.url);

// The names of the module's result codes, in the order the module lists them.
const resultNames = ['ok', 'notKvb', 'noMemory', 'shortWrite', 'failedRead', 'noFileName', 'openReadFailed',
    'openWriteFailed', 'bitsPerPixel', 'hostStopped'];

/**
 * The module's result codes, by name. The numbers come from the module
 * (kvb_format.h) when it loads; until then reading one throws why it has not.
 */
export const resultCodes = Object.freeze(Object.defineProperties({}, Object.fromEntries(resultNames.map((name) =>
    [name, { enumerable: true, get: () => format.resultCodes[name] }]))));

/** An error of the codec: `code` is the module's result code, `row` the row reached (or null). */
export class KvbError extends Error {
    constructor(message, code, row = null) {
        super(message);
        this.name = 'KvbError';
        this.code = code;
        this.row = row;
    }
}

// ---- The WebAssembly instance ----------------------------------------------------

// The module's bytes from a URL: from the disk where the host has one (Node
// through process.getBuiltinModule, so that no Node built-in is imported and
// no bundler meets one), else with fetch.
async function fetchWasm(url) {
    const fs = url.protocol === 'file:' ? globalThis.process?.getBuiltinModule?.('node:fs/promises') : undefined;
    if (fs) return fs.readFile(url);
    const response = await fetch(url);
    if (!response.ok) throw new Error(`cannot load ${url}: HTTP ${response.status}`);
    return response.arrayBuffer();
}

async function instantiate(source) {
    if (source instanceof WebAssembly.Module) return WebAssembly.instantiate(source, imports);
    // A string is relative to the page (or worker) where there is one, as fetch takes it.
    if (typeof source === 'string') source = new URL(source, globalThis.location?.href ?? import.meta.url);
    if (source instanceof URL) source = await fetchWasm(source);
    else if (typeof source?.arrayBuffer === 'function') source = await source.arrayBuffer();  // a fetch Response
    if (!(source instanceof ArrayBuffer || ArrayBuffer.isView(source))) {
        throw new TypeError('init: the source is a URL, the bytes of kvb.wasm or a WebAssembly.Module');
    }
    return (await WebAssembly.instantiate(source, imports)).instance;
}

let heap;          // Uint8Array over the instance's memory, renewed when it grows
let rowHandler = null;
const imports = {
    env: {
        kvbWebRow: (first, rowsPointer, count) => rowHandler(first, Number(rowsPointer), count),
        emscripten_notify_memory_growth: () => { heap = null; },
    },
};

// Until init() succeeds every call fails with why the module is not there.
let wasmFailure = null;
const notLoadedError = () => new Error(`kvb.wasm is not loaded${wasmFailure ? ` (${wasmFailure.message})` : ''}: ` +
    'call init(source) with its URL, its bytes or a WebAssembly.Module');
const notLoaded = new Proxy({}, {
    get() {
        throw notLoadedError();
    },
});
let wasm = notLoaded;
let format = notLoaded;   // the format's numbers, from the module (adoptFormat)
let ready = null;
const requireModule = () => {
    if (wasm === notLoaded) throw notLoadedError();
};

/**
 * Loads kvb.wasm: from source (a URL or string, a fetch Response, the bytes, or
 * a compiled WebAssembly.Module), or, without one, from beside this file. The
 * package does this itself on import; call it where the package cannot find
 * its wasm (a bundle without the file beside it, workers, edge runtimes). Once
 * the module is loaded, further calls return the same promise.
 */
export function init(source) {
    if (ready) return ready;
    const attempt = (async () => {
        const instance = await instantiate(await (source ?? wasmUrl()));
        instance.exports._initialize();
        wasm = instance.exports;
        try {
            format = adoptFormat();
            inputName = cString('input.kvb');
            outputName = cString('output.kvb');
            record = malloc(format.imageFields * 4);
            unwindData = malloc(8 + unwindStackSize);
        } catch (error) {
            wasm = notLoaded;   // a module that cannot serve is none
            format = notLoaded;
            throw error;
        }
        wasmFailure = null;
    })();
    ready = attempt;
    attempt.catch((error) => {
        if (ready === attempt) ready = null;
        wasmFailure = error;
    });
    return attempt;
}

function bytesOf() {
    if (heap === null || heap === undefined || heap.buffer !== wasm.memory.buffer) heap = new Uint8Array(wasm.memory.buffer);
    return heap;
}
const u32 = (pointer, fields = format.imageFields) => new Uint32Array(wasm.memory.buffer, pointer, fields);

// The format's numbers and the result codes, as the module has them (kvb_format.h).
// maxWidth is the widest image the module loads; a save refuses wider ones too.
function adoptFormat() {
    const at = Number(wasm.kvbWebFormat());
    const view = new DataView(wasm.memory.buffer, at);
    const word = (i) => view.getUint32(4 * i, true);
    const magic = (i) => String.fromCharCode(...new Uint8Array(wasm.memory.buffer, at + 4 * i, 4));
    return {
        imageFields: word(0), checkFields: word(1), shortHeaderSize: word(2), longHeaderSize: word(3),
        maxWidth: word(4), maxShortSize: word(5), shortMagic: magic(6), longMagic: magic(7),
        resultCodes: Object.freeze(Object.fromEntries(resultNames.map((name, i) => [name, view.getInt32(4 * (8 + i), true)]))),
    };
}

function textAt(pointer) {
    const bytes = new Uint8Array(wasm.memory.buffer, Number(pointer));
    return new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0)));
}
const resultText = (result) => (Number(wasm.kvbWebResultText(result)) ? textAt(wasm.kvbWebResultText(result)) : `result ${result}`);
// Why the host stopped a load, from the record's rejection field.
const rejectionText = (rejection) => (Number(wasm.kvbWebRejectionText(rejection)) ? textAt(wasm.kvbWebRejectionText(rejection)) : 'stopped');

function malloc(size) {
    const pointer = Number(wasm.malloc(BigInt(size)));
    if (pointer === 0) throw new KvbError(`out of memory for ${size} bytes`, resultCodes.noMemory);
    return pointer;
}
const free = (pointer) => wasm.free(BigInt(pointer));

function cString(text) {
    const bytes = new TextEncoder().encode(text + '\0');
    const pointer = malloc(bytes.length);
    bytesOf().set(bytes, pointer);
    return pointer;
}

// KvbWebImage: width, height, xres, yres, rowOrder, bitsPerPixel, headerSize, colour 0, colour 1, rowsDone, rejection.
let inputName, outputName, record;  // set by init()

// A paused rows() iteration keeps its own file open, so it reads one of its own name.
// Bytes that are no KVB file are refused here, in the tool's words (notKvbReason).
function putInput(bytes, name = inputName) {
    requireModule();
    const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    const reason = notKvbReason(data);
    if (reason !== null) throw new KvbError(reason, resultCodes.notKvb);
    const pointer = Number(wasm.qxMemFileCreate(BigInt(name), BigInt(data.length)));
    if (pointer === 0) throw new KvbError(`out of memory for a file of ${data.length} bytes`, resultCodes.noMemory);
    bytesOf().set(data, pointer);
}
const dropInput = (name = inputName) => wasm.qxMemFileRemove(BigInt(name));

// ---- Colours ------------------------------------------------------------------

const rgb = (value) => ({ r: (value >>> 16) & 255, g: (value >>> 8) & 255, b: value & 255 });
const packRgb = ({ r, g, b }) => ((r & 255) << 16) | ((g & 255) << 8) | (b & 255);
const luminance = ({ r, g, b }) => 299 * r + 587 * g + 114 * b;
/**
 * Whether colour 1 of two is the darker one (or as bright as colour 0), so that
 * file bits read "1 = black" as they are: the brightness rule of the tool.
 */
export const oneIsDark = (colours) => luminance(colours[1]) <= luminance(colours[0]);

function invertRows(data, width) {
    const stride = (width + 7) >> 3;
    const pad = width & 7 ? (0xff << (8 - (width & 7))) & 0xff : 0xff;
    for (let i = 0; i < data.length; i++) data[i] ^= 0xff;
    if (pad !== 0xff) for (let i = stride - 1; i < data.length; i += stride) data[i] &= pad;
}

// ---- Info ---------------------------------------------------------------------

function describeInput(name = inputName, rec = record) {
    const result = wasm.kvbWebInfo(BigInt(name), BigInt(rec));
    if (result !== resultCodes.ok) throw new KvbError(resultText(result), result);
    return readRecord(rec);
}

// The description of a file that a load can take.
function describeLoadable(name = inputName, rec = record) {
    const description = describeInput(name, rec);
    if (description.bitsPerPixel !== 1) {
        throw new KvbError(`the header says ${description.bitsPerPixel} bits per pixel; KVB images have 1`, resultCodes.bitsPerPixel);
    }
    if (description.width > format.maxWidth) {
        throw new KvbError(`width ${description.width} is beyond ${format.maxWidth}, the widest image the module decodes`, resultCodes.failedRead, 0);
    }
    return description;
}

function readRecord(rec = record) {
    const f = u32(rec);
    return {
        width: f[0], height: f[1], xres: f[2], yres: f[3], rowOrder: f[4], bitsPerPixel: f[5],
        headerSize: f[6], colours: [rgb(f[7]), rgb(f[8])],
    };
}

// Files that the tool reads besides KVB, by their first bytes.
const otherFormats = [
    ['PNG', (b) => [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((v, i) => b[i] === v)],
    ['PBM', (b) => b.length >= 2 && b[0] === 0x50 && b[1] >= 0x31 && b[1] <= 0x36],
    ['TIFF', (b) => ['II*\0', 'MM\0*', 'II+\0', 'MM\0+'].some((m) => [...m].every((c, i) => b[i] === c.charCodeAt(0)))],
];

// Why bytes are no KVB file, in the tool's words, before the module sees them; null when
// they start as one and hold its whole header.
function notKvbReason(bytes) {
    if (bytes.length === 0) return 'is empty';
    const magic = String.fromCharCode(...bytes.subarray(0, 4));
    const isLong = magic === format.longMagic;
    if (!isLong && magic !== format.shortMagic) {
        const other = otherFormats.find(([, test]) => test(bytes));
        return `not a KVB file (${other ? `it is a ${other[0]} file` : `no ${format.shortMagic} or ${format.longMagic} header`})`;
    }
    const headerSize = isLong ? format.longHeaderSize : format.shortHeaderSize;
    if (bytes.length < headerSize) {
        return `too short to be a KVB file (${bytes.length} bytes; its ${isLong ? 'long' : 'short'} header alone takes ${headerSize})`;
    }
    return null;
}

/**
 * What the header of a KVB file says. Throws KvbError (code 0) when it is no KVB
 * file: empty, another format (named), or shorter than its header.
 */
export function info(bytes) {
    putInput(bytes);
    try {
        return describeInput();
    } finally {
        dropInput();
    }
}

function loadFailure(result, height, rec = record) {
    const f = u32(rec);
    const row = f[9];
    let message;
    if (result === resultCodes.hostStopped) message = `row ${row} of ${height}: ${rejectionText(f[10])}`;
    else if (result === resultCodes.failedRead) message = `failed read (-7) at row ${row} of ${height}: the stream ends early or is damaged`;
    else message = `${resultText(result)} at row ${row} of ${height}`;
    return new KvbError(message, result, row);
}

function imageOf(description) {
    const { width, height, xres, yres, colours, rowOrder } = description;
    return { width, height, xres, yres, colours, rowOrder };
}

// ---- Decode -------------------------------------------------------------------

// Bytes of rows that decode() takes from the module in one call.
const decodeBand = 256 * 1024;

/**
 * Decodes a whole KVB file: {width, height, xres, yres, colours, rowOrder, data},
 * data holding height packed rows, 1 = black.
 */
export function decode(bytes) {
    putInput(bytes);
    const outer = rowHandler;   // a paused rows() iteration's
    try {
        const description = describeLoadable();
        const stride = (description.width + 7) >>> 3;
        let data;
        try {
            data = new Uint8Array(stride * description.height);
        } catch {
            throw new KvbError(`no memory for an image of ${description.width} x ${description.height} pixels; read it with rows()`, resultCodes.noMemory);
        }
        // Rows come out a band at a time into memory of JavaScript's own, so that
        // a large page leaves the module's memory as small as it was.
        rowHandler = (first, pointer, count) => {
            data.set(bytesOf().subarray(pointer, pointer + count * stride), first * stride);
            return resultCodes.ok;
        };
        const bandRows = Math.max(1, Math.min(description.height, Math.floor(decodeBand / Math.max(1, stride))));
        const result = wasm.kvbWebLoad(BigInt(inputName), BigInt(record), bandRows);
        if (result !== resultCodes.ok) throw loadFailure(result, description.height);
        const image = imageOf(readRecord());
        if (!oneIsDark(image.colours)) invertRows(data, image.width);
        image.data = data;
        return image;
    } finally {
        rowHandler = outer;
        dropInput();
    }
}

// ---- Check --------------------------------------------------------------------

const verdicts = ['sound', 'cut', 'damaged', 'trailing bytes'];

/**
 * Tells a cut file from a damaged one, as the tool's check does: decodes the
 * stream reading one byte at a time. Returns {verdict ('sound', 'cut', 'damaged'
 * or 'trailing bytes'), detail (the tool's words, '' when sound), rowsDecoded,
 * height, streamBytesRead, streamBytesInFile}. Throws KvbError for a file that
 * is no KVB file.
 */
export function check(bytes) {
    putInput(bytes);
    let slot = 0;
    try {
        describeLoadable();
        slot = malloc(format.checkFields * 4);
        const result = wasm.kvbWebCheck(BigInt(inputName), BigInt(slot));
        if (result === resultCodes.noMemory || result === resultCodes.openReadFailed) throw new KvbError(resultText(result), result);
        const f = u32(slot, format.checkFields);
        const wide = (i) => f[i] + f[i + 1] * 2 ** 32;
        const found = {
            verdict: verdicts[f[0]], rowsDecoded: f[1], height: f[2], streamBytesRead: wide(3), streamBytesInFile: wide(5),
        };
        const row = `row ${found.rowsDecoded} of ${found.height}`;
        const at = `stream byte ${found.streamBytesRead} of ${found.streamBytesInFile}`;
        found.detail = {
            sound: '',
            cut: f[7] < f[8] ? `the header is cut: the file has ${bytes.length} of its ${f[8]} bytes`
                : `the file ends inside ${row}, after ${found.streamBytesInFile} bytes of stream`,
            damaged: `${f[9] ? `${row}: ${rejectionText(f[9])} (at ${at})` : `${row} refused by the decoder at ${at}`}; `
                + 'the rows before it decoded, but the damage may have begun in one of them',
            'trailing bytes': (() => {
                const extra = found.streamBytesInFile - found.streamBytesRead;
                return `${extra} trailing byte${extra === 1 ? '' : 's'} after the end of the stream at byte ${bytes.length - extra}`;
            })(),
        }[found.verdict];
        return found;
    } finally {
        if (slot) free(slot);
        dropInput();
    }
}

// ---- Rows ---------------------------------------------------------------------

// A streamed load pauses inside the module at every row (Asyncify): the module's
// stack is saved here, the row goes to the caller, and the load resumes where it was.
const unwindStackSize = 64 * 1024;
let unwindData;  // set by init()
let streaming = false;
let iterations = 0;

/**
 * The rows of a KVB file one at a time, for pages too large to hold whole:
 * yields {index, data, image} where data is the packed row (1 = black), valid
 * until the next row, and image the description. Stop early with `break`.
 */
export function* rows(bytes) {
    if (streaming) throw new KvbError('another rows() iteration is still running; finish it or call its return()', resultCodes.hostStopped);
    // A file and a record of its own: other calls may run while the load is paused.
    const name = cString(`rows-${++iterations}.kvb`);
    let rec = 0;
    try {
        rec = malloc(format.imageFields * 4);
        putInput(bytes, name);
    } catch (error) {
        if (rec) free(rec);
        free(name);
        throw error;
    }
    streaming = true;
    let resuming = false;   // the next kvbWebLoad call rewinds into the paused load
    let paused = false;     // a load is paused at a row
    let answer = resultCodes.ok;
    let index = 0;
    const resume = (reply) => {
        answer = reply;
        resuming = true;
        wasm.asyncify_start_rewind(unwindData);
    };
    try {
        const image = imageOf(describeLoadable(name, rec));
        const stride = (image.width + 7) >>> 3;
        const invert = !oneIsDark(image.colours);
        const row = new Uint8Array(stride);
        rowHandler = (rowIndex, pointer) => {   // one row at a time
            if (resuming) {
                wasm.asyncify_stop_rewind();
                resuming = false;
                return answer;
            }
            row.set(bytesOf().subarray(pointer, pointer + stride));
            if (invert) invertRows(row, image.width);
            index = rowIndex;
            const header = new Uint32Array(wasm.memory.buffer, unwindData, 2);
            header[0] = unwindData + 8;
            header[1] = unwindData + 8 + unwindStackSize;
            wasm.asyncify_start_unwind(unwindData);
            return 0;
        };
        for (;;) {
            const result = wasm.kvbWebLoad(BigInt(name), BigInt(rec), 1);
            if (wasm.asyncify_get_state() === 1) {
                wasm.asyncify_stop_unwind();
                paused = true;
                yield { index, data: row, image };
                paused = false;
                resume(resultCodes.ok);
                continue;
            }
            if (result !== resultCodes.ok) throw loadFailure(result, image.height, rec);
            return;
        }
    } finally {
        if (paused) {
            // The consumer stopped early: the load runs to its end, told to stop, and releases everything.
            resume(0);
            wasm.kvbWebLoad(BigInt(name), BigInt(rec), 1);
        }
        rowHandler = null;
        dropInput(name);
        free(rec);
        free(name);
        streaming = false;
    }
}

// ---- Encode -------------------------------------------------------------------

const white = { r: 255, g: 255, b: 255 };
const black = { r: 0, g: 0, b: 0 };

/**
 * Encodes packed rows (1 = black) as a KVB file. options: xres, yres (dots per
 * inch, default 0), rowOrder (1 = top row first, the default; 4 otherwise), colours
 * ([colour 0, colour 1] as {r, g, b}, default white and black).
 */
export function encode(packedRows, width, height, options = {}) {
    requireModule();
    const { xres = 0, yres = 0, rowOrder = 1, colours = [white, black] } = options;
    for (const [name, value, limit] of [['width', width, format.maxWidth], ['height', height, 0xffffffff],
        ['xres', xres, 0xffffffff], ['yres', yres, 0xffffffff], ['rowOrder', rowOrder, 0xffffffff]]) {
        if (!Number.isInteger(value) || value < 0 || value > limit) throw new RangeError(`${name} ${value} is not a whole number from 0 to ${limit}`);
    }
    const short = format.maxShortSize;
    const large = width > short || height > short;
    if (!large && (xres > short || yres > short)) throw new RangeError(`a resolution above ${short} needs the long header (a side above ${short})`);
    const stride = (width + 7) >>> 3;
    const size = stride * height;
    const rowsIn = packedRows instanceof Uint8Array ? packedRows : new Uint8Array(packedRows);
    if (rowsIn.length < size) throw new RangeError(`${height} rows of width ${width} need ${size} bytes, not ${rowsIn.length}`);
    if (colours.length !== 2) throw new RangeError('colours needs two entries');
    const pixels = malloc(Math.max(1, size));
    try {
        const heapBytes = bytesOf();
        heapBytes.set(rowsIn.subarray(0, size), pixels);
        if (!oneIsDark(colours)) invertRows(heapBytes.subarray(pixels, pixels + size), width);
        const f = u32(record);
        f.set([width, height, xres, yres, rowOrder, 1, 0, packRgb(colours[0]), packRgb(colours[1]), 0, 0]);
        const result = wasm.kvbWebSave(BigInt(outputName), BigInt(record), BigInt(pixels));
        if (result !== resultCodes.ok) {
            const row = u32(record)[9];
            throw new KvbError(`${resultText(result)} at row ${row} of ${height}`, result, row);
        }
        const sizeSlot = malloc(8);
        try {
            const data = Number(wasm.qxMemFileData(BigInt(outputName), BigInt(sizeSlot)));
            const length = Number(new BigUint64Array(wasm.memory.buffer, sizeSlot, 1)[0]);
            return bytesOf().slice(data, data + length);
        } finally {
            free(sizeSlot);
        }
    } finally {
        free(pixels);
        wasm.qxMemFileRemove(BigInt(outputName));
    }
}

// ---- Images -------------------------------------------------------------------

/**
 * RGBA pixels of a decoded image (or of {width, height, data, colours}), as an
 * ImageData where the platform has one, else {width, height, data}. Black bits
 * take the darker colour of the file, the others the lighter one.
 */
export function toImageData(image) {
    const { width, height, data } = image;
    const colours = image.colours ?? [white, black];
    const [light, dark] = oneIsDark(colours) ? colours : [colours[1], colours[0]];
    const rgba = new Uint8ClampedArray(width * height * 4);
    const words = new Uint32Array(rgba.buffer);
    const little = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
    const word = ({ r, g, b }) => (little ? ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0 : ((r << 24) | (g << 16) | (b << 8) | 255) >>> 0);
    const on = word(dark);
    const off = word(light);
    const stride = (width + 7) >>> 3;
    for (let y = 0; y < height; y++) {
        const rowAt = y * stride;
        let out = y * width;
        for (let x = 0; x < width; x++) words[out++] = (data[rowAt + (x >>> 3)] >> (7 - (x & 7))) & 1 ? on : off;
    }
    return typeof ImageData === 'function' ? new ImageData(rgba, width, height) : { width, height, data: rgba };
}

/**
 * Whether a pixel is black: its grey level (299 R + 587 G + 114 B over 1000),
 * composed over white by its alpha and rounded to a whole level, is below
 * `threshold` (0 to 256). The tool's rule for a PNG with a threshold.
 */
export function isDark(r, g, b, a, threshold) {
    const grey = Math.floor(((299 * r + 587 * g + 114 * b) * a + 255000 * (255 - a) + 127500) / 255000);
    return grey < threshold;
}

/**
 * Packed rows (1 = black) from RGBA pixels: a pixel is black when isDark() says
 * so at `threshold` (default 128).
 */
export function fromImageData(imageData, threshold = 128) {
    const { width, height, data } = imageData;
    const stride = (width + 7) >>> 3;
    const packed = new Uint8Array(stride * height);
    for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
            const i = (y * width + x) * 4;
            if (isDark(data[i], data[i + 1], data[i + 2], data[i + 3], threshold)) packed[y * stride + (x >>> 3)] |= 0x80 >> (x & 7);
        }
    }
    return packed;
}

// The module beside this file, at import; where that fails, init(source) loads it.
try {
    await init();
} catch {
    // kept in wasmFailure for the first call
}
