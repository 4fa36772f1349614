# SPDX-License-Identifier: Apache-2.0
"""Where streams end: bytes after the coded stream, endless sources, short writes.

``cat a.kvb b.kvb`` read as page 1 without a word; /dev/zero and any file
object were copied whole before the header was read; a raw file object whose
write() took half the buffer got half a file.
"""

from __future__ import annotations

import io
import warnings

import numpy as np
import pytest
from PIL import Image

import kvb

PAGE_PIXELS = np.random.default_rng(3).random((30, 70)) < 0.3
PAGE = kvb.encode(PAGE_PIXELS)
TWO = PAGE + PAGE  # what cat a.kvb b.kvb makes


def _sources(tmp_path, data):
    path = tmp_path / "two.kvb"
    path.write_bytes(data)
    return {
        "path": lambda: str(path),
        "file object": lambda: io.BytesIO(data),
    }


READS = {
    "read": lambda source, **kw: kvb.read(source, **kw),
    "iter_rows": lambda source, **kw: np.array(list(kvb.iter_rows(source, **kw))),
}


def test_the_extension_measures_where_streams_end():
    # Without the counting kernel read bound to the module, reads would say nothing.
    assert kvb._kvb.measures_streams


@pytest.mark.parametrize("call, how", [("read", "path"), ("read", "file object"), ("decode", "bytes"),
                                       ("iter_rows", "path"), ("iter_rows", "file object")])
def test_bytes_after_the_stream_warn_with_their_count_and_refuse_when_strict(tmp_path, call, how):
    def run(**kw):
        if how == "bytes":
            return kvb.decode(TWO, **kw)
        return READS[call](_sources(tmp_path, TWO)[how](), **kw)

    with pytest.warns(kvb.TrailingBytesWarning) as caught:
        pixels = run()
    assert np.array_equal(pixels, PAGE_PIXELS)
    warning = caught[0].message
    assert (warning.trailing_bytes, warning.stream_end) == (len(PAGE), len(PAGE))
    assert f"{len(PAGE)} trailing bytes after the end of the stream at byte {len(PAGE)}" in str(warning)
    assert caught[0].filename == __file__  # points at the caller
    with pytest.raises(kvb.TrailingBytesError, match=f"{len(PAGE)} trailing bytes") as refused:
        run(strict=True)
    assert (refused.value.trailing_bytes, refused.value.stream_end) == (len(PAGE), len(PAGE))
    assert isinstance(refused.value, kvb.KvbError)


def test_a_file_that_ends_with_its_stream_reads_without_a_word(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for source in _sources(tmp_path, PAGE).values():
            assert np.array_equal(kvb.read(source(), strict=True), PAGE_PIXELS)
        assert np.array_equal(kvb.decode(PAGE, strict=True), PAGE_PIXELS)
        assert len(list(kvb.iter_rows(io.BytesIO(PAGE), strict=True))) == 30
    with pytest.warns(kvb.TrailingBytesWarning, match="1 trailing byte after"):
        kvb.decode(PAGE + b"\0")


def test_pillow_verify_refuses_trailing_bytes_and_load_warns_and_records_them(tmp_path):
    with Image.open(io.BytesIO(PAGE)) as im:
        im.verify()
    with pytest.raises(kvb.TrailingBytesError):
        Image.open(io.BytesIO(TWO)).verify()
    (tmp_path / "two.kvb").write_bytes(TWO)
    for source in (tmp_path / "two.kvb", io.BytesIO(TWO)):
        with Image.open(source) as im, pytest.warns(kvb.TrailingBytesWarning):
            im.load()
        assert im.info["trailing_bytes"] == len(PAGE)
    with Image.open(io.BytesIO(PAGE)) as im:
        im.load()
        assert "trailing_bytes" not in im.info


class Endless(io.RawIOBase):
    """A source that never ends: prefix, then zero bytes for ever; counts what it gave."""

    def __init__(self, prefix: bytes = b"") -> None:
        self.prefix = prefix
        self.given = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        n = len(buffer)
        head = self.prefix[self.given:self.given + n]
        buffer[:len(head)] = head
        buffer[len(head):n] = bytes(n - len(head))
        self.given += n
        return n


def test_dev_zero_is_refused_after_its_header():
    with pytest.raises(kvb.NotKvbError, match="^/dev/zero: not a KVB file"):
        kvb.read("/dev/zero")
    source = Endless()
    with pytest.raises(kvb.NotKvbError):
        kvb.read(source)
    assert source.given <= 1 << 20
    with pytest.raises(kvb.NotKvbError):
        kvb.iter_rows(Endless())


def test_an_endless_stream_after_a_sound_header_is_read_no_further_than_it_can_need():
    # 30 rows of 70 pixels: the stream takes at most a few kilobytes, whatever follows.
    source = Endless(PAGE[:28])
    with pytest.raises(kvb.KvbError):
        kvb.read(source)
    assert source.given < 64 << 10
    # A huge declared page is refused by max_pixels before its stream is read.
    huge = bytearray(kvb.encode(np.zeros((1, 60000), bool)))
    huge[12:14] = (60000).to_bytes(2, "little")
    source = Endless(bytes(huge[:28]))
    with pytest.raises(kvb.TooLargeError):
        kvb.read(source)
    assert source.given <= 1 << 20


class HalfWriter(io.RawIOBase):
    """A raw file object whose write() takes half of what it is given (at least 1 byte)."""

    def __init__(self) -> None:
        self.data = bytearray()
        self.calls = 0

    def writable(self) -> bool:
        return True

    def write(self, buffer) -> int:
        view = memoryview(buffer)
        n = max(1, len(view) // 2)
        self.data += view[:n]
        self.calls += 1
        return n


class FullWriter(HalfWriter):
    """A non-blocking raw object that takes nothing (write() returns None)."""

    def write(self, buffer):
        return None


def test_short_writes_of_raw_objects_are_written_until_done():
    out = HalfWriter()
    kvb.write(out, PAGE_PIXELS)
    assert bytes(out.data) == PAGE and out.calls > 1
    out = HalfWriter()
    with kvb.Writer(out, 70, 30) as writer:
        writer.write_rows(PAGE_PIXELS)
    assert bytes(out.data) == PAGE
    with Image.open(io.BytesIO(PAGE)) as im:
        out = HalfWriter()
        im.save(out, format="KVB")
    assert kvb.decode(bytes(out.data)).shape == (30, 70)


def test_a_raw_object_that_takes_nothing_is_an_error_not_a_short_file():
    with pytest.raises(BlockingIOError, match="bytes were left unwritten"):
        kvb.write(FullWriter(), PAGE_PIXELS)
    with pytest.raises(BlockingIOError):
        with kvb.Writer(FullWriter(), 70, 30) as writer:
            writer.write_rows(PAGE_PIXELS)
