// SPDX-License-Identifier: Apache-2.0
// The viewer's PNG reader (viewer/png.js) against the kvb tool: PNG files of
// every colour type and bit depth, with transparency and interlaced, converted
// at several thresholds by both, must give the same KVB bytes. Needs the tool
// (build/bin/kvb, or KVB_TOOL); skipped without it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync, crc32 } from 'node:zlib';

import { encode } from '../dist/kvb.js';
import { readPng } from '../viewer/png.js';

const tool = process.env.KVB_TOOL ?? fileURLToPath(new URL('../../build/bin/kvb', import.meta.url));
const skip = existsSync(tool) ? false : `no kvb tool at ${tool}`;

const chunk = (type, body) => {
    const head = Buffer.alloc(8); head.writeUInt32BE(body.length); head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])));
    return Buffer.concat([head, body, crc]);
};
let seed = 7;
const rand = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
function png(width, height, depth, colourType, extra = [], interlace = 0) {
    const bits = depth * channels[colourType];
    const rowBytes = Math.ceil(width * bits / 8);
    const raw = [];
    // Adam7 passes or one image
    const passes = interlace ? [[0,0,8,8],[4,0,8,8],[0,4,4,8],[2,0,4,4],[0,2,2,4],[1,0,2,2],[0,1,1,2]] : [[0,0,1,1]];
    for (const [x0, y0, dx, dy] of passes) {
        const cols = Math.ceil(Math.max(0, width - x0) / dx), rows = Math.ceil(Math.max(0, height - y0) / dy);
        if (!cols || !rows) continue;
        const rb = Math.ceil(cols * bits / 8);
        for (let r = 0; r < rows; r++) { raw.push(Math.floor(rand() * 5)); for (let i = 0; i < rb; i++) raw.push(Math.floor(rand() * 256)); }
    }
    const ihdr = Buffer.alloc(13); ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4); ihdr.set([depth, colourType, 0, 0, interlace], 8);
    return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), ...extra,
        chunk('IDAT', deflateSync(Buffer.from(raw))), chunk('IEND', Buffer.alloc(0))]);
}
const plte = (n) => chunk('PLTE', Buffer.from(Array.from({ length: 3 * n }, () => Math.floor(rand() * 256))));
// name, bit depth, colour type, extra chunks, interlace
const kinds = [
    ['grey1', 1, 0], ['grey2', 2, 0], ['grey4', 4, 0], ['grey8', 8, 0], ['grey16', 16, 0],
    ['grey8-trns', 8, 0, () => [chunk('tRNS', Buffer.from([0, 77]))]],
    ['rgb8', 8, 2], ['rgb16', 16, 2], ['rgb8-trns', 8, 2, () => [chunk('tRNS', Buffer.from([0, 10, 0, 20, 0, 30]))]],
    ['pal1', 1, 3, () => [plte(2)]], ['pal2', 2, 3, () => [plte(4), chunk('tRNS', Buffer.from([0, 128, 255]))]],
    ['pal4', 4, 3, () => [plte(16)]], ['pal8', 8, 3, () => [plte(256), chunk('tRNS', Buffer.from(Array.from({ length: 200 }, () => Math.floor(rand() * 256))))]],
    ['greyA8', 8, 4], ['greyA16', 16, 4], ['rgba8', 8, 6], ['rgba16', 16, 6],
    ['rgba8-interlaced', 8, 6, () => [], 1], ['pal1-interlaced', 1, 3, () => [plte(2)], 1],
];

test('PNG files of every kind convert as the tool converts them, byte for byte', { skip }, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'kvb-png-'));
    try {
        for (const [name, depth, type, extra = () => [], interlace = 0] of kinds) {
            const bilevel = depth === 1 && (type === 0 || type === 3);
            for (const threshold of bilevel ? [128] : [1, 100, 128, 200, 256]) {
                const bytes = png(37, 23, depth, type, extra(), interlace);
                const path = join(dir, `${name}.png`);
                writeFileSync(path, bytes);
                execFileSync(tool, ['encode', ...(bilevel ? [] : ['--threshold', String(threshold)]), path, join(dir, `${name}.kvb`)]);
                const image = await readPng(new Blob([bytes]), threshold, { maxBytes: 1 << 30 });
                const ours = encode(image.data, image.width, image.height, { xres: image.xres, yres: image.yres });
                assert.deepEqual(Buffer.from(ours), readFileSync(join(dir, `${name}.kvb`)), `${name} at threshold ${threshold}`);
            }
        }
    } finally {
        rmSync(dir, { recursive: true, force: true });
    }
});
