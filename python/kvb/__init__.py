# SPDX-License-Identifier: Apache-2.0
"""KVB bi-level images as numpy arrays, with a Pillow plugin and streaming rows.

KVB stores 1-bit images. Everywhere in this package, pixels read **True / 1 =
black, False / 0 = white**, whatever colours the file's header names (a file
whose colour 1 is the lighter one is turned over on reading). Two layouts:

* unpacked: ``bool`` array of shape (height, width), True = black;
* packed: ``uint8`` array of shape (height, ceil(width / 8)), most significant
  bit first (pixel x is bit ``7 - x % 8`` of byte ``x // 8``), 1 = black,
  padding bits 0: the layout of ``numpy.packbits(pixels, axis=1)``, which
  ``numpy.unpackbits(packed, axis=1, count=width)`` inverts.

Rows come in the order the file stores them (``row_order`` is recorded, not
applied). A source or target is a path (``str``, ``bytes`` or
``os.PathLike``) or a binary file object.

    >>> import kvb
    >>> page = kvb.read("page.kvb")              # bool (height, width)
    >>> kvb.write("copy.kvb", page, xres=300, yres=300)
    >>> for row in kvb.iter_rows("huge.kvb"):     # one bool (width,) row at a time
    ...     pass

Errors: KvbError (``code``, ``meaning``, ``row``), with NotKvbError,
DamagedError, TooLargeError and TrailingBytesError; OSError for the file
system. Bytes after the end of the coded stream (``cat a.kvb b.kvb``) give a
TrailingBytesWarning, or with ``strict=True`` a TrailingBytesError. Decoding and
encoding release the GIL, so threads work on different files in parallel.
Importing kvb registers the "KVB" format with Pillow when Pillow is present
(see kvb.pillow).
"""

from __future__ import annotations

import contextlib
import dataclasses
import sys
import warnings
from typing import Iterator

import numpy as np

from ._errors import (DamagedError, KvbError, NotKvbError, TooLargeError, TrailingBytesError,
                      TrailingBytesWarning)
from . import _kvb, _rules, _sources

__all__ = [
    "Info", "info", "read", "write", "encode", "decode", "iter_rows", "Writer",
    "KvbError", "NotKvbError", "DamagedError", "TooLargeError", "TrailingBytesError",
    "TrailingBytesWarning", "MAX_PIXELS", "READ_MAX_PIXELS", "MAX_WIDTH",
]

__version__: str = _kvb.version

#: The default limit on width x height for streaming reads (iter_rows): 2**33
#: pixels (1 GiB packed), which their flat memory makes affordable.
MAX_PIXELS = 2 ** 33
#: The default limit for whole-image reads (read, decode), whose array costs
#: a byte a pixel: Pillow's order of limit (twice Image.MAX_IMAGE_PIXELS,
#: where Pillow refuses), about 179 million pixels.
READ_MAX_PIXELS = 2 * (1024 * 1024 * 1024 // 4 // 3)
#: The widest image a KVB file holds.
MAX_WIDTH = _kvb.max_width


@dataclasses.dataclass(frozen=True)
class Info:
    """What a KVB file's header records.

    width, height: the image size in pixels.
    xres, yres: dots per inch, 0 when not known.
    row_order: the stored row-order code: 1, or 4 for any other order.
    header_form: "short" (28 bytes) or "long" (44 bytes, for widths beyond 65535).
    colours: the (red, green, blue) colours of bit 0 and bit 1, as the header
        stores them. Arrays read from the file say True = black regardless.
    """

    width: int
    height: int
    xres: int
    yres: int
    row_order: int
    header_form: str
    colours: tuple[tuple[int, int, int], tuple[int, int, int]]

    @property
    def dpi(self) -> tuple[int, int]:
        """(xres, yres)."""
        return (self.xres, self.yres)


def info(source) -> Info:
    """The header of a KVB file as an Info; reads the header only.

    source: a path or a binary file object (whose position is restored when
    it can seek). Raises NotKvbError, DamagedError or OSError.
    """
    with _sources.source_path(source, header_only=True) as path:
        return Info(**_kvb.describe(path))


def read(source, packed: bool = False, max_pixels: int | None = READ_MAX_PIXELS,
         strict: bool = False, page: int | None = None) -> np.ndarray:
    """Decodes a whole KVB file, or one page of a PDF, into a new array.

    Returns ``bool`` of shape (height, width), True = black; with
    ``packed=True``, ``uint8`` of shape (height, ceil(width / 8)), most
    significant bit first, 1 = black, padding bits 0 (``numpy.packbits(...,
    axis=1)`` layout). The array owns the buffer the rows were decoded into.

    source: a path or a binary file object (its header, then no more than
        the stream can take).
    max_pixels: refuse (TooLargeError) a header whose width x height is more,
        before anything is allocated; None (or 0) for no limit. The default,
        READ_MAX_PIXELS, is Pillow's; iter_rows() streams larger images.
    strict: bytes after the end of the stream raise TrailingBytesError
        instead of a TrailingBytesWarning.
    page: of a PDF (or a TIFF, PNG or PBM file), the page to read, from 1; a
        PDF page must be one bi-level image, read exactly (a page of text or
        drawing raises KvbError naming what it holds). A PDF of one page
        needs none.
    Raises NotKvbError, DamagedError (a damaged or cut stream; ``row`` says how
    many rows decoded), TooLargeError, OSError.
    """
    if page is None and not _is_pdf(source):
        array, trailing, end = _read(source, packed, max_pixels)
        _report_trailing(_sources._display(source), trailing, end, strict)
        return array
    limit = _rules.pixel_limit(max_pixels)
    name = _sources._display(source)
    with _rules.naming_limit(limit):
        return _read_page(_whole(source), name, page, bool(packed), limit, strict)


def _is_pdf(source) -> bool:
    """Whether source starts as a PDF, looked at without using up what it holds:
    a regular file or a file object that can seek (others are read as KVB)."""
    if _sources.is_path(source):
        if isinstance(source, (bytes, bytearray)) and bytes(source[:4]) in (b"QXRI", b"QXRi"):
            return False  # source_path says that these bytes are data, not a path
        try:
            if not _sources._open_regular(source):
                return False
        except OSError:
            return False  # read() reports it in the usual words
        with open(source, "rb") as stream:
            return stream.read(5) == b"%PDF-"
    if not _sources._seekable(source):
        return False
    start = source.tell()
    head = source.read(5)
    source.seek(start)
    return head == b"%PDF-"


def _whole(source) -> bytes:
    """All the bytes of a path or (the rest of) a binary file object."""
    if _sources.is_path(source):
        with open(source, "rb") as stream:
            return stream.read()
    if not hasattr(source, "read"):
        raise TypeError(f"a path or a binary file object is needed, not {type(source).__name__}")
    return _read_rest(source)


def _read_rest(fileobj) -> bytes:
    chunks = []
    while chunk := fileobj.read(1 << 20):
        _sources._check_binary(chunk)
        chunks.append(bytes(chunk))
    return b"".join(chunks)


def _read_page(data: bytes, name: str, page: int | None, packed: bool, limit: int,
               strict: bool) -> np.ndarray:
    """Page page of an image file through the tool's readers (a KVB file has one)."""
    if data[:4] in (b"QXRI", b"QXRi"):
        if page not in (None, 1):
            raise KvbError(f"{name}: a KVB file holds one page, not page {page}")
        memory = _sources.memory_of(data)
        with _sources.shown_as(memory.path, name):
            array, trailing, end = _kvb.read_measured(memory.path, packed, limit)
        _report_trailing(name, trailing, end, strict, stacklevel=4)
        return array
    source = _kvb.PageSource(data, name, limit)
    if page is None:
        count = source.page_count()
        if count != 1:
            raise KvbError(f"{name}: has {count} pages: give page=N (1 to {count})")
        page = 1
    if isinstance(page, bool) or not isinstance(page, int) or page < 1:
        raise ValueError(f"page must be a whole number from 1, not {page!r}")
    found = source.page(page)
    if packed:
        return found["packed"]
    return np.unpackbits(found["packed"], axis=1, count=found["width"]).astype(bool)


def _read(source, packed, max_pixels) -> tuple[np.ndarray, int | None, int | None]:
    """read() without the report: (array, trailing bytes, offset of the stream's end; None: not measured)."""
    limit = _rules.pixel_limit(max_pixels)
    with _rules.naming_limit(limit), _sources.source_path(source, max_pixels=limit) as path:
        return _kvb.read_measured(path, bool(packed), limit)


def _report_trailing(name: str, trailing: int | None, end: int | None, strict: bool,
                     stacklevel: int = 3) -> None:
    """Says that bytes follow the stream: TrailingBytesError when strict, else a warning."""
    if not trailing:
        return
    message = f"{name}: {_kvb.trailing_detail(trailing, end)}"
    if strict:
        raise TrailingBytesError(message, trailing, end)
    warnings.warn(TrailingBytesWarning(message + " (ignored; strict=True refuses them)",
                                       trailing, end), stacklevel=stacklevel)


def decode(data, packed: bool = False, max_pixels: int | None = READ_MAX_PIXELS,
           strict: bool = False) -> np.ndarray:
    """Decodes the bytes of a KVB file (any bytes-like object) into a new array.

    Returns, as read(), ``bool`` of shape (height, width), True = black; with
    ``packed=True``, ``uint8`` of shape (height, ceil(width / 8)), most
    significant bit first, 1 = black, padding bits 0. max_pixels and strict
    as read(); raises as read().
    """
    limit = _rules.pixel_limit(max_pixels)
    memory = _sources.memory_of(data)
    with _rules.naming_limit(limit), _sources.shown_as(memory.path, "<bytes>"):
        array, trailing, end = _kvb.read_measured(memory.path, bool(packed), limit)
    _report_trailing("<bytes>", trailing, end, strict)
    return array


def _rows_of(array, width: int | None, *, single_row_ok: bool = False) -> tuple[np.ndarray, bool, int]:
    """array as C-contiguous one-byte rows: (rows, packed, width)."""
    if _is_pillow_image(array):
        # numpy.asarray of a mode "1" image reads True = white: take its bits as black instead.
        if array.mode != "1":
            raise TypeError(f"a Pillow image of mode {array.mode} is not bi-level; use img.convert(\"1\") first")
        width = array.size[0]
        packed = np.frombuffer(array.tobytes("raw", "1;I"), dtype=np.uint8)
        return packed.reshape(array.size[1], (width + 7) // 8), True, width
    if not isinstance(array, np.ndarray):
        array = np.asarray(array)
    if single_row_ok and array.ndim == 1:
        array = array[np.newaxis, :]
    if array.ndim != 2:
        raise ValueError(f"expected a 2-D array of rows, got shape {array.shape}")
    if width is not None:
        if array.dtype != np.uint8:
            raise TypeError(f"packed rows (width given) must be uint8, not {array.dtype}; "
                            "numpy.packbits(pixels, axis=1) makes them")
        width = int(width)
        if not 0 <= width <= MAX_WIDTH:
            raise ValueError(f"width {width} is outside 0 to {MAX_WIDTH}")
        if array.shape[1] != (width + 7) // 8:
            raise ValueError(f"packed rows of width {width} have {(width + 7) // 8} bytes, "
                             f"not {array.shape[1]}")
        return np.ascontiguousarray(array), True, width
    if array.dtype == np.bool_:
        return np.ascontiguousarray(array), False, array.shape[1]
    if array.dtype.kind in "iu":
        if array.size and (array.max() > 1 or (array.dtype.kind == "i" and array.min() < 0)):
            raise ValueError("integer pixels must be 0 (white) or 1 (black); for 8-bit grey use "
                             "array < 128, for packed rows pass width=")
        return np.ascontiguousarray(array, dtype=np.uint8), False, array.shape[1]
    raise TypeError(f"pixels must be bool or 0/1 integers (True / 1 = black), not {array.dtype}; "
                    "threshold first, e.g. array < 0.5")


def _is_pillow_image(obj) -> bool:
    image = sys.modules.get("PIL.Image")
    return image is not None and isinstance(obj, image.Image)


def write(target, array, xres: int = 0, yres: int = 0, row_order: int = 1,
          width: int | None = None) -> None:
    """Encodes an image into a KVB file.

    array: ``bool`` (or 0/1 integer) of shape (height, width), True / 1 =
        black; or, with ``width=`` given, packed ``uint8`` of shape (height,
        ceil(width / 8)), most significant bit first, 1 = black (padding bits
        are ignored). Non-contiguous arrays and other integer types are
        converted once; floats are refused with TypeError. A Pillow image of
        mode "1" is taken with its black pixels as True.
    target: a path (written to a temporary name beside it and renamed into
        place once complete, so a failure leaves it as it was) or a binary
        file object (written once the image is complete).
    xres, yres: dots per inch to record (0: not known): up to 65535, or for
        an image wider or taller than 65535 pixels up to 2**32 - 1.
    row_order: the row-order code to record: 1, or 4.
    Raises TypeError or ValueError for arrays it cannot take and for fields
    the header cannot record, TooLargeError
    for more than MAX_PIXELS pixels (which default reads refuse), OSError for
    the file system, KvbError when the module fails.
    """
    rows, packed, width = _rows_of(array, width)
    fields = _rules.header_fields(width, rows.shape[0], xres, yres, row_order)
    out = _sources.Target(target)
    try:
        with out.errors():
            _kvb.write(out.path, rows, packed, width, *fields)
        out.commit()
    except BaseException:
        out.discard()
        raise


def encode(array, xres: int = 0, yres: int = 0, row_order: int = 1, width: int | None = None) -> bytes:
    """The bytes of a KVB file of array.

    array: ``bool`` (or 0/1 integer) of shape (height, width), True / 1 =
        black; or, with ``width=``, packed ``uint8`` of shape (height,
        ceil(width / 8)), most significant bit first, 1 = black. The other
        arguments and the errors are those of write().
    """
    rows, packed, width = _rows_of(array, width)
    fields = _rules.header_fields(width, rows.shape[0], xres, yres, row_order)
    memory = _kvb.MemoryFile()
    with _sources.shown_as(memory.path, "<bytes>"):
        _kvb.write(memory.path, rows, packed, width, *fields)
    return memory.read()


def iter_rows(source, packed: bool = False, block_rows: int | None = None,
              max_pixels: int | None = MAX_PIXELS, strict: bool = False) -> Iterator[np.ndarray]:
    """Decodes a KVB file row by row, for pages too large to hold.

    Yields ``bool`` rows of shape (width,), True = black, or with
    ``packed=True`` ``uint8`` rows of shape (ceil(width / 8),), most
    significant bit first, 1 = black, padding bits 0. With ``block_rows=n``
    it yields 2-D blocks of n rows instead (the last one may be shorter):
    (n, width) or (n, ceil(width / 8)). Each block is a new array (rows are
    views of the block they came in); memory stays flat in the height.

    The file is opened and its header checked at the call (NotKvbError,
    TooLargeError, OSError are raised then); decoding runs on a thread of its
    own, a block or two ahead. A file object is copied into memory first (its
    coded bytes, not the pixels; no more than the header's size can take); a
    path is read as it is. A damaged stream raises DamagedError after the
    rows before the damage. Bytes after the end of the stream give a
    TrailingBytesWarning after the last row (strict=True: TrailingBytesError).
    Closing the generator (or dropping it) stops the decoding.
    """
    if block_rows is not None and int(block_rows) < 1:
        raise ValueError("block_rows must be at least 1")
    limit = _rules.pixel_limit(max_pixels)
    with contextlib.ExitStack() as stack:
        stack.enter_context(_rules.naming_limit(limit))
        path = stack.enter_context(_sources.source_path(source, max_pixels=limit))
        if block_rows is None:
            probe = _kvb.describe(path)
            row_bytes = (probe["width"] + 7) // 8 if packed else probe["width"]
            chunk = max(1, _ROW_BLOCK_BYTES // max(1, row_bytes))
        else:
            chunk = int(block_rows)
        reader = _kvb.RowReader(path, bool(packed), min(chunk, 0xFFFFFFFF), limit)
        return _stream(stack.pop_all(), reader, block_rows is None, _sources._display(source),
                       bool(strict))


# The size of the blocks that iter_rows decodes ahead when it yields single rows.
_ROW_BLOCK_BYTES = 1 << 18


def _stream(stack: contextlib.ExitStack, reader, single_rows: bool, name: str,
            strict: bool) -> Iterator[np.ndarray]:
    with stack:
        try:
            while True:
                block = reader.next()
                if block is None:
                    _report_trailing(name, reader.trailing_bytes, reader.stream_end, strict)
                    return
                if single_rows:
                    yield from block
                else:
                    yield block
        finally:
            reader.close()


class Writer:
    """Writes a KVB file row by row, for pages too large to hold.

        with kvb.Writer("huge.kvb", width=20000, height=30000, xres=600, yres=600) as out:
            for block in blocks:          # bool (n, width), True = black
                out.write_rows(block)

    width, height: the image size; exactly height rows must be written.
    packed: False (default): blocks are ``bool`` / 0-1 integer (n, width),
        True / 1 = black; True: ``uint8`` (n, ceil(width / 8)), most
        significant bit first, 1 = black. A 1-D array is one row.
    xres, yres, row_order: as write().
    Encoding runs on a thread of its own; write_rows() returns once its rows
    are taken. The target (as write()) is complete at close(); a Writer
    closed early, or left by an exception, leaves no file behind.
    """

    def __init__(self, target, width: int, height: int, xres: int = 0, yres: int = 0,
                 row_order: int = 1, packed: bool = False) -> None:
        width, height = int(width), int(height)
        if not 0 <= width <= MAX_WIDTH:
            raise ValueError(f"width {width} is outside 0 to {MAX_WIDTH}")
        if not 0 <= height <= 0xFFFFFFFF:
            raise ValueError(f"height {height} is outside 0 to {0xFFFFFFFF}")
        fields = _rules.header_fields(width, height, xres, yres, row_order)
        self.width = width
        self.height = height
        self.packed = bool(packed)
        self._target = _sources.Target(target)
        try:
            with self._target.errors():
                self._writer = _kvb.RowWriter(self._target.path, width, height, *fields)
        except BaseException:
            self._target.discard()
            raise
        self._open = True

    @property
    def rows_written(self) -> int:
        """Rows handed over so far."""
        return self._writer.rows_written

    def write_rows(self, block) -> None:
        """Adds the rows of block below those written so far.

        block: (n, width) ``bool`` / 0-1 integers, True / 1 = black; with
        ``packed=True``, (n, ceil(width / 8)) ``uint8``, most significant bit
        first, 1 = black; a 1-D array is one row. Returns once the encoder
        has taken the rows (block may then be reused).
        """
        if not self._open:
            raise ValueError("write to a closed kvb.Writer")
        rows, packed, _ = _rows_of(block, self.width if self.packed else None, single_row_ok=True)
        if not packed and rows.shape[1] != self.width:
            raise ValueError(f"rows of width {self.width} needed, not {rows.shape[1]}")
        try:
            with self._target.errors():
                self._writer.write(rows, packed)
        except KvbError:
            self.abort()
            raise
        except OSError:
            self.abort()
            raise

    def close(self) -> None:
        """Finishes the file; ValueError when fewer than height rows were written."""
        if not self._open:
            return
        try:
            with self._target.errors():
                self._writer.finish()
            self._target.commit()
        except BaseException:
            self.abort()
            raise
        self._open = False

    def abort(self) -> None:
        """Stops writing and removes what was written."""
        if self._open:
            self._open = False
            self._writer.abort()
            self._target.discard()

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, kind, value, traceback) -> None:
        if kind is None:
            self.close()
        else:
            self.abort()

    def __del__(self) -> None:
        if getattr(self, "_open", False):
            self.abort()


try:
    from . import pillow as _pillow  # noqa: F401  (registers the format with Pillow)
except ImportError:
    pass
