# SPDX-License-Identifier: Apache-2.0
"""Pages of the source files, their pixel hash, and the outputs written from them.

A page's pixels are normalised the way ``kvb hash`` normalises them: packed rows, most
significant bit first, 1 = black, the padding bits of each row 0. The hash is the SHA-256 of
those rows, top row first; the page's width and height are compared beside it, since the hash
alone does not tell a 16 x 2 page from an 8 x 4 one.

Sources are chosen by their content (the first bytes, as ``kvb`` chooses its inputs), never by
their names, and only regular files are opened. They are read with the ``kvb`` tool's own
readers (in the package's extension: a page streams from the file into the KVB file a row at a
time, hashed on the way, orientation applied as ``kvb hash`` applies it), so that a page of any
size the host library's limit allows converts in little memory. Every image of a file is a
page: every directory of a TIFF, every page of a PDF, every image of a PBM stream.

TIFF sources are decoded a second time, independently of the reader: by libtiff's strip and
tile entries with every libtiff warning taken as an error, and its rows hashed the same way
(``check``). A page is proved only when the written KVB file decodes to the reader's pixels and
those are the pixels of the second decode; a directory chain that the second decode cannot
follow to its end fails the pages it does not reach. A PDF page is the one bi-level image it
paints, read by the tool's PDF reader; there is no second decode of it, and a page that holds
anything else (text, drawing, several images) fails with the reader's words.

A PNG or PNM page that the readers do not take as bi-level (8-bit grey that holds only black and
white, which ``kvb`` reads only with a threshold) is read with Pillow, which takes it or gives
the reason; nothing is thresholded behind the archivist's back.

Outputs are written beside their final name under a temporary name (TEMP_PREFIX...), flushed to
disk, proved and only then renamed over the final name, so no reader ever sees a partial file.
"""

from __future__ import annotations

import dataclasses
import hashlib
import os
import secrets

import numpy as np

import kvb
from kvb import _kvb

# Temporary outputs start with this; a run removes the ones a dead worker left.
TEMP_PREFIX = ".kvb-tmp-"

# Output names: kvb's own rule (BASE.kvb for one page, BASE-01.kvb ... for several).
KVB_EXTENSION = ".kvb"


class PageError(Exception):
    """A page (or a whole source) that cannot be taken; the message is the reason."""


def reason_of(error: BaseException) -> str:
    """A failure in words: the host library's message, or the system's for a file that cannot be written."""
    if isinstance(error, (PageError, kvb.KvbError)):
        return str(error)
    if isinstance(error, OSError) and error.strerror:
        where = f"{error.filename}: " if error.filename else ""
        return f"cannot write {where}{error.strerror}"
    return f"{type(error).__name__}: {error}"


def output_name(base: str, number: int, count: int) -> str:
    """BASE.kvb for the only page of a source, BASE-N.kvb for page N of several, N padded as kvb pads it."""
    return _kvb.page_file_name(base, KVB_EXTENSION, number, count)


def pixel_hash(packed: np.ndarray) -> str:
    """SHA-256 (hex) of packed rows, 1 = black, padding 0: the hash ``kvb hash`` prints."""
    return hashlib.sha256(np.ascontiguousarray(packed, dtype=np.uint8).data).hexdigest()


@dataclasses.dataclass
class Source:
    """A file under SRC as the walk sees it: its kind by content, or why it is left alone."""

    kind: str | None  # "tiff", "pdf", "png", "pnm"; None: left alone
    reason: str | None  # why it is left alone
    size: int = 0
    mtime_ns: int = 0


def look_at(path: str, max_pixels: int = kvb.MAX_PIXELS) -> Source:
    """What the file at path is, read from its first bytes; a FIFO or device is never waited on."""
    path = os.fspath(path)
    found = _kvb.SourcePages(path, os.path.basename(path), max_pixels)
    if found.error is not None:
        return Source(None, found.error, found.size, found.mtime_ns)
    if found.format is None:
        return Source(None, "not a PBM, PNG, TIFF or PDF file (by its content)", found.size, found.mtime_ns)
    return Source(found.format, None, found.size, found.mtime_ns)


# ---- Pillow, for PNG and PNM pages the readers do not take --------------------------------------


def _luminance(rgb) -> int:
    return 299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2]


def normalise(image) -> np.ndarray:
    """Packed rows of a Pillow image, 1 = black, padding 0; PageError if it is not bi-level."""
    width = image.size[0]
    if image.mode == "1":
        height = image.size[1]
        if not width or not height:
            return np.zeros((height, (width + 7) // 8), dtype=np.uint8)
        packed = np.frombuffer(image.tobytes("raw", "1;I"), dtype=np.uint8).reshape(height, (width + 7) // 8)
        packed = packed.copy()
        if width % 8:
            packed[:, -1] &= np.uint8((0xFF00 >> (width % 8)) & 0xFF)
        return packed
    if image.mode in ("P", "L"):
        pixels = np.asarray(image)
        if image.mode == "P":
            palette = image.getpalette() or []
            entries = [tuple(palette[i:i + 3]) for i in range(0, min(len(palette), 6), 3)]
            if len(palette) > 6:
                raise PageError(f"a palette image of {len(palette) // 3} colours is not bi-level")
            entries += [(0, 0, 0)] * (2 - len(entries))
            if pixels.size and int(pixels.max()) > 1:
                raise PageError("a palette image with pixels beyond its two colours")
            one_is_dark = _luminance(entries[1]) <= _luminance(entries[0])
            black = pixels == (1 if one_is_dark else 0)
        else:
            if pixels.size and not np.all((pixels == 0) | (pixels == 255)):
                raise PageError("a grey image with levels other than black and white is not bi-level")
            black = pixels == 0
        return np.packbits(black, axis=1)
    raise PageError(f"a {image.mode} image is not bi-level; only 1-bit pages are migrated")


def pillow_page(path: str, reason: str, max_pixels: int) -> tuple[np.ndarray, int, int, int, int]:
    """(packed, width, height, xres, yres) of a single-image PNG or PNM through Pillow.

    PageError with the readers' reason when Pillow does not take it either.
    """
    from PIL import Image

    try:
        with Image.open(path) as image:
            width, height = image.size
            _kvb.check_pixel_limit("the page", width, height, max_pixels)  # the readers' reason stands
            Image.MAX_IMAGE_PIXELS = None  # the host library's limit, checked above
            image.load()
            packed = normalise(image)
            dpi = image.info.get("dpi") or (0, 0)
    except PageError as error:
        raise PageError(reason if "bi-level" not in str(error) else str(error)) from error
    except Exception as error:  # Pillow raises many types; the readers' words are the reason
        raise PageError(reason) from error
    res = tuple(int(round(float(v))) if 0 < float(v) < 2**32 else 0 for v in dpi)
    return packed, width, height, res[0], res[1]


# ---- Outputs -------------------------------------------------------------------------------------


def temporary_name(final: str) -> str:
    folder, name = os.path.split(final)
    return os.path.join(folder, f"{TEMP_PREFIX}{secrets.token_hex(8)}-{name}")


def write_durably(final: str, data: bytes) -> str:
    """Writes data to a new temporary file beside final, flushed to disk; returns its name."""
    os.makedirs(os.path.dirname(final), exist_ok=True)
    temporary = temporary_name(final)
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
    except BaseException:
        remove_quietly(temporary)
        raise
    return temporary


def flush_to_disk(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def kvb_pixels(path: str, max_pixels: int = kvb.MAX_PIXELS) -> tuple[int, int, str]:
    """Width, height and pixel hash of a written KVB file, decoded from the file a row at a time."""
    return tuple(_kvb.hash_kvb(os.fspath(path), max_pixels))


def file_pixels(path: str, max_pixels: int = kvb.MAX_PIXELS) -> list[tuple[int, int, str]]:
    """Width, height and pixel hash of every page of an image file, by the tool's readers.

    PageError with the reader's reason when a page cannot be read.
    """
    path = os.fspath(path)
    source = _kvb.SourcePages(path, os.path.basename(path), max_pixels)
    counted = source.count()
    if counted["error"] is not None:
        raise PageError(counted["error"])
    found = []
    for number in range(1, counted["pages"] + 1):
        page = source.convert(number)
        if "error" in page:
            raise PageError(page["error"])
        found.append((page["width"], page["height"], page["hash"]))
    return found



def check(path: str, max_pixels: int = kvb.MAX_PIXELS) -> tuple[list, str | None]:
    """The second decode of a TIFF: ([(width, height, hash) or reason for each page], chain).

    chain is None when the directory chain ends where it should, else why it breaks after the
    pages listed.
    """
    found = _kvb.check_tiff(os.fspath(path), max_pixels)
    pages = [page["error"] if "error" in page else (page["width"], page["height"], page["hash"])
             for page in found["pages"]]
    return pages, found["chain"]


def tiff_proof(path: str, expected: list[tuple[int, int, str]], max_pixels: int = kvb.MAX_PIXELS) -> str | None:
    """None when both decodes of the TIFF at path give exactly the expected pages, else why not."""
    try:
        if file_pixels(path, max_pixels) != expected:
            return "the TIFF's pages, read back, are not the recorded ones"
    except PageError as error:
        return f"the TIFF cannot be read back: {error}"
    pages, chain = check(path, max_pixels)
    if chain is not None:
        return f"the TIFF's second decode: {chain}"
    if pages != expected:
        return "the TIFF's pages, decoded by libtiff, are not the recorded ones"
    return None


def pdf_proof(path: str, expected: list[tuple[int, int, str]], max_pixels: int = kvb.MAX_PIXELS) -> str | None:
    """None when the PDF at path, read back by the tool's PDF reader, gives exactly the expected pages."""
    try:
        if file_pixels(path, max_pixels) != expected:
            return "the PDF's pages, read back, are not the recorded ones"
    except PageError as error:
        return f"the PDF cannot be read back: {error}"
    return None
