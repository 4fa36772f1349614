# SPDX-License-Identifier: Apache-2.0
"""The ImageMagick coder, driven through ImageMagick's own programs (convert,
identify, montage) with the coder's folder on MAGICK_CODER_MODULE_PATH."""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from common import FIXTURES, KNOWN, LIMIT_WORDS, broken_row_words, coloured, known_image
from common import read_pbm

SYSTEM_CODERS = subprocess.run(["convert", "-list", "configure"], capture_output=True, text=True,
                               env=dict(os.environ, MAGICK_CODER_MODULE_PATH="")).stdout
SYSTEM_CODERS = next(line.split(None, 1)[1].strip() for line in SYSTEM_CODERS.splitlines()
                     if line.startswith("CODER_PATH"))
ENV = dict(os.environ,
           MAGICK_CODER_MODULE_PATH=f"{os.environ['MAGICK_CODER_MODULE_PATH']}:{SYSTEM_CODERS}",
           MAGICK_CONFIGURE_PATH=str(Path(__file__).parent / "imagemagick"))


def magick(*args, stdin=None, check=True):
    result = subprocess.run(list(map(str, args)), input=stdin, capture_output=True, env=ENV)
    if check and result.returncode != 0:
        raise AssertionError(result.stderr.decode())
    return result


def tool_encode(source, target, *options):
    subprocess.run([os.environ["KVB"], "-q", "encode", *options, source, target], check=True)
    return Path(target).read_bytes()


def pbm_of(data, tmp_path):
    (tmp_path / "out.pbm").write_bytes(data)
    return read_pbm(tmp_path / "out.pbm")


@pytest.mark.parametrize("name", KNOWN)
def test_identify_tells_size_and_resolution(name):
    out = magick("identify", "-ping", "-format", "%m %w %h %x %y %U", FIXTURES / f"{name}.kvb").stdout
    height, width = known_image(name).shape
    xres, yres = KNOWN[name]
    assert out.decode().split() == ["KVB", str(width), str(height), str(xres), str(yres),
                                    "PixelsPerInch"]


# Raw grey for the wide pages: ImageMagick's own PBM writer takes half a
# minute over a 70000-pixel row.
@pytest.mark.parametrize("name", KNOWN)
def test_convert_gives_the_image(name, tmp_path):
    out = magick("convert", FIXTURES / f"{name}.kvb", "-depth", "8", "gray:-").stdout
    image = known_image(name)
    grey = np.frombuffer(out, np.uint8).reshape(image.shape)
    assert np.array_equal(grey, np.where(image, 0, 255))
    if name == "ccitt1":
        out = magick("convert", FIXTURES / f"{name}.kvb", "pbm:-").stdout
        assert np.array_equal(pbm_of(out, tmp_path), image)


def test_the_files_own_colours_are_its_palette():
    out = magick("convert", FIXTURES / "colours.kvb", "-depth", "8", "rgb:-").stdout
    expected = coloured(known_image("edges"))
    assert np.array_equal(np.frombuffer(out, np.uint8).reshape(expected.shape), expected)


def test_a_kvb_stream_on_standard_input_is_read():
    data = (FIXTURES / "edges.kvb").read_bytes()
    out = magick("convert", "kvb:-", "pbm:-", stdin=data).stdout
    assert out == magick("convert", FIXTURES / "edges.kvb", "pbm:-").stdout


@pytest.mark.parametrize("name", ["ccitt1", "wide", "busy"])
def test_convert_from_pbm_gives_the_tools_bytes(name, tmp_path):
    magick("convert", FIXTURES / f"{name}.pbm", tmp_path / "page.kvb")
    expected = tool_encode(FIXTURES / f"{name}.pbm", tmp_path / "tool.kvb")
    assert (tmp_path / "page.kvb").read_bytes() == expected
    # With the resolution, the known-answer file itself; and to standard output.
    xres, yres = KNOWN[name]
    density = ["-units", "PixelsPerInch", "-density", f"{xres}x{yres}"]
    out = magick("convert", FIXTURES / f"{name}.pbm", *density, "kvb:-").stdout
    assert out == (FIXTURES / f"{name}.kvb").read_bytes()


def test_a_group_4_tiff_converts_to_kvb(tmp_path):
    scan = tmp_path / "scan.tif"
    magick("convert", FIXTURES / "ccitt1.pbm", "-compress", "Group4", scan)
    magick("convert", scan, tmp_path / "page.kvb")
    assert (tmp_path / "page.kvb").read_bytes() == tool_encode(scan, tmp_path / "tool.kvb")


def test_grey_is_thresholded_at_the_middle_grey_as_the_tool_does(tmp_path):
    grey = tmp_path / "grey.png"
    magick("convert", "-size", "256x3", "gradient:", "-rotate", "90", "-depth", "8", grey)
    magick("convert", grey, tmp_path / "grey.kvb")
    tool = tool_encode(grey, tmp_path / "tool.kvb", "--threshold", "128")
    assert (tmp_path / "grey.kvb").read_bytes() == tool
    magick("convert", grey, "-define", "kvb:threshold=64", tmp_path / "dark.kvb")
    tool = tool_encode(grey, tmp_path / "tool.kvb", "--threshold", "64")
    assert (tmp_path / "dark.kvb").read_bytes() == tool


def test_montage_draws_kvb_pages(tmp_path):
    magick("montage", FIXTURES / "ccitt1.kvb", FIXTURES / "edges.kvb", "-geometry", "+4+4",
           tmp_path / "sheet.png")
    assert magick("identify", "-format", "%m", tmp_path / "sheet.png").stdout == b"PNG"


@pytest.mark.parametrize("kind", ["cut", "damaged"])
def test_a_broken_file_is_an_error_naming_the_row(kind, tmp_path):
    result = magick("convert", FIXTURES / f"{kind}.kvb", tmp_path / "out.png", check=False)
    assert result.returncode != 0 and broken_row_words(kind) in result.stderr.decode()
    assert not (tmp_path / "out.png").exists()


def test_other_bytes_named_kvb_are_not_a_kvb_file(tmp_path):
    (tmp_path / "fake.kvb").write_bytes(b"QXRX" + bytes(60))
    result = magick("convert", "kvb:" + str(tmp_path / "fake.kvb"), "pbm:-", check=False)
    assert result.returncode != 0 and b"not a KVB file" in result.stderr


def test_an_image_beyond_the_limit_is_refused():
    result = magick("convert", FIXTURES / "huge.kvb", "pbm:-", check=False)
    assert result.returncode != 0 and LIMIT_WORDS in result.stderr.decode()
    assert result.stdout == b""


def test_the_big_page_is_described_and_imagemagicks_own_limit_holds():
    out = magick("identify", "-ping", "-format", "%w %h %x", FIXTURES / "big.kvb").stdout
    assert out.split() == [b"20000", b"30000", b"300"]
    # ImageMagick's limits (policy.xml, -limit) hold before any pixel.
    result = magick("convert", "-limit", "width", "16000", FIXTURES / "big.kvb", "pbm:-",
                    check=False)
    assert result.returncode != 0 and b"width or height exceeds limit" in result.stderr
