"""Pages of the source images, their pixel hash, and the outputs written from them.

A page's pixels are normalised the way ``kvb hash`` normalises them: packed rows, most
significant bit first, 1 = black, the padding bits of each row 0. The hash is the SHA-256 of
those rows, top row first; the page's width and height are compared beside it, since the hash
alone does not tell a 16 x 2 page from an 8 x 4 one.

Sources are read with the ``kvb`` tool's own readers (in the package's extension: packed rows
and their hash straight from the file, orientation applied as ``kvb hash`` applies it), and with
Pillow where those do not take a page: TIFF (every page, any compression Pillow decodes), PNG
and PBM/PNM. A page Pillow refuses too is failed with Pillow's reason; a page whose rows the
tool's readers find damaged is failed even where Pillow decodes it. Only bi-level pages are
taken: mode "1", a palette of at most two entries (the darker one is black, as ``kvb`` reads a
two-colour PNG), or grey that holds only 0 and 255. Anything else is refused with its reason;
nothing is thresholded behind the archivist's back.

Outputs are written beside their final name under a temporary name (TEMP_PREFIX...), flushed to
disk, proved and only then renamed over the final name, so no reader ever sees a partial file.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import dataclasses
import hashlib
import io
import os
import platform
import secrets
import threading
from typing import Iterator

import numpy as np
from PIL import Image, ImageFile

import kvb
from kvb import _kvb

# Source kinds by suffix (compared in lower case).
SUFFIXES = {".tif": "tiff", ".tiff": "tiff", ".png": "png", ".pbm": "pnm", ".pnm": "pnm", ".pdf": "pdf"}

# Temporary outputs start with this; a run removes the ones a dead worker left.
TEMP_PREFIX = ".kvb-tmp-"

# Pages above this many pixels are refused rather than decoded (Pillow holds a byte a pixel).
MAX_PIXELS = 1 << 30

Image.MAX_IMAGE_PIXELS = MAX_PIXELS
ImageFile.LOAD_TRUNCATED_IMAGES = False


class PageError(Exception):
    """A page (or a whole source) that cannot be taken; the message is the reason."""


# libtiff reports a damaged strip (a bad code word, a premature end of data) to its error handler
# and goes on with the rows it could decode; Pillow leaves that to the handler, which prints it.
# This handler keeps the messages per thread instead, so that such a page fails with them.
_tiff_errors = threading.local()
_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p)


def _on_tiff_error(module, text, arguments):
    where = (module or b"libtiff").decode(errors="replace")
    if "Directory" in where:
        # Finding the next page's directory (TIFFAdvanceDirectory): a chain that breaks after this
        # page, which page_count() reports, not damage to this page's rows.
        return
    message = (text or b"").decode(errors="replace")
    if _vsnprintf is not None:
        buffer = ctypes.create_string_buffer(512)
        _vsnprintf(buffer, len(buffer), text, arguments)
        message = buffer.value.decode(errors="replace")
    found = getattr(_tiff_errors, "messages", None)
    if found is not None and len(found) < 8:
        found.append(f"{where}: {message}")


def _install_tiff_handler():
    """Installs the handler in the libtiff that Pillow uses; None where it cannot be found."""
    name = ctypes.util.find_library("tiff")
    try:
        library = ctypes.CDLL(name or "libtiff.so.6")
        library.TIFFSetErrorHandler.restype = ctypes.c_void_p
        library.TIFFSetErrorHandler.argtypes = [_HANDLER]
    except (OSError, AttributeError):
        return None
    handler = _HANDLER(_on_tiff_error)
    library.TIFFSetErrorHandler(handler)
    return handler


# A va_list is passed as a pointer on these (the format's arguments can be read back).
_vsnprintf = None
if platform.machine() in ("x86_64", "AMD64", "aarch64", "arm64"):
    _vsnprintf = ctypes.CDLL(None).vsnprintf
    _vsnprintf.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_void_p]
_tiff_handler = _install_tiff_handler()


class _TiffErrors:
    """Collects libtiff's error messages on this thread while a page is decoded."""

    def __enter__(self):
        _tiff_errors.messages = self.messages = []
        return self

    def __exit__(self, *exc):
        _tiff_errors.messages = None


@dataclasses.dataclass
class Page:
    number: int  # from 1
    width: int
    height: int
    xres: int  # dots per inch, 0 when the source has none
    yres: int
    packed: np.ndarray  # uint8 (height, ceil(width / 8)), 1 = black, padding 0
    known_digest: str | None = None  # the hash of packed, where the reader gave it

    @property
    def digest(self) -> str:
        if self.known_digest is None:
            self.known_digest = pixel_hash(self.packed)
        return self.known_digest


def kind_of(name: str) -> str | None:
    """The source kind of a file name ("tiff", "png", "pnm"), or None for other files."""
    return SUFFIXES.get(os.path.splitext(name)[1].lower())


def pixel_hash(packed: np.ndarray) -> str:
    """SHA-256 (hex) of packed rows, 1 = black, padding 0: the hash ``kvb hash`` prints."""
    return hashlib.sha256(np.ascontiguousarray(packed, dtype=np.uint8).data).hexdigest()


def _clear_padding(packed: np.ndarray, width: int) -> np.ndarray:
    if width % 8 and packed.size:
        packed[:, -1] &= np.uint8((0xFF00 >> (width % 8)) & 0xFF)
    return packed


def _luminance(rgb) -> int:
    return 299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2]


def normalise(image: Image.Image) -> np.ndarray:
    """Packed rows of a Pillow image, 1 = black, padding 0; PageError if it is not bi-level."""
    width = image.size[0]
    if image.mode == "1":
        # Pillow's "1" is 0 = black, 255 = white; its packer "1;I" writes 1 for 0, padding 0.
        height = image.size[1]
        if not width or not height:
            return np.zeros((height, (width + 7) // 8), dtype=np.uint8)
        packed = np.frombuffer(image.tobytes("raw", "1;I"), dtype=np.uint8).reshape(height, (width + 7) // 8)
        return _clear_padding(packed.copy() if width % 8 else packed, width)
    if image.mode in ("P", "L"):
        pixels = np.asarray(image)
        if image.mode == "P":
            palette = image.getpalette() or []
            entries = [tuple(palette[i:i + 3]) for i in range(0, min(len(palette), 6), 3)]
            if len(palette) > 6:
                raise PageError(f"a palette image of {len(palette) // 3} colours is not bi-level")
            entries += [(0, 0, 0)] * (2 - len(entries))  # an entry the file lacks is black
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


def _resolution(image: Image.Image, kind: str) -> tuple[int, int]:
    if kind == "tiff":
        tags = image.tag_v2
        if 282 not in tags or 283 not in tags:
            return 0, 0
        unit = tags.get(296, 2)
        scale = {2: 1.0, 3: 2.54}.get(unit)
        if scale is None:
            return 0, 0
        values = (float(tags[282]) * scale, float(tags[283]) * scale)
    else:
        dpi = image.info.get("dpi")
        if not dpi:
            return 0, 0
        values = (float(dpi[0]), float(dpi[1]))
    return tuple(int(round(v)) if 0 < v < 2**32 else 0 for v in values)


def _page(image: Image.Image, kind: str, number: int) -> Page:
    width, height = image.size
    if width * height > MAX_PIXELS:
        raise PageError(f"a page of {width} x {height} pixels is larger than {MAX_PIXELS} pixels")
    with _TiffErrors() as errors:
        image.load()
    if errors.messages:
        raise PageError("damaged: " + "; ".join(errors.messages))
    packed = normalise(image)
    xres, yres = _resolution(image, kind)
    return Page(number, width, height, xres, yres, packed)


def reason_of(error: BaseException) -> str:
    text = str(error).strip() or type(error).__name__
    return text if isinstance(error, PageError) else f"{type(error).__name__}: {text}"


def read_source(path: str) -> tuple[os.stat_result, bytes]:
    """The file's bytes and its status as it was read; PageError if it changed meanwhile."""
    with open(path, "rb") as f:
        before = os.fstat(f.fileno())
        data = f.read()
        after = os.fstat(f.fileno())
    if (before.st_size, before.st_mtime_ns) != (after.st_size, after.st_mtime_ns) or len(data) != after.st_size:
        raise PageError("the file changed while it was read")
    return after, data


def page_count(data: bytes, kind: str) -> tuple[int, str | None]:
    """How many pages can be reached, and why the one after them cannot (None: the file ends there).

    A TIFF whose chain of pages breaks (a cut file, a damaged page directory) still gives the
    pages before the break. PageError when the file cannot be opened at all.
    """
    if kind == "pdf":  # the tool's reader only: every page is proved like a TIFF's
        try:
            return _kvb.PageSource(data, "source", MAX_PIXELS).page_count(), None
        except kvb.KvbError as error:
            raise PageError(_without_name(str(error), "source")) from error
    try:
        image = Image.open(io.BytesIO(data))
    except Exception as error:  # Pillow raises many types for a bad file
        raise PageError(reason_of(error)) from error
    with image:
        if kind != "tiff":
            return 1, None
        count = 1
        while True:
            try:
                image.seek(count)
            except EOFError:
                return count, None
            except Exception as error:
                return count, reason_of(error)
            count += 1


def pages(data: bytes, kind: str, numbers, name: str = "source") -> Iterator[tuple[int, Page | None, str | None]]:
    """(number, page, None) or (number, None, reason) for each page number asked for.

    Each page is read by the tool's readers first; one they do not take (grey, a compression
    or a format they do not read) is read again with Pillow, which takes it or gives the reason.
    A page whose rows the tool's readers find damaged is never taken: it fails with Pillow's
    reason, or with theirs where Pillow decodes it regardless.
    """
    source = _kvb.PageSource(data, name, MAX_PIXELS)
    image = None
    try:
        for number in numbers:
            damage = None
            try:
                found = source.page(number)
            except kvb.DamagedError as error:
                found, damage = None, _without_name(str(error), name)
            except kvb.KvbError as error:
                if kind == "pdf":  # Pillow reads no PDF: the reader's refusal is the reason
                    yield number, None, _without_name(str(error), name)
                    continue
                found = None
            if found is not None:
                yield number, Page(number, found["width"], found["height"], found["xres"], found["yres"],
                                   found["packed"], found["hash"]), None
                continue
            if image is None:
                try:
                    image = Image.open(io.BytesIO(data))
                except Exception as error:
                    raise PageError(reason_of(error)) from error
            try:
                if number > 1 or kind == "tiff":
                    image.seek(number - 1)
                page = _page(image, kind, number)
            except Exception as error:
                yield number, None, reason_of(error)
                continue
            if damage is not None:
                yield number, None, f"damaged: {damage}"
            else:
                yield number, page, None
    finally:
        if image is not None:
            image.close()


def _without_name(message: str, name: str) -> str:
    """A reader's message without the file name (and page) that it starts with."""
    for start in (f"{name}: ", f"{name}, page "):
        if message.startswith(start):
            rest = message[len(start):]
            return rest.split(": ", 1)[1] if start.endswith("page ") and ": " in rest else rest
    return message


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


def remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def kvb_pixels(path: str) -> tuple[int, int, str]:
    """Width, height and pixel hash of a written KVB file, decoded from the file."""
    return tuple(_kvb.hash_kvb(path, kvb.MAX_PIXELS))


def pdf_pixels(path: str) -> list[tuple[int, int, str]]:
    """Width, height and pixel hash of every page of a PDF file, through the tool's reader."""
    with open(path, "rb") as stream:
        source = _kvb.PageSource(stream.read(), path, MAX_PIXELS)
    pages = [source.page(number) for number in range(1, (source.page_count() or 0) + 1)]
    return [(p["width"], p["height"], p["hash"]) for p in pages]


def tiff_pixels(path: str) -> list[tuple[int, int, str]]:
    """Width, height and pixel hash of every page of a TIFF file."""
    found = []
    with Image.open(path) as image:
        for index in range(getattr(image, "n_frames", 1)):
            image.seek(index)
            image.load()
            found.append((image.size[0], image.size[1], pixel_hash(normalise(image))))
    return found
