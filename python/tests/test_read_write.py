# SPDX-License-Identifier: Apache-2.0
"""Reading and writing through paths, file objects and bytes, in both layouts."""

from __future__ import annotations

import io
import os
import threading
import tracemalloc

import numpy as np
import pytest

import kvb
from conftest import CCITT_DATA, KVB_DATA, read_pbm

# The known-answer files: (file, image, xres, yres, row order, header form); edges.kvb
# was written for a host's row order 2, which the file records as 4.
KNOWN = [
    ("ccitt1.kvb", CCITT_DATA / "ccitt1.pbm.gz", 200, 196, 1, "short"),
    ("ccitt5.kvb", CCITT_DATA / "ccitt5.pbm.gz", 200, 196, 1, "short"),
    ("edges.kvb", KVB_DATA / "edges.pbm.gz", 300, 300, 4, "short"),
    ("wide.kvb", KVB_DATA / "wide.pbm.gz", 600, 600, 1, "long"),
    ("busy.kvb", KVB_DATA / "busy.pbm.gz", 600, 600, 1, "short"),
]


@pytest.mark.parametrize("name, pbm, xres, yres, row_order, form", KNOWN, ids=[k[0] for k in KNOWN])
def test_known_answer_files_read_to_their_images_and_write_back_byte_for_byte(
        name, pbm, xres, yres, row_order, form):
    expected = read_pbm(pbm)
    stored = (KVB_DATA / name).read_bytes()

    pixels = kvb.read(KVB_DATA / name)
    assert pixels.dtype == np.bool_ and pixels.shape == expected.shape
    assert np.array_equal(pixels, expected)
    packed = kvb.read(KVB_DATA / name, packed=True)
    assert packed.dtype == np.uint8 and packed.shape == (expected.shape[0], (expected.shape[1] + 7) // 8)
    assert np.array_equal(packed, np.packbits(expected, axis=1))

    assert kvb.encode(expected, xres=xres, yres=yres, row_order=row_order) == stored
    assert kvb.encode(packed, xres=xres, yres=yres, row_order=row_order, width=expected.shape[1]) == stored

    header = kvb.info(KVB_DATA / name)
    assert (header.width, header.height) == (expected.shape[1], expected.shape[0])
    assert (header.xres, header.yres, header.dpi) == (xres, yres, (xres, yres))
    assert header.row_order == row_order
    assert header.header_form == form
    assert header.colours == ((255, 255, 255), (0, 0, 0))


def test_round_trips_of_both_layouts_through_paths_file_objects_and_bytes(tmp_path, noise):
    packed = np.packbits(noise, axis=1)
    width = noise.shape[1]
    path = tmp_path / "noise.kvb"

    kvb.write(path, noise, xres=300, yres=150)
    assert np.array_equal(kvb.read(path), noise)
    assert np.array_equal(kvb.read(str(path), packed=True), packed)

    out = io.BytesIO()
    kvb.write(out, packed, xres=300, yres=150, width=width)
    assert out.getvalue() == path.read_bytes()
    with open(path, "rb") as f:
        assert np.array_equal(kvb.read(f), noise)
    assert np.array_equal(kvb.decode(out.getvalue(), packed=True), packed)
    assert np.array_equal(kvb.decode(bytearray(out.getvalue())), noise)


def test_arrays_come_back_c_contiguous_writable_and_owning_their_rows():
    for packed in (False, True):
        pixels = kvb.read(KVB_DATA / "edges.kvb", packed=packed)
        assert pixels.flags.c_contiguous and pixels.flags.writeable
        assert pixels.base is not None and not isinstance(pixels.base, np.ndarray)  # the decoded buffer itself
        pixels[0] = 0


def test_decoded_buffers_are_traced_and_freed_with_their_arrays():
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        pixels = kvb.read(KVB_DATA / "ccitt1.kvb")
        held, _ = tracemalloc.get_traced_memory()
        del pixels
        rows = list(kvb.iter_rows(KVB_DATA / "ccitt1.kvb", packed=True))
        rows_held, _ = tracemalloc.get_traced_memory()
        del rows
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert held - before >= 1728 * 2376
    assert rows_held - before >= 216 * 2376
    assert after - before < 64 * 1024


@pytest.mark.parametrize("convert", [
    lambda a: a[:, ::-1][:, ::-1],            # negative strides
    lambda a: np.asfortranarray(a),           # column order
    lambda a: a.astype(np.uint8),             # 0/1 bytes
    lambda a: a.astype(np.int64),             # 0/1 wider integers
    lambda a: np.pad(a, ((0, 0), (0, 3)))[:, :a.shape[1]],  # rows with a gap between them
], ids=["reversed", "fortran", "uint8", "int64", "strided rows"])
def test_other_array_layouts_write_the_bytes_of_a_contiguous_bool_array(noise, convert):
    assert kvb.encode(convert(noise)) == kvb.encode(noise)


def test_packed_padding_bits_are_ignored_on_writing(noise):
    packed = np.packbits(noise, axis=1)
    dirty = packed.copy()
    dirty[:, -1] |= 0xFF >> (noise.shape[1] % 8)
    assert kvb.encode(dirty, width=noise.shape[1]) == kvb.encode(noise)


def test_a_path_to_a_pipe_is_read_and_written_like_a_file_object(tmp_path, noise):
    data = kvb.encode(noise)
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    feeder = threading.Thread(target=pipe.write_bytes, args=(data,))
    feeder.start()
    assert np.array_equal(kvb.read(pipe), noise)
    feeder.join()

    got = []
    drainer = threading.Thread(target=lambda: got.append(pipe.read_bytes()))
    drainer.start()
    kvb.write(pipe, noise)
    drainer.join()
    assert got == [data]
    assert pipe.is_fifo()
