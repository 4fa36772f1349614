# SPDX-License-Identifier: Apache-2.0
"""Bad input of every kind: the right exception type, the result code and the row, never a crash."""

from __future__ import annotations

import errno
import io
import os
import pickle

import numpy as np
import pytest

import kvb
from conftest import KVB_DATA

PAGE = (KVB_DATA / "ccitt1.kvb").read_bytes()
HEIGHT = 2376


def damaged_middle(data: bytes) -> bytes:
    rng = np.random.default_rng(3)
    out = bytearray(data)
    out[5000:5100] = rng.integers(0, 256, 100, dtype=np.uint8).tobytes()
    return bytes(out)


# (case, file bytes, exception type, result code)
BAD_FILES = [
    ("text", b"P4\n1 1\n\x00", kvb.NotKvbError, None),
    ("empty", b"", kvb.NotKvbError, None),
    ("cut header", PAGE[:10], kvb.DamagedError, None),
    ("cut stream", PAGE[:3000], kvb.DamagedError, -7),
    ("cut before the last row", PAGE[:-1], kvb.DamagedError, -7),
    ("damaged stream", damaged_middle(PAGE), kvb.DamagedError, -7),
]


@pytest.mark.parametrize("case, data, error, code", BAD_FILES, ids=[c[0] for c in BAD_FILES])
def test_bad_files_raise_their_type_through_path_file_object_bytes_and_rows(tmp_path, case, data, error, code):
    path = tmp_path / "bad.kvb"
    path.write_bytes(data)
    readers = [
        lambda: kvb.read(path),
        lambda: kvb.read(io.BytesIO(data), packed=True),
        lambda: kvb.decode(data),
        lambda: list(kvb.iter_rows(path)),
    ]
    for read in readers:
        with pytest.raises(error) as caught:
            read()
        assert caught.value.code == code
        assert isinstance(caught.value, kvb.KvbError)
        if code is not None:
            assert caught.value.meaning == "failed read"
            assert 0 <= caught.value.row < HEIGHT
            assert f"row {caught.value.row} of {HEIGHT}" in str(caught.value)
    with pytest.raises(error):
        kvb.read(path)
    # Messages name what the caller passed, not an internal file.
    with pytest.raises(error, match="<bytes>"):
        kvb.decode(data)
    with pytest.raises(error, match=str(path)):
        kvb.read(path)


def test_header_errors_come_from_info_too(tmp_path):
    with pytest.raises(kvb.NotKvbError):
        kvb.info(io.BytesIO(b"GIF89a" + bytes(40)))
    with pytest.raises(kvb.DamagedError):
        kvb.info(io.BytesIO(PAGE[:10]))


def test_file_system_errors_are_oserror(tmp_path):
    with pytest.raises(IsADirectoryError):
        kvb.read(tmp_path)
    with pytest.raises(IsADirectoryError):
        kvb.info(tmp_path)
    with pytest.raises(FileNotFoundError):
        kvb.read(tmp_path / "missing.kvb")
    with pytest.raises(FileNotFoundError):
        kvb.iter_rows(tmp_path / "missing.kvb")
    with pytest.raises(FileNotFoundError, match="missing-folder"):
        kvb.write(tmp_path / "missing-folder" / "x.kvb", np.zeros((2, 2), bool))
    with pytest.raises(IsADirectoryError):
        kvb.write(tmp_path, np.zeros((2, 2), bool))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_a_full_device_is_oserror_from_write_and_from_writer():
    with pytest.raises(OSError) as caught:
        kvb.write("/dev/full", np.ones((64, 64), bool))
    assert caught.value.errno == errno.ENOSPC
    with pytest.raises(OSError) as caught:
        with kvb.Writer("/dev/full", 64, 2) as out:
            out.write_rows(np.ones((2, 64), bool))
    assert caught.value.errno == errno.ENOSPC


def test_sources_of_the_wrong_kind_are_type_errors():
    with pytest.raises(TypeError, match="path or a binary file object"):
        kvb.read(42)
    with pytest.raises(TypeError, match="binary file object"):
        kvb.read(io.StringIO("QXRI"))
    with pytest.raises(TypeError, match="kvb.decode"):
        kvb.read(PAGE)
    with pytest.raises(TypeError):
        kvb.decode("not bytes")


@pytest.mark.parametrize("array, kwargs, error", [
    (np.zeros((4, 9)), {}, TypeError),                              # float pixels
    (np.full((4, 9), 255, np.uint8), {}, ValueError),               # 8-bit grey, not 0/1
    (np.zeros((2, 4, 9), bool), {}, ValueError),                    # not 2-D
    (np.zeros((4, 1), np.uint8), {"width": 9}, ValueError),         # width 9 needs 2 bytes
    (np.zeros((4, 2), bool), {"width": 9}, TypeError),              # packed rows not uint8
    (np.zeros((4, 1), np.uint8), {"width": -1}, ValueError),
], ids=["float", "grey", "3-D", "packed too narrow", "packed bool", "negative width"])
def test_arrays_it_cannot_take_are_refused_before_anything_is_written(tmp_path, array, kwargs, error):
    with pytest.raises(error):
        kvb.write(tmp_path / "x.kvb", array, **kwargs)
    with pytest.raises(error):
        kvb.encode(array, **kwargs)
    assert list(tmp_path.iterdir()) == []


def test_failed_write_keeps_the_existing_target(tmp_path):
    target = tmp_path / "page.kvb"
    target.write_bytes(PAGE)
    with pytest.raises(RuntimeError):
        with kvb.Writer(target, 16, 4) as out:
            out.write_rows(np.ones((2, 16), bool))
            raise RuntimeError("stop")
    with pytest.raises(ValueError, match="closed after 1 of 4 rows"):
        with kvb.Writer(target, 16, 4) as out:
            out.write_rows(np.ones(16, bool))
    assert target.read_bytes() == PAGE
    assert sorted(p.name for p in tmp_path.iterdir()) == ["page.kvb"]


def test_max_pixels_refuses_a_header_larger_than_allowed():
    with pytest.raises(kvb.TooLargeError, match="more than the limit of 4105727 pixels"):
        kvb.decode(PAGE, max_pixels=1728 * 2376 - 1)
    with pytest.raises(kvb.TooLargeError):
        kvb.iter_rows(io.BytesIO(PAGE), max_pixels=1000)
    assert kvb.decode(PAGE, max_pixels=1728 * 2376).shape == (2376, 1728)
    assert kvb.decode(PAGE, max_pixels=None).shape == kvb.decode(PAGE, max_pixels=0).shape == (2376, 1728)


def test_errors_keep_code_meaning_and_row_through_pickle():
    with pytest.raises(kvb.DamagedError) as caught:
        kvb.decode(PAGE[:3000])
    back = pickle.loads(pickle.dumps(caught.value))
    assert type(back) is kvb.DamagedError
    assert (back.code, back.meaning, back.row, str(back)) == (
        caught.value.code, caught.value.meaning, caught.value.row, str(caught.value))


def test_mutated_files_decode_or_raise_kvb_errors_and_never_crash():
    small = kvb.encode(np.random.default_rng(1).random((40, 70)) < 0.2)
    rng = np.random.default_rng(2)
    for _ in range(300):
        data = bytearray(small)
        for at in rng.integers(0, len(data), rng.integers(1, 6)):
            data[at] = rng.integers(0, 256)
        data = bytes(data[:rng.integers(1, len(data) + 1)])
        readers = (lambda: kvb.decode(data, max_pixels=1 << 16),
                   lambda: list(kvb.iter_rows(io.BytesIO(data), packed=True, max_pixels=1 << 16)))
        for read in readers:
            try:
                read()
            except kvb.KvbError:
                pass
