# SPDX-License-Identifier: Apache-2.0
"""The GDK-Pixbuf loader, driven through GdkPixbuf itself (python3-gi) with a
loaders cache made for the test, and through gdk-pixbuf-thumbnailer."""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from common import FIXTURES, KNOWN, LIMIT_WORDS, broken_row_words, coloured, known_image
from common import scratch_folder

# GdkPixbuf knows a file by its MIME type, which GIO guesses from the MIME
# database: the entry is installed here as on a desktop, before GIO first
# reads the database and GdkPixbuf its loaders cache.
WORK = scratch_folder("kvb-pixbuf-")


def install_mime_entry(data_dir):
    packages = data_dir / "mime" / "packages"
    packages.mkdir(parents=True)
    packages.joinpath("kvb.xml").write_bytes(Path(os.environ["KVB_MIME_XML"]).read_bytes())
    subprocess.run(["update-mime-database", data_dir / "mime"], check=True)
    return f"{data_dir}:{os.environ.get('XDG_DATA_DIRS', '/usr/local/share:/usr/share')}"


os.environ["XDG_DATA_DIRS"] = install_mime_entry(WORK)
CACHE = WORK / "loaders.cache"
system_dir = subprocess.run(["pkg-config", "--variable=gdk_pixbuf_moduledir", "gdk-pixbuf-2.0"],
                            capture_output=True, text=True).stdout.strip()
modules = sorted(Path(system_dir).glob("*.so")) + [Path(os.environ["KVB_PIXBUF_LOADER"])]
CACHE.write_text(subprocess.run([os.environ["KVB_QUERY_LOADERS"], *map(str, modules)],
                                capture_output=True, text=True, check=True).stdout)
os.environ["GDK_PIXBUF_MODULE_FILE"] = str(CACHE)

import gi  # noqa: E402

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402


def rgb_of(pixbuf):
    assert pixbuf.get_n_channels() == 3 and pixbuf.get_bits_per_sample() == 8
    w, h, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    data = np.frombuffer(pixbuf.read_pixel_bytes().get_data(), np.uint8)
    return np.lib.stride_tricks.as_strided(data, (h, w, 3), (stride, 3, 1))


def black_of(pixbuf):
    """The pixbuf's pixels as a bool array, True for black."""
    rows = rgb_of(pixbuf)
    assert np.isin(rows, (0, 255)).all()
    return rows[:, :, 0] == 0


def load_in_chunks(path, loader, chunk=1000):
    sizes = []
    loader.connect("size-prepared", lambda _, w, h: sizes.append((w, h)))
    data = Path(path).read_bytes()
    seen_after_first = None
    for start in range(0, len(data), chunk):
        loader.write(data[start : start + chunk])
        if seen_after_first is None:
            seen_after_first = list(sizes)
    loader.close()
    return loader.get_pixbuf(), seen_after_first


def test_kvb_is_a_writable_format():
    kvb = [f for f in GdkPixbuf.Pixbuf.get_formats() if f.get_name() == "kvb"]
    assert kvb and kvb[0].is_writable()
    assert kvb[0].get_mime_types() == ["image/x-kvb"] and kvb[0].get_extensions() == ["kvb"]


@pytest.mark.parametrize("name", KNOWN)
def test_whole_file_load_gives_the_image_and_its_resolution(name):
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(str(FIXTURES / f"{name}.kvb"))
    assert np.array_equal(black_of(pixbuf), known_image(name))
    xres, yres = KNOWN[name]
    assert (pixbuf.get_option("x-dpi"), pixbuf.get_option("y-dpi")) == (str(xres), str(yres))


@pytest.mark.parametrize("name", KNOWN)
def test_loader_fed_in_chunks_tells_the_size_first(name):
    # A loader for the type gets the bytes at once; one that sniffs, after 4 kB.
    loader = GdkPixbuf.PixbufLoader.new_with_type("kvb")
    pixbuf, sizes_after_first_chunk = load_in_chunks(FIXTURES / f"{name}.kvb", loader)
    image = known_image(name)
    assert sizes_after_first_chunk == [(image.shape[1], image.shape[0])]
    assert np.array_equal(black_of(pixbuf), image)
    pixbuf, _ = load_in_chunks(FIXTURES / f"{name}.kvb", GdkPixbuf.PixbufLoader())
    assert np.array_equal(black_of(pixbuf), image)


def test_the_files_own_colours_are_shown():
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(str(FIXTURES / "colours.kvb"))
    assert np.array_equal(rgb_of(pixbuf), coloured(known_image("edges")))


def test_file_info_reads_only_the_size():
    info, width, height = GdkPixbuf.Pixbuf.get_file_info(str(FIXTURES / "big.kvb"))
    assert info.get_name() == "kvb" and (width, height) == (20000, 30000)


@pytest.mark.parametrize("name", ["ccitt1", "wide", "busy"])
def test_saving_a_bilevel_image_gives_the_tools_bytes(name):
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(str(FIXTURES / f"{name}.pbm"))
    xres, yres = KNOWN[name]
    ok, data = pixbuf.save_to_bufferv("kvb", ["x-dpi", "y-dpi"], [str(xres), str(yres)])
    assert ok and data == (FIXTURES / f"{name}.kvb").read_bytes()


def test_saving_grey_thresholds_at_the_middle_grey_as_the_tool_does(tmp_path):
    # Every grey level, opaque and half transparent, as an RGBA pixbuf.
    levels = np.arange(256, dtype=np.uint8)
    rgba = np.zeros((2, 256, 4), np.uint8)
    rgba[:, :, :3] = levels[None, :, None]
    rgba[0, :, 3], rgba[1, :, 3] = 255, 128
    pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(rgba.tobytes()),
                                             GdkPixbuf.Colorspace.RGB, True, 8, 256, 2, 256 * 4)
    pixbuf.savev(str(tmp_path / "grey.png"), "png", [], [])
    pixbuf.savev(str(tmp_path / "grey.kvb"), "kvb", [], [])
    subprocess.run([os.environ["KVB"], "-q", "encode", "--threshold", "128",
                    tmp_path / "grey.png", tmp_path / "tool.kvb"], check=True)
    assert (tmp_path / "grey.kvb").read_bytes() == (tmp_path / "tool.kvb").read_bytes()


def test_a_bad_save_option_is_refused():
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(str(FIXTURES / "edges.kvb"))
    with pytest.raises(GLib.Error, match="threshold"):
        pixbuf.save_to_bufferv("kvb", ["threshold"], ["300"])


@pytest.mark.parametrize("kind", ["cut", "damaged"])
def test_a_broken_file_is_an_error_naming_the_row(kind):
    path = FIXTURES / f"{kind}.kvb"
    with pytest.raises(GLib.Error, match=broken_row_words(kind)) as whole:
        GdkPixbuf.Pixbuf.new_from_file(str(path))
    assert whole.value.matches(GdkPixbuf.pixbuf_error_quark(), GdkPixbuf.PixbufError.CORRUPT_IMAGE)
    loader = GdkPixbuf.PixbufLoader()
    data = path.read_bytes()
    for start in range(0, len(data), 1000):
        loader.write(data[start : start + 1000])
    with pytest.raises(GLib.Error, match=broken_row_words(kind)):
        loader.close()
    assert loader.get_pixbuf() is None  # no part of a picture


def test_other_bytes_named_kvb_are_not_a_kvb_file(tmp_path):
    (tmp_path / "fake.kvb").write_bytes(b"QXRX" + bytes(60))
    loader = GdkPixbuf.PixbufLoader.new_with_type("kvb")
    with pytest.raises(GLib.Error, match="not a KVB file"):
        loader.write((tmp_path / "fake.kvb").read_bytes())
        loader.close()


def test_an_image_beyond_the_limit_is_refused_before_its_pixels():
    with pytest.raises(GLib.Error, match=LIMIT_WORDS):
        GdkPixbuf.Pixbuf.new_from_file(str(FIXTURES / "huge.kvb"))
    loader = GdkPixbuf.PixbufLoader.new_with_type("kvb")
    with pytest.raises(GLib.Error, match=LIMIT_WORDS):
        loader.write((FIXTURES / "huge.kvb").read_bytes()[:50])


def test_the_big_page_loads_whole_and_saves_back_to_the_same_bytes(tmp_path):
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(str(FIXTURES / "big.kvb"))
    assert (pixbuf.get_width(), pixbuf.get_height()) == (20000, 30000)
    pixbuf.savev(str(tmp_path / "again.kvb"), "kvb", [], [])
    del pixbuf
    assert (tmp_path / "again.kvb").read_bytes() == (FIXTURES / "big.kvb").read_bytes()


def block_means(black, width, height):
    """Each pixel of a width x height image the mean grey of the block it covers."""
    rows = np.arange(height + 1) * black.shape[0] // height
    cols = np.arange(width + 1) * black.shape[1] // width
    ones = np.add.reduceat(np.add.reduceat(black.astype(np.int64), rows[:-1], 0), cols[:-1], 1)
    area = np.outer(np.diff(rows), np.diff(cols))
    return (255 * (area - ones) + area // 2) // area


def test_a_smaller_size_is_decoded_to_block_means():
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(str(FIXTURES / "ccitt1.kvb"), 256, 256)
    w, h, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    assert (w, h) == (186, 256)
    data = np.frombuffer(pixbuf.read_pixel_bytes().get_data(), np.uint8)
    rgb = np.lib.stride_tricks.as_strided(data, (h, w, 3), (stride, 3, 1))
    assert np.array_equal(rgb[:, :, 0], block_means(known_image("ccitt1"), w, h))


@pytest.mark.parametrize("name", ["ccitt1", "big"])
def test_the_thumbnailer_draws_a_thumbnail(name, tmp_path):
    thumb = tmp_path / "thumb.png"
    subprocess.run(["gdk-pixbuf-thumbnailer", "-s", "256", FIXTURES / f"{name}.kvb", thumb],
                   check=True)
    png = GdkPixbuf.Pixbuf.new_from_file(str(thumb))
    assert max(png.get_width(), png.get_height()) == 256


def test_the_mime_entry_knows_kvb_by_its_bytes_and_by_its_name():
    probe = ("from gi.repository import Gio; import sys; d = open(sys.argv[1], 'rb').read(64);"
             "print(Gio.content_type_guess(None, d)[0], Gio.content_type_guess('a.kvb', None)[0])")
    guessed = subprocess.run([sys.executable, "-c", probe, FIXTURES / "wide.kvb"], check=True,
                             capture_output=True, text=True).stdout
    assert guessed.split() == ["image/x-kvb", "image/x-kvb"]
