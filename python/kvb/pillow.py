# SPDX-License-Identifier: Apache-2.0
"""The "KVB" format for Pillow: ``Image.open("page.kvb")`` and ``img.save("out.kvb")``.

Importing kvb (or kvb.pillow) registers it. Opened images are mode "1" (0 =
black, 255 = white, as Pillow has it), with ``info["dpi"]`` when the file
records resolutions; the pixels are decoded only when needed (``load()``,
``getpixel``, ``tobytes``...). ``verify()`` decodes every row without keeping
them and raises kvb.DamagedError for a damaged or cut stream, and
kvb.TrailingBytesError when bytes follow the end of the stream; a load of such
a file gives a kvb.TrailingBytesWarning and ``info["trailing_bytes"]``.
``save()`` takes mode "1" images only (``convert("1")`` others first) and
keeps ``dpi=`` (up to 65535, beyond that only for images wider or taller
than 65535 pixels); a KVB file holds one page, so ``save_all=True`` takes a
single frame and refuses more (save each page to a file of its own).
``Image.open(...)`` refuses (kvb.TooLargeError) a header of more than
``kvb.pillow.max_pixels`` pixels (default kvb.MAX_PIXELS; None for no limit),
besides Pillow's own ``Image.MAX_IMAGE_PIXELS`` check.
"""

from __future__ import annotations

from PIL import Image, ImageFile

from . import _kvb, _rules, _sources
from ._errors import NotKvbError

FORMAT = "KVB"
_MAGICS = (b"QXRI", b"QXRi")

#: The largest width x height that Image.open decodes; None for no limit.
max_pixels: int | None = 2 ** 33


def _accept(prefix: bytes) -> bool:
    return prefix[:4] in _MAGICS


def _describe(fp) -> dict:
    import kvb

    start = fp.tell()
    try:
        return kvb.info(fp).__dict__
    except NotKvbError as e:
        raise SyntaxError(str(e)) from None
    finally:
        fp.seek(start)


class KvbImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "KVB bi-level image"
    #: A KVB file holds one page.
    n_frames = 1
    is_animated = False

    def _open(self) -> None:
        header = _describe(self.fp)
        limit = _rules.pixel_limit(max_pixels, "kvb.pillow.max_pixels")
        with _rules.naming_limit(limit, "kvb.pillow.max_pixels"):
            _kvb.check_pixel_limit(_sources._display(self.filename or self.fp), header["width"],
                                   header["height"], limit)
        self.mode = "1"
        self._size = (header["width"], header["height"])
        if header["xres"] or header["yres"]:
            self.info["dpi"] = (header["xres"], header["yres"])
        self.info["row_order"] = header["row_order"]
        # A file that Pillow opened by name is decoded from that name, without a copy.
        start = self.fp.tell()
        by_name = self.filename if _sources.is_path(self.filename) and self.filename and start == 0 else None
        # The decoder reports bytes after the stream into self.info.
        self.tile = [(FORMAT, (0, 0) + self._size, start, (max_pixels, by_name, self.info))]

    def verify(self) -> None:
        """Decodes every row without keeping them; DamagedError when the stream is bad."""
        import kvb

        if self.fp is None:
            raise RuntimeError("verify must be called directly after open")
        self.fp.seek(self.tile[0][2])
        for _ in kvb.iter_rows(self.fp, packed=True, block_rows=256, max_pixels=max_pixels,
                               strict=True):
            pass
        if self._exclusive_fp:
            self.fp.close()
        self.fp = None


class KvbDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer):
        import kvb

        limit, by_name, info = self.args
        source = by_name if by_name is not None else self.fd
        packed, trailing, end = kvb._read(source, True, limit)
        if trailing:
            info["trailing_bytes"] = trailing
            kvb._report_trailing(_sources._display(source), trailing, end, strict=False, stacklevel=4)
        width, height = self.state.xsize, self.state.ysize
        if packed.shape != (height, (width + 7) // 8):
            raise ValueError("the KVB file changed between open and load")
        # Rawmode "1;I": packed, most significant bit first, bit 1 = black.
        self.set_as_raw(packed.tobytes(), "1;I")
        return -1, 0


def _save(im: Image.Image, fp, filename) -> None:
    import kvb

    if im.mode != "1":
        raise OSError(f"cannot write mode {im.mode} as KVB: KVB images are bi-level; "
                      f"use im.convert(\"1\") first")
    dpi = im.encoderinfo.get("dpi", im.info.get("dpi", (0, 0)))
    xres, yres = (int(round(float(d))) for d in dpi)
    row_order = im.encoderinfo.get("row_order", im.info.get("row_order", 1))
    xres, yres, row_order = _rules.header_fields(im.size[0], im.size[1], xres, yres, row_order,
                                                 ("dpi (horizontal)", "dpi (vertical)", "row_order"))
    kvb.write(fp, im, xres=xres, yres=yres, row_order=row_order)


def _save_all(im: Image.Image, fp, filename) -> None:
    frames = getattr(im, "n_frames", 1) + len(im.encoderinfo.get("append_images", ()))
    if frames > 1:
        raise ValueError(f"a KVB file holds one page, and save_all=True would write {frames}: "
                         "save each page to a file of its own, e.g. for i, page in "
                         "enumerate(ImageSequence.Iterator(im)): page.save(f\"page-{i + 1}.kvb\")")
    _save(im, fp, filename)


def register() -> None:
    Image.register_open(FORMAT, KvbImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_save_all(FORMAT, _save_all)
    Image.register_extension(FORMAT, ".kvb")
    Image.register_mime(FORMAT, "image/x-kvb")
    Image.register_decoder(FORMAT, KvbDecoder)


register()
