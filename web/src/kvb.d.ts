// SPDX-License-Identifier: Apache-2.0
// Type declarations of the KVB package (kvb.js).

/** A colour entry of a KVB file. */
export interface Colour {
    r: number;
    g: number;
    b: number;
}

/** What a KVB file's header says. */
export interface KvbInfo {
    width: number;
    height: number;
    /** Dots per inch across; 0 when not known. */
    xres: number;
    /** Dots per inch down; 0 when not known. */
    yres: number;
    /** 1: top row first; 4 otherwise. */
    rowOrder: number;
    bitsPerPixel: number;
    /** 28 (short header) or 44 (long header). */
    headerSize: number;
    /** Colour entries 0 and 1 as the file stores them. */
    colours: [Colour, Colour];
}

/** A decoded image. */
export interface KvbImage {
    width: number;
    height: number;
    xres: number;
    yres: number;
    rowOrder: number;
    colours: [Colour, Colour];
    /** height packed rows of (width + 7) >> 3 bytes, most significant bit first, 1 = black. */
    data: Uint8Array;
}

/** One row of rows(). */
export interface KvbRow {
    index: number;
    /** The packed row (1 = black); valid until the iteration goes on. */
    data: Uint8Array;
    image: Omit<KvbImage, 'data'>;
}

export interface EncodeOptions {
    xres?: number;
    yres?: number;
    /** 1 (top row first, the default) or another value for any other order. */
    rowOrder?: number;
    /** [colour 0, colour 1]; white and black by default. */
    colours?: [Colour, Colour];
}

/**
 * The module's result codes. The numbers come from the module when it loads;
 * until init() has loaded it, reading one throws why it is not loaded.
 */
export declare const resultCodes: Readonly<{
    ok: 1;
    notKvb: 0;
    noMemory: -1;
    shortWrite: -5;
    failedRead: -7;
    noFileName: -8;
    openReadFailed: -10;
    openWriteFailed: -14;
    bitsPerPixel: -27;
    hostStopped: 0x484f5354;
}>;

/** A failure of the codec. */
export declare class KvbError extends Error {
    /** The module's result code (resultCodes). */
    readonly code: number;
    /** The row the load or save reached, or null when no row was involved. */
    readonly row: number | null;
}

type Bytes = Uint8Array | ArrayBuffer;

/** The header of a KVB file; throws KvbError with code 0 when it is none (empty, another format, shorter than its header). */
export declare function info(bytes: Bytes): KvbInfo;
/** Decodes a whole KVB file. */
export declare function decode(bytes: Bytes): KvbImage;
/** The rows of a KVB file one at a time, for pages too large to hold whole. One iteration at a time. */
export declare function rows(bytes: Bytes): Generator<KvbRow, void, undefined>;
/** What a check of a file's stream found: whether it is sound, cut or damaged, in the tool's words. */
export interface KvbCheck {
    verdict: 'sound' | 'cut' | 'damaged' | 'trailing bytes';
    /** Why, when not sound. */
    detail: string;
    rowsDecoded: number;
    height: number;
    streamBytesRead: number;
    streamBytesInFile: number;
}
/** Tells a cut file from a damaged one by decoding its stream one byte at a time. */
export declare function check(bytes: Bytes): KvbCheck;
/** Encodes packed rows (1 = black) as a KVB file. */
export declare function encode(packedRows: Bytes, width: number, height: number, options?: EncodeOptions): Uint8Array;

/** RGBA pixels, 4 bytes a pixel, row after row; a browser's ImageData is one. */
export interface RgbaImage {
    readonly width: number;
    readonly height: number;
    readonly data: Uint8ClampedArray;
}

/** The RGBA pixels of an image: an ImageData where the platform has one (in browsers and workers). */
export declare function toImageData(image: {
    width: number;
    height: number;
    data: Uint8Array;
    colours?: [Colour, Colour];
}): RgbaImage;
/** Whether colour 1 is the darker of two (or as bright as colour 0): the brightness rule. */
export declare function oneIsDark(colours: [Colour, Colour]): boolean;
/** Whether an RGBA pixel is black: its grey level over white, rounded, below `threshold`, as the tool thresholds a PNG. */
export declare function isDark(r: number, g: number, b: number, a: number, threshold: number): boolean;
/** Packed rows (1 = black) from RGBA pixels: isDark() at `threshold` (default 128). */
export declare function fromImageData(
    imageData: { readonly width: number; readonly height: number; readonly data: Uint8ClampedArray | Uint8Array },
    threshold?: number,
): Uint8Array;

// The hosts' own types where they have them (the DOM's, Node's), so that the
// declarations need neither.
type HostType<Name extends string> = typeof globalThis extends { [K in Name]: abstract new (...args: any) => infer T } ? T : never;
type WasmModule = typeof globalThis extends { WebAssembly: { Module: abstract new (...args: any) => infer T } } ? T : never;

/** What `init` loads kvb.wasm from. */
export type WasmSource =
    | string
    | HostType<'URL'>
    | ArrayBuffer
    | ArrayBufferView
    | WasmModule
    | { arrayBuffer(): Promise<ArrayBuffer> };

/**
 * Loads kvb.wasm from `source`: a URL (or a string, relative to the page), a
 * fetch `Response`, the file's bytes, or a compiled `WebAssembly.Module`;
 * without one, from beside the package's `kvb.js`. The package does that itself
 * on import; call `init` where it cannot find its wasm (a bundle without the
 * file beside it, workers, edge runtimes) before any other function. Resolves
 * once the module is ready; later calls return the same promise.
 */
export function init(source?: WasmSource | PromiseLike<WasmSource>): Promise<void>;
