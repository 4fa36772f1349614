// SPDX-License-Identifier: Apache-2.0
// The package against the known-answer files, and its errors on damaged input.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { decode, encode, info, check, rows, toImageData, fromImageData, isDark, KvbError, resultCodes } from '../dist/kvb.js';
import { knownAnswers, kvbFile, knownImage, firstDifference, white, black } from './support.mjs';

describe('known-answer files', () => {
    for (const entry of knownAnswers) {
        test(`${entry.name}: header, pixels and the bytes of a save`, () => {
            const file = kvbFile(entry.name);
            const image = knownImage(entry);
            const header = info(file);
            assert.deepEqual(header, {
                width: entry.width, height: entry.height, xres: entry.xres, yres: entry.yres,
                rowOrder: entry.rowOrderRead, bitsPerPixel: 1, headerSize: entry.headerSize, colours: [white, black],
            });
            const decoded = decode(file);
            assert.deepEqual([decoded.width, decoded.height], [image.width, image.height]);
            assert.deepEqual([decoded.xres, decoded.yres, decoded.rowOrder], [entry.xres, entry.yres, entry.rowOrderRead]);
            assert.deepEqual(decoded.colours, [white, black]);
            assert.equal(firstDifference(decoded.data, image.data), -1, 'decoded pixels differ from the image');

            const saved = encode(image.data, image.width, image.height,
                { xres: entry.xres, yres: entry.yres, rowOrder: entry.rowOrder });
            assert.equal(firstDifference(saved, file), -1, `the save differs from ${entry.name}.kvb`);
        });
    }

    test('rows() yields the rows decode() gives, in order, for a wide and a busy page', () => {
        for (const name of ['wide', 'busy', 'edges']) {
            const file = kvbFile(name);
            const whole = decode(file);
            const stride = (whole.width + 7) >> 3;
            let expected = 0;
            for (const row of rows(file)) {
                assert.equal(row.index, expected);
                assert.equal(row.image.width, whole.width);
                assert.equal(firstDifference(row.data, whole.data.subarray(expected * stride, (expected + 1) * stride)), -1,
                    `${name} row ${expected}`);
                expected++;
            }
            assert.equal(expected, whole.height);
        }
    });

    test('a rows() loop left early releases the load: the next iteration and decode still work', () => {
        const file = kvbFile('ccitt1');
        for (const row of rows(file)) if (row.index === 7) break;
        assert.equal([...rows(kvbFile('edges'))].length, 300);
    });

    test('other calls while a rows() iteration is paused leave its file, rows and description alone', () => {
        const file = kvbFile('ccitt1');
        const whole = decode(file);
        const stride = (whole.width + 7) >> 3;
        const iterator = rows(file);
        let expected = 0;
        for (let step = 0; ; step++) {
            const { value, done } = iterator.next();
            if (done) break;
            assert.equal(value.index, expected);
            assert.equal(value.image.width, 1728);
            assert.equal(firstDifference(value.data, whole.data.subarray(expected * stride, (expected + 1) * stride)), -1, `row ${expected}`);
            expected++;
            if (step === 3) {
                assert.throws(() => rows(file).next(), KvbError, 'a second iteration while one is paused');
                assert.equal(decode(kvbFile('edges')).width, 65);
                assert.throws(() => decode(file.subarray(0, 3000)), KvbError);
                assert.equal(info(kvbFile('wide')).width, 70000);
                assert.equal(encode(new Uint8Array(3), 17, 1).length > 28, true);
            }
        }
        assert.equal(expected, 2376);
    });
});

describe('round trips of what encode() is given', () => {
    test('inverted palettes, resolutions and long headers come back as they went in', () => {
        const width = 13;
        const height = 5;
        const data = new Uint8Array(2 * height).map((_, i) => (i * 37 + 11) & (i % 2 ? 0xf8 : 0xff));
        for (const options of [
            { colours: [black, white] },
            { colours: [{ r: 10, g: 200, b: 30 }, { r: 250, g: 240, b: 230 }], xres: 72, yres: 144 },
            { rowOrder: 4 },
        ]) {
            const back = decode(encode(data, width, height, options));
            assert.equal(firstDifference(back.data, data), -1, JSON.stringify(options));
            if (options.colours) assert.deepEqual(back.colours, options.colours);
        }
        const tall = new Uint8Array(70000).fill(0x81);
        const long = encode(tall, 8, 70000, { xres: 100000, yres: 5 });
        assert.equal(info(long).headerSize, 44);
        assert.equal(info(long).xres, 100000);
        assert.equal(firstDifference(decode(long).data, tall), -1);
    });

    test('an empty page and a page of width 1 survive', () => {
        for (const [width, height] of [[0, 0], [0, 3], [1, 1], [5, 0]]) {
            const data = new Uint8Array(((width + 7) >> 3) * height).fill(0x80);
            const back = decode(encode(data, width, height));
            assert.deepEqual([back.width, back.height], [width, height]);
            assert.equal(firstDifference(back.data, data), -1);
        }
    });

    test('encode refuses arguments it cannot store', () => {
        const row = new Uint8Array(8);
        assert.throws(() => encode(row, 64, 2), RangeError, 'too few bytes');
        assert.throws(() => encode(row, -1, 1), RangeError);
        assert.throws(() => encode(row, 1.5, 1), RangeError);
        assert.throws(() => encode(row, 0x10000000, 0), RangeError);
        assert.throws(() => encode(row, 8, 1, { xres: 70000 }), RangeError, 'short header resolution');
    });

    test('toImageData and fromImageData turn bits into the file colours and back', () => {
        const image = { width: 3, height: 2, data: new Uint8Array([0b10100000, 0b01000000]), colours: [white, black] };
        const rgba = toImageData(image);
        assert.deepEqual([...rgba.data.subarray(0, 12)], [0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255]);
        assert.deepEqual([...fromImageData(rgba)], [...image.data]);
        const red = toImageData({ ...image, colours: [{ r: 255, g: 0, b: 0 }, white] });
        assert.deepEqual([...red.data.subarray(0, 4)], [255, 0, 0, 255], 'bit 1 takes the darker colour');
    });
});

describe('damaged and cut files', () => {
    const file = kvbFile('ccitt1');
    const altered = (change) => { const copy = file.slice(); change(copy); return copy; };
    const cases = [
        { what: 'an empty file', bytes: new Uint8Array(0), code: resultCodes.notKvb },
        { what: 'a header cut at 17 bytes', bytes: file.subarray(0, 17), code: resultCodes.notKvb },
        { what: 'an unknown magic', bytes: altered((f) => { f[3] = 0x4a; }), code: resultCodes.notKvb },
        { what: 'two bits per pixel', bytes: altered((f) => { f[8] = 2; }), code: resultCodes.bitsPerPixel },
        { what: 'a width beyond what the module decodes', bytes: (() => { const f = kvbFile('wide').slice(); f.set([0, 0, 0, 0x10], 14); return f; })(), code: resultCodes.failedRead, row: 0 },
        { what: 'no stream after the header', bytes: file.subarray(0, 28), code: resultCodes.failedRead, row: 0 },
        { what: 'a stream cut in the middle', bytes: file.subarray(0, 8000), code: resultCodes.failedRead, rowBelow: 2376 },
        { what: 'a stream one byte short', bytes: file.subarray(0, file.length - 1), code: resultCodes.failedRead, rowBelow: 2376 },
        { what: 'a stream of garbage', bytes: altered((f) => { for (let i = 28; i < f.length; i++) f[i] = (i * 151) & 255; }), code: resultCodes.failedRead, rowBelow: 2376 },
    ];
    for (const c of cases) {
        test(`${c.what} raises KvbError ${c.code} in decode() and rows()`, () => {
            for (const run of [() => decode(c.bytes), () => { for (const _ of rows(c.bytes)); }]) {
                assert.throws(run, (error) => {
                    assert.ok(error instanceof KvbError, String(error));
                    assert.equal(error.code, c.code, error.message);
                    if (c.row !== undefined) assert.equal(error.row, c.row);
                    if (c.rowBelow !== undefined) assert.ok(error.row !== null && error.row < c.rowBelow, error.message);
                    return true;
                });
            }
        });
    }

    test('after a failure the next decode works', () => {
        assert.throws(() => decode(file.subarray(0, 5000)), KvbError);
        assert.equal(decode(file).height, 2376);
    });
});

describe('the tool\'s rules', () => {
    // [red, green, blue, alpha, threshold, black]: the grey level over white, rounded, below the threshold.
    // The same cases as the tool reads them from a PNG with --threshold.
    const thresholdCases = [
        [128, 128, 127, 255, 128, false],   // grey 127.886 rounds to 128
        [127, 127, 127, 255, 128, true],
        [128, 128, 128, 255, 128, false],
        [0, 0, 0, 0, 128, false],           // transparent: white
        [0, 0, 0, 128, 128, true],          // grey 127.5 rounds to 127... over white by alpha 128
        [1, 0, 0, 255, 1, true],            // grey 0.299 rounds to 0
        [2, 0, 0, 255, 1, false],           // grey 0.598 rounds to 1
        [255, 255, 255, 255, 256, true],
        [0, 0, 0, 255, 0, false],
    ];
    test('isDark and fromImageData threshold the grey level as the tool does', () => {
        for (const [r, g, b, a, threshold, black] of thresholdCases) {
            assert.equal(isDark(r, g, b, a, threshold), black, `RGBA(${r}, ${g}, ${b}, ${a}) at ${threshold}`);
            const packed = fromImageData({ width: 1, height: 1, data: new Uint8ClampedArray([r, g, b, a]) }, threshold);
            assert.equal(packed[0], black ? 0x80 : 0);
        }
    });

    test('a file that is no KVB file is named for what it is, in the tool\'s words', () => {
        const file = kvbFile('ccitt1');
        const cases = [
            [new Uint8Array(0), 'is empty'],
            [new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 0]), 'not a KVB file (it is a PNG file)'],
            [new TextEncoder().encode('II*\0rest'), 'not a KVB file (it is a TIFF file)'],
            [new TextEncoder().encode('P4\n1 1\n'), 'not a KVB file (it is a PBM file)'],
            [new TextEncoder().encode('hello world'), 'not a KVB file (no QXRI or QXRi header)'],
            [file.subarray(0, 27), 'too short to be a KVB file (27 bytes; its short header alone takes 28)'],
            [kvbFile('wide').subarray(0, 30), 'too short to be a KVB file (30 bytes; its long header alone takes 44)'],
        ];
        for (const [bytes, message] of cases) {
            for (const call of [info, decode, check]) {
                assert.throws(() => call(bytes), (error) => error instanceof KvbError && error.code === resultCodes.notKvb && error.message === message);
            }
        }
    });

    test('check() tells a cut file from a damaged one, and names trailing bytes', () => {
        const file = kvbFile('ccitt1');
        const damaged = new Uint8Array(file);
        for (let i = 3000; i < 3040; i++) damaged[i] ^= 0x5a;
        const longer = new Uint8Array(file.length + 5);
        longer.set(file);
        const cases = [
            [file, 'sound', /^$/],
            [file.subarray(0, 9000), 'cut', /^the file ends inside row 1210 of 2376, after 8972 bytes of stream$/],
            [damaged, 'damaged', /^row \d+ of 2376 refused by the decoder at stream byte \d+ of 16279; the rows before it decoded/],
            [longer, 'trailing bytes', /^5 trailing bytes after the end of the stream at byte 16307$/],
        ];
        for (const [bytes, verdict, detail] of cases) {
            const found = check(bytes);
            assert.equal(found.verdict, verdict);
            assert.match(found.detail, detail);
        }
    });
});
