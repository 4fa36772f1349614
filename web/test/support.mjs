// SPDX-License-Identifier: Apache-2.0
// Test data of the repository: the known-answer KVB files and their images.
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';

export const dataDir = new URL('../../tests/data/', import.meta.url);

// name, image, header values to save it with, row order it reads back as (tests/data/kvb/README.md).
export const knownAnswers = [
    { name: 'ccitt1', image: '../ccitt/ccitt1.pbm.gz', width: 1728, height: 2376, xres: 200, yres: 196, rowOrder: 1, rowOrderRead: 1, headerSize: 28 },
    { name: 'ccitt5', image: '../ccitt/ccitt5.pbm.gz', width: 1728, height: 2376, xres: 200, yres: 196, rowOrder: 1, rowOrderRead: 1, headerSize: 28 },
    { name: 'edges', image: 'edges.pbm.gz', width: 65, height: 300, xres: 300, yres: 300, rowOrder: 2, rowOrderRead: 4, headerSize: 28 },
    { name: 'wide', image: 'wide.pbm.gz', width: 70000, height: 24, xres: 600, yres: 600, rowOrder: 1, rowOrderRead: 1, headerSize: 44 },
    { name: 'busy', image: 'busy.pbm.gz', width: 40001, height: 6, xres: 600, yres: 600, rowOrder: 1, rowOrderRead: 1, headerSize: 28 },
];

export const kvbFile = (name) => new Uint8Array(readFileSync(new URL(`kvb/${name}.kvb`, dataDir)));

// A binary PBM (P4): {width, height, data} with packed rows, 1 = black.
export function parsePbm(bytes) {
    let at = 0;
    const token = () => {
        for (;;) {
            while (/\s/.test(String.fromCharCode(bytes[at]))) at++;
            if (bytes[at] !== 0x23) break;  // '#' comment
            while (bytes[at] !== 0x0a) at++;
        }
        const start = at;
        while (!/\s/.test(String.fromCharCode(bytes[at]))) at++;
        return new TextDecoder().decode(bytes.subarray(start, at));
    };
    if (token() !== 'P4') throw new Error('not a binary PBM');
    const width = Number(token());
    const height = Number(token());
    at++;  // the one whitespace byte before the bits
    const size = ((width + 7) >> 3) * height;
    return { width, height, data: new Uint8Array(bytes.subarray(at, at + size)) };
}

export const knownImage = (entry) => parsePbm(gunzipSync(readFileSync(new URL(`kvb/${entry.image}`, dataDir))));

export const white = { r: 255, g: 255, b: 255 };
export const black = { r: 0, g: 0, b: 0 };

// The index of the first byte where two arrays differ, or -1.
export function firstDifference(a, b) {
    const n = Math.min(a.length, b.length);
    for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
    return a.length === b.length ? -1 : n;
}
