// The package against the known-answer files, and its errors on damaged input.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { decode, encode, info, rows, toImageData, fromImageData, KvbError, resultCodes } from '../dist/kvb.js';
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
