# SPDX-License-Identifier: Apache-2.0
"""Arguments the host library's rules govern: header fields and pixel limits.

Resolutions that the header cannot hold were stored cut to 16 bits and row
orders other than 1 and 4 stored as 4; negative values and bad limits gave
raw binding errors or lifted the limit. All of them are refused, in the host
library's words, by every way of writing and reading.
"""

from __future__ import annotations

import io

import numpy as np
import pytest
from PIL import Image

import kvb

SMALL = np.eye(12, dtype=bool)


def _encode(**fields):
    return kvb.encode(SMALL, **fields)


def _write(**fields):
    kvb.write(io.BytesIO(), SMALL, **fields)


def _writer(**fields):
    with kvb.Writer(io.BytesIO(), 12, 12, **fields) as out:
        out.write_rows(SMALL)


def _pillow(**fields):
    im = Image.fromarray(~SMALL)  # mode "1", white where False
    dpi = (fields.get("xres", 0), fields.get("yres", 0))
    im.save(io.BytesIO(), format="KVB", dpi=dpi, row_order=fields.get("row_order", 1))


WRITERS = [_encode, _write, _writer, _pillow]

REFUSED = [
    (dict(xres=70000), r"70000 is more than a KVB file holds: resolutions up to 65535 dpi"),
    (dict(yres=65536), r"65536 is more than a KVB file holds"),
    (dict(xres=2 ** 70), r"1180591620717411303424 is more than a KVB file holds"),
    (dict(xres=-1), r"-1 is negative: a resolution is a whole number of dots per inch"),
    (dict(yres=-300), r"-300 is negative"),
    (dict(row_order=0), r"row_order 0 is not a row-order code: 1 \(top row first\) or 4"),
    (dict(row_order=2), r"row_order 2 is not a row-order code"),
    (dict(row_order=3), r"row_order 3 is not a row-order code"),
    (dict(row_order=5), r"row_order 5 is not a row-order code"),
    (dict(row_order=-1), r"row_order -1 is not a row-order code"),
]


@pytest.mark.parametrize("fields, message", REFUSED, ids=[str(f) for f, _ in REFUSED])
@pytest.mark.parametrize("write", WRITERS, ids=[w.__name__ for w in WRITERS])
def test_header_fields_the_file_cannot_record_are_refused_by_every_writer(write, fields, message):
    with pytest.raises(ValueError, match=message) as caught:
        write(**fields)
    assert "_kvb" not in str(caught.value) and "incompatible" not in str(caught.value)


def test_pillow_names_dpi_and_the_largest_fields_are_stored_as_given():
    im = Image.fromarray(~SMALL)
    with pytest.raises(ValueError, match=r"^dpi \(horizontal\) 70000 is more than"):
        im.save(io.BytesIO(), format="KVB", dpi=(70000, 300))
    stored = kvb.info(io.BytesIO(_encode(xres=65535, yres=0, row_order=4)))
    assert (stored.xres, stored.yres, stored.row_order) == (65535, 0, 4)
    # The long header of an image wider than 65535 pixels holds 32-bit resolutions.
    wide = np.zeros((1, 70001), bool)
    stored = kvb.info(io.BytesIO(kvb.encode(wide, xres=70000, yres=2 ** 32 - 1)))
    assert (stored.header_form, stored.xres, stored.yres) == ("long", 70000, 2 ** 32 - 1)
    with pytest.raises(ValueError, match=r"yres 4294967296 is more than a KVB file holds: "
                                         r"resolutions up to 4294967295 dpi$"):
        kvb.encode(wide, yres=2 ** 32)


def test_a_refused_field_leaves_no_file(tmp_path):
    target = tmp_path / "page.kvb"
    with pytest.raises(ValueError):
        kvb.write(target, SMALL, xres=70000)
    with pytest.raises(ValueError):
        kvb.Writer(target, 12, 12, row_order=2)
    assert list(tmp_path.iterdir()) == []


PAGE = kvb.encode(SMALL)
READERS = [
    lambda limit: kvb.decode(PAGE, max_pixels=limit),
    lambda limit: kvb.read(io.BytesIO(PAGE), max_pixels=limit),
    lambda limit: list(kvb.iter_rows(io.BytesIO(PAGE), max_pixels=limit)),
]


@pytest.mark.parametrize("limit", [-1, -5, 2 ** 64, 10 ** 23])
@pytest.mark.parametrize("reader", READERS, ids=["decode", "read", "iter_rows"])
def test_max_pixels_outside_0_to_2_to_the_64_minus_1_is_refused(reader, limit):
    with pytest.raises(ValueError, match=rf"^max_pixels must be a whole number from 0 \(no limit\) to "
                                         rf"18446744073709551615, not '{limit}'$"):
        reader(limit)


@pytest.mark.parametrize("limit", ["", "100", 2e8, True])
def test_max_pixels_that_is_no_whole_number_is_a_type_error(limit):
    with pytest.raises(TypeError, match="max_pixels must be None or a whole number"):
        kvb.decode(PAGE, max_pixels=limit)


def test_max_pixels_takes_the_whole_range_and_numpy_integers():
    for limit in (0, None, 144, 2 ** 64 - 1, np.uint64(2 ** 64 - 1), np.int32(144)):
        assert kvb.decode(PAGE, max_pixels=limit).shape == (12, 12)
    with pytest.raises(kvb.TooLargeError):
        kvb.decode(PAGE, max_pixels=np.int64(143))


def test_whole_array_reads_default_to_pillows_limit_and_name_the_argument():
    # A 46-byte file may declare a 65535 x 65535 page (4.3 G pixels): read
    # refuses it by default; iter_rows, in flat memory, keeps the larger limit.
    tall = kvb.encode(np.zeros((1, 65535), bool))
    declared = bytearray(tall)
    declared[12:14] = (65535).to_bytes(2, "little")  # height 65535
    assert kvb.info(io.BytesIO(bytes(declared))).height == 65535
    assert kvb.READ_MAX_PIXELS == 178956970  # twice Pillow's default Image.MAX_IMAGE_PIXELS
    with pytest.raises(kvb.TooLargeError, match=r"more than the limit of 178956970 pixels; "
                                                r"pass a larger max_pixels= \(or None for no limit\)"):
        kvb.decode(bytes(declared))
    with pytest.raises(kvb.TooLargeError, match="max_pixels="):
        kvb.read(io.BytesIO(bytes(declared)))
    rows = kvb.iter_rows(io.BytesIO(bytes(declared)), packed=True)  # header taken: 4.3 G < 2**33
    rows.close()
