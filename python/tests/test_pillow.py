# SPDX-License-Identifier: Apache-2.0
"""The Pillow plugin: open, lazy load, dpi, save, refusal of other modes, verify()."""

from __future__ import annotations

import io

import numpy as np
import pytest
from PIL import Image

import kvb
from conftest import CCITT_DATA, KVB_DATA, read_pbm

PAGE = KVB_DATA / "ccitt1.kvb"


def test_importing_kvb_registers_the_format():
    assert Image.registered_extensions()[".kvb"] == "KVB"
    assert "KVB" in Image.SAVE


@pytest.mark.parametrize("name", ["ccitt1.kvb", "edges.kvb", "wide.kvb"])
def test_open_gives_mode_1_with_dpi_and_the_pixels_of_the_file(name):
    with Image.open(KVB_DATA / name) as im:
        header = kvb.info(KVB_DATA / name)
        assert (im.format, im.mode, im.size) == ("KVB", "1", (header.width, header.height))
        assert im.info["dpi"] == header.dpi
        # Pillow's mode "1" reads True = white.
        assert np.array_equal(np.asarray(im), ~kvb.read(KVB_DATA / name))


def test_open_reads_the_header_only_and_decodes_when_pixels_are_needed():
    data = bytearray(PAGE.read_bytes())
    data[5000:5100] = bytes(100)  # damage the stream, not the header
    im = Image.open(io.BytesIO(bytes(data)))
    assert im.size == (1728, 2376) and im.info["dpi"] == (200, 196)
    with pytest.raises(kvb.DamagedError):
        im.load()


def test_save_writes_the_file_the_codec_writes_and_keeps_dpi(tmp_path):
    with Image.open(PAGE) as im:
        im.save(tmp_path / "copy.kvb")
        out = io.BytesIO()
        im.save(out, format="KVB", dpi=(300.0, 150.0))
    assert (tmp_path / "copy.kvb").read_bytes() == PAGE.read_bytes()
    again = Image.open(io.BytesIO(out.getvalue()))
    assert again.info["dpi"] == (300, 150)
    assert np.array_equal(np.asarray(again), ~read_pbm(CCITT_DATA / "ccitt1.pbm.gz"))

    # A mode "1" image made in Pillow, of a width that ends inside a byte.
    made = Image.new("1", (13, 5), 1)
    made.putpixel((12, 4), 0)
    made.save(tmp_path / "made.kvb")
    pixels = kvb.read(tmp_path / "made.kvb")
    assert pixels.sum() == 1 and pixels[4, 12]


@pytest.mark.parametrize("mode", ["L", "RGB", "P"])
def test_save_refuses_other_modes_with_the_convert_hint(tmp_path, mode):
    im = Image.new(mode, (8, 8))
    with pytest.raises(OSError, match=r'convert\("1"\)'):
        im.save(tmp_path / "grey.kvb")
    assert not (tmp_path / "grey.kvb").exists()
    im.convert("1").save(tmp_path / "grey.kvb")
    assert kvb.read(tmp_path / "grey.kvb").all()


def test_verify_passes_a_sound_file_and_raises_for_a_damaged_one():
    with Image.open(PAGE) as im:
        im.verify()
    data = bytearray(PAGE.read_bytes())
    data[5000:5100] = bytes(100)
    with pytest.raises(kvb.DamagedError):
        Image.open(io.BytesIO(bytes(data))).verify()
    with pytest.raises(kvb.DamagedError):
        Image.open(io.BytesIO(PAGE.read_bytes()[:-1])).verify()


def test_other_formats_still_open():
    out = io.BytesIO()
    Image.new("1", (5, 5)).save(out, format="PNG")
    assert Image.open(io.BytesIO(out.getvalue())).format == "PNG"


def test_open_refuses_more_pixels_than_the_plugin_limit(monkeypatch):
    import kvb.pillow

    monkeypatch.setattr(kvb.pillow, "max_pixels", 1728 * 2376 - 1)
    with pytest.raises(kvb.TooLargeError):
        Image.open(PAGE)
    monkeypatch.setattr(kvb.pillow, "max_pixels", 1728 * 2376)
    with Image.open(PAGE) as im:
        im.load()


def test_a_pillow_image_given_to_write_keeps_black_as_black(tmp_path):
    with Image.open(PAGE) as im:
        assert kvb.encode(im, xres=200, yres=196) == PAGE.read_bytes()
        kvb.write(tmp_path / "copy.kvb", im, xres=200, yres=196)
        with pytest.raises(TypeError, match=r'convert\("1"\)'):
            kvb.encode(im.convert("L"))
        out = io.BytesIO()
        with kvb.Writer(out, im.width, im.height, xres=200, yres=196) as w:
            w.write_rows(im)
    assert out.getvalue() == PAGE.read_bytes()
    assert (tmp_path / "copy.kvb").read_bytes() == PAGE.read_bytes()


def test_a_file_is_one_frame_and_save_all_refuses_more_naming_one_file_a_page(tmp_path):
    with Image.open(PAGE) as im:
        assert (im.n_frames, im.is_animated) == (1, False)
        with pytest.raises(EOFError):
            im.seek(1)
        im.save(tmp_path / "one.kvb", save_all=True)  # one frame: one page, nothing lost
        assert (tmp_path / "one.kvb").read_bytes() == kvb.encode(im, xres=200, yres=196)
        with pytest.raises(ValueError, match="a KVB file holds one page, and save_all=True would "
                                             "write 2: save each page to a file of its own"):
            im.save(tmp_path / "two.kvb", save_all=True, append_images=[im.copy()])
    assert not (tmp_path / "two.kvb").exists()
    tiff = io.BytesIO()
    Image.new("1", (4, 4)).save(tiff, format="TIFF", save_all=True, append_images=[Image.new("1", (4, 4))])
    with Image.open(tiff) as pages, pytest.raises(ValueError, match="would write 2"):
        pages.save(tmp_path / "pages.kvb", save_all=True)
