# SPDX-License-Identifier: Apache-2.0
"""The libvips loader and saver, driven through libvips' own programs (vips,
vipsheader, vipsthumbnail), with VIPSHOME pointing libvips at a modules
folder made for the test that holds the loader."""
import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest

from common import FACTS, FIXTURES, KNOWN, LIMIT_WORDS, broken_row_words, coloured, known_image
from common import pbm_hash, scratch_folder


def modules_home():
    """A VIPSHOME whose modules folder holds the loader: libvips derives the
    folder from the prefix and says where it looks."""
    home = scratch_folder("kvb-vips-")
    env = dict(os.environ, VIPSHOME=str(home), VIPS_INFO="1")
    said = subprocess.run(["vips", "--vips-config"], capture_output=True, text=True, env=env)
    libdir = Path(re.search(r"libdir = (.*)", said.stdout + said.stderr).group(1).strip())
    modules = libdir / f"vips-modules-{os.environ['KVB_VIPS_SERIES']}"
    modules.mkdir(parents=True)
    (modules / "vips-kvb.so").symlink_to(os.environ["KVB_VIPS_LOADER"])
    return home


ENV = dict(os.environ, VIPSHOME=str(modules_home()))


def vips(*args, check=True):
    result = subprocess.run(list(map(str, args)), capture_output=True, text=True, env=ENV)
    if check and result.returncode != 0:
        raise AssertionError(result.stderr)
    return result


def test_libvips_lists_the_loader():
    assert "kvbload" in vips("vips", "-l", "foreign").stdout


@pytest.mark.parametrize("name", KNOWN)
def test_the_header_tells_size_and_resolution(name):
    fields = {f: vips("vipsheader", "-f", f, FIXTURES / f"{name}.kvb").stdout.strip()
              for f in ["width", "height", "bands", "xres", "yres"]}
    height, width = known_image(name).shape
    assert (fields["width"], fields["height"], fields["bands"]) == (str(width), str(height), "1")
    dpi = (round(float(fields["xres"]) * 25.4), round(float(fields["yres"]) * 25.4))
    assert dpi == KNOWN[name]


# Raw bytes, a pixel each: libvips 8.14 writes the last byte of a 1-bit PBM
# row wrongly when the width is not a multiple of 8.
@pytest.mark.parametrize("name", KNOWN)
def test_vips_copy_gives_the_image(name, tmp_path):
    vips("vips", "copy", FIXTURES / f"{name}.kvb", tmp_path / "out.raw")
    image = known_image(name)
    pixels = np.fromfile(tmp_path / "out.raw", np.uint8).reshape(image.shape)
    assert np.array_equal(pixels, np.where(image, 0, 255))


def test_the_files_own_colours_make_an_srgb_image(tmp_path):
    assert "sRGB" in vips("vipsheader", "-f", "interpretation", FIXTURES / "colours.kvb").stdout
    vips("vips", "copy", FIXTURES / "colours.kvb", tmp_path / "out.raw")
    expected = coloured(known_image("edges"))
    pixels = np.fromfile(tmp_path / "out.raw", np.uint8).reshape(expected.shape)
    assert np.array_equal(pixels, expected)


@pytest.mark.parametrize("name", ["ccitt1", "big"])
def test_vipsthumbnail_draws_a_thumbnail(name, tmp_path):
    vips("vipsthumbnail", FIXTURES / f"{name}.kvb", "-s", "256", "-o", tmp_path / "thumb.png")
    size = [int(vips("vipsheader", "-f", f, tmp_path / "thumb.png").stdout) for f in ["width", "height"]]
    assert max(size) == 256


def test_the_big_page_streams_through(tmp_path):
    vips("vips", "copy", FIXTURES / "big.kvb", tmp_path / "big.pbm")  # 20000: whole bytes
    assert pbm_hash(tmp_path / "big.pbm") == (20000, 30000, FACTS["big"]["sha256"])


def test_saving_a_fax_page_gives_the_known_bytes(tmp_path):
    # libvips keeps resolutions in pixels per millimetre.
    vips("vips", "copy", FIXTURES / "ccitt1.pbm", tmp_path / "out.kvb",
         "--xres", 200 / 25.4, "--yres", 196 / 25.4)
    assert (tmp_path / "out.kvb").read_bytes() == (FIXTURES / "ccitt1.kvb").read_bytes()


@pytest.mark.parametrize("threshold", [None, 64])
def test_saving_grey_thresholds_as_the_tool_does(threshold, tmp_path):
    vips("vips", "identity", tmp_path / "ramp.png")  # every grey level, 256 x 1
    target = "out.kvb" if threshold is None else f"out.kvb[threshold={threshold}]"
    vips("vips", "copy", tmp_path / "ramp.png", tmp_path / target)
    subprocess.run([os.environ["KVB"], "-q", "encode", "--threshold", str(threshold or 128),
                    tmp_path / "ramp.png", tmp_path / "tool.kvb"], check=True)
    assert (tmp_path / "out.kvb").read_bytes() == (tmp_path / "tool.kvb").read_bytes()


def test_the_big_page_saves_back_to_the_same_bytes(tmp_path):
    vips("vips", "copy", FIXTURES / "big.kvb", tmp_path / "again.kvb")
    assert (tmp_path / "again.kvb").read_bytes() == (FIXTURES / "big.kvb").read_bytes()


@pytest.mark.parametrize("kind", ["cut", "damaged"])
def test_a_broken_file_is_an_error_naming_the_row_and_gives_no_picture(kind, tmp_path):
    copy = vips("vips", "copy", FIXTURES / f"{kind}.kvb", tmp_path / "out.png", check=False)
    assert copy.returncode != 0 and broken_row_words(kind) in copy.stderr
    thumb = vips("vipsthumbnail", FIXTURES / f"{kind}.kvb", "-o", tmp_path / "thumb.png",
                 check=False)
    assert thumb.returncode != 0 and broken_row_words(kind) in thumb.stderr
    assert not (tmp_path / "out.png").exists() and not (tmp_path / "thumb.png").exists()


# libvips' own API, through its GObject introspection: a load from memory,
# as image servers do it.
LOAD_BUFFER = """
import sys, gi
gi.require_version("Vips", "8.0")
from gi.repository import GObject, Vips
Vips.init(sys.argv[0])
op = Vips.Operation.new("kvbload_buffer")
GObject.Object.set_property(op, "buffer", Vips.Blob.copy(open(sys.argv[1], "rb").read()))
built = Vips.cache_operation_build(op)
if built is None:
    sys.exit(Vips.error_buffer())
image = GObject.Object.get_property(built, "out")
print(image.get_width(), image.get_height(), image.get_bands())
sys.stdout.flush()
sys.stdout.buffer.write(image.write_to_memory())
"""


def load_buffer(path):
    return subprocess.run(["/usr/bin/python3", "-c", LOAD_BUFFER, path], capture_output=True,
                          env=ENV)


@pytest.mark.parametrize("name", ["ccitt1", "edges"])
def test_a_load_from_memory_gives_the_image(name):
    result = load_buffer(FIXTURES / f"{name}.kvb")
    assert result.returncode == 0, result.stderr
    size, pixels = result.stdout.split(b"\n", 1)
    image = known_image(name)
    assert size.split() == [str(image.shape[1]).encode(), str(image.shape[0]).encode(), b"1"]
    assert np.array_equal(np.frombuffer(pixels, np.uint8).reshape(image.shape),
                          np.where(image, 0, 255))


def test_a_broken_buffer_is_an_error_naming_the_row():
    result = load_buffer(FIXTURES / "cut.kvb")
    assert result.returncode != 0 and broken_row_words("cut").encode() in result.stderr


def test_an_image_beyond_the_limit_is_refused(tmp_path):
    result = vips("vips", "copy", FIXTURES / "huge.kvb", tmp_path / "out.png", check=False)
    assert result.returncode != 0 and LIMIT_WORDS in result.stderr
