# SPDX-License-Identifier: Apache-2.0
"""iter_rows and Writer: rows in both layouts, blocks, early ends, flat memory on a huge page."""

from __future__ import annotations

import gc
import io
import threading
import tracemalloc

import numpy as np
import pytest

import kvb
from conftest import KVB_DATA

MiB = 1 << 20


@pytest.mark.parametrize("name", ["ccitt1.kvb", "edges.kvb", "busy.kvb"])
def test_iter_rows_gives_the_rows_of_read_in_both_layouts_and_in_blocks(name):
    path = KVB_DATA / name
    pixels = kvb.read(path)
    packed = kvb.read(path, packed=True)
    rows = list(kvb.iter_rows(path))
    assert all(r.dtype == np.bool_ and r.shape == (pixels.shape[1],) for r in rows)
    assert np.array_equal(np.array(rows), pixels)
    assert np.array_equal(np.array(list(kvb.iter_rows(open(path, "rb"), packed=True))), packed)
    blocks = list(kvb.iter_rows(path, packed=True, block_rows=4))
    assert [len(b) for b in blocks[:-1]] == [4] * (len(blocks) - 1) and 1 <= len(blocks[-1]) <= 4
    assert np.array_equal(np.concatenate(blocks), packed)


def test_iter_rows_checks_the_header_at_the_call_and_yields_the_rows_before_damage():
    with pytest.raises(kvb.NotKvbError):
        kvb.iter_rows(io.BytesIO(b"not a KVB file at all"))
    data = (KVB_DATA / "ccitt1.kvb").read_bytes()[:3000]
    got = []
    with pytest.raises(kvb.DamagedError) as caught:
        for row in kvb.iter_rows(io.BytesIO(data), block_rows=1):
            got.append(row)
    assert len(got) == caught.value.row > 0
    assert np.array_equal(np.concatenate(got), kvb.read(KVB_DATA / "ccitt1.kvb")[:len(got)])


def test_iter_rows_abandoned_early_stops_its_thread():
    before = threading.active_count()
    for _ in range(20):
        rows = kvb.iter_rows(KVB_DATA / "ccitt1.kvb", block_rows=8)
        next(rows)
        rows.close()
        rows = kvb.iter_rows(KVB_DATA / "ccitt5.kvb")
        next(rows)
        del rows
    gc.collect()
    assert threading.active_count() == before


def test_writer_in_blocks_rows_and_packed_writes_the_bytes_of_encode(noise):
    expected = kvb.encode(noise, xres=72, yres=72)
    out = io.BytesIO()
    with kvb.Writer(out, noise.shape[1], noise.shape[0], xres=72, yres=72) as w:
        w.write_rows(noise[:10])
        w.write_rows(noise[10])                 # one row
        w.write_rows(noise[11:11])              # no rows
        w.write_rows(noise[11:].astype(np.uint8))
        assert w.rows_written == noise.shape[0]
    assert out.getvalue() == expected
    packed = np.packbits(noise, axis=1)
    out = io.BytesIO()
    with kvb.Writer(out, noise.shape[1], noise.shape[0], xres=72, yres=72, packed=True) as w:
        for row in packed:
            w.write_rows(row)
    assert out.getvalue() == expected
    with pytest.raises(ValueError, match="past the height"):
        with kvb.Writer(io.BytesIO(), 8, 2) as w:
            w.write_rows(np.zeros((3, 8), bool))
    with pytest.raises(ValueError, match="width 8"):
        kvb.Writer(io.BytesIO(), 8, 2).write_rows(np.zeros((2, 9), bool))


def test_a_page_without_rows_or_columns_round_trips():
    for shape in [(0, 9), (3, 0)]:
        data = kvb.encode(np.zeros(shape, bool), xres=10)
        assert kvb.decode(data).shape == shape
        assert kvb.decode(data, packed=True).shape == (shape[0], (shape[1] + 7) // 8)
        assert len(list(kvb.iter_rows(io.BytesIO(data)))) == shape[0]
        out = io.BytesIO()
        with kvb.Writer(out, shape[1], shape[0], xres=10) as w:
            w.write_rows(np.zeros(shape, bool))
        assert out.getvalue() == data


def test_inverted_colours_still_read_true_as_black(noise):
    data = bytearray(kvb.encode(noise))
    data[20:23], data[24:27] = b"\x00\x00\x00", b"\xff\xff\xff"  # colour 0 black, colour 1 white
    assert kvb.info(io.BytesIO(data)).colours == ((0, 0, 0), (255, 255, 255))
    assert np.array_equal(kvb.decode(data), ~noise)
    assert np.array_equal(kvb.decode(data, packed=True), np.packbits(~noise, axis=1))  # padding 0
    assert np.array_equal(np.concatenate(list(kvb.iter_rows(io.BytesIO(data), block_rows=5))), ~noise)


def rss() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def test_huge_page_streams_in_flat_memory(tmp_path):
    width, height, band = 20000, 30000, 500
    path = tmp_path / "huge.kvb"
    # Strokes that move from band to band, so that rows differ.
    base = np.zeros((band, width), bool)
    base[:, ::97] = True
    base[::7, :] = True
    block = np.empty_like(base)

    gc.collect()
    tracemalloc.start()
    try:
        baseline = rss()
        peak_rss = baseline
        with kvb.Writer(path, width, height, xres=600, yres=600) as w:
            for y in range(0, height, band):
                np.copyto(block, np.roll(base, y // band, axis=1))
                w.write_rows(block)
                peak_rss = max(peak_rss, rss())
        _, write_traced = tracemalloc.get_traced_memory()

        write_rss = peak_rss - baseline
        del block
        gc.collect()
        tracemalloc.reset_peak()
        baseline = peak_rss = rss()
        count = black = 0
        for i, row in enumerate(kvb.iter_rows(path, packed=True)):
            count += 1
            black += int(row[0] >> 7)
            if i % 1000 == 0:
                peak_rss = max(peak_rss, rss())
        bool_black = 0
        for i, row in enumerate(kvb.iter_rows(path)):
            bool_black += bool(row[0])
            if i % 1000 == 0:
                peak_rss = max(peak_rss, rss())
        _, read_traced = tracemalloc.get_traced_memory()
        read_rss = peak_rss - baseline
    finally:
        tracemalloc.stop()

    assert count == height and bool_black == black
    assert black == sum(1 for y in range(height) if y % band % 7 == 0 or -(y // band) % width % 97 == 0)
    # Writing holds the caller's band and one rolled copy (10 MB each); reading a few rows.
    assert write_traced < 2 * base.nbytes + 4 * MiB, f"tracemalloc peak {write_traced / MiB:.1f} MiB writing"
    assert write_rss < 2 * base.nbytes + 8 * MiB, f"RSS grew by {write_rss / MiB:.1f} MiB writing"
    assert read_traced < 4 * MiB, f"tracemalloc peak {read_traced / MiB:.1f} MiB reading"
    assert read_rss < 8 * MiB, f"RSS grew by {read_rss / MiB:.1f} MiB reading"
    print(f"huge page: tracemalloc peak {write_traced / MiB:.2f} MiB writing, {read_traced / MiB:.2f} MiB "
          f"reading; RSS +{write_rss / MiB:.1f} MiB writing, +{read_rss / MiB:.1f} MiB reading")
