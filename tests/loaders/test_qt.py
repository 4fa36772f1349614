# SPDX-License-Identifier: Apache-2.0
"""The Qt plug-in, driven through QImageReader and QImageWriter in a small
Qt program (qt_probe) under QT_QPA_PLATFORM=offscreen, the plug-in on
QT_PLUGIN_PATH."""
import os
import subprocess

import numpy as np
import pytest

from common import FACTS, FIXTURES, KNOWN, LIMIT_WORDS, broken_row_words, known_image, pbm_hash
from common import COLOURS, read_pbm, scratch_folder

FORMAT_MONO = 1  # QImage::Format_Mono
ENV = dict(os.environ, XDG_RUNTIME_DIR=str(scratch_folder("kvb-qt-")))


def probe(*args, check=True, env=None):
    result = subprocess.run([os.environ["KVB_QT_PROBE"], *map(str, args)], capture_output=True,
                            text=True, env=dict(ENV, **(env or {})))
    if check and result.returncode != 0:
        raise AssertionError(result.stderr)
    return result


def dots_per_metre(dpi):
    return round(dpi / 0.0254)


def test_qt_lists_kvb_for_reading_and_writing():
    readable, writable, mime_types = probe("formats").stdout.splitlines()
    assert "kvb" in readable.split() and "kvb" in writable.split()
    assert "image/x-kvb" in mime_types.split()


@pytest.mark.parametrize("command", ["read", "read-bytes"])
@pytest.mark.parametrize("name", KNOWN)
def test_reading_gives_a_mono_image_with_its_resolution(name, command, tmp_path):
    out = probe(command, FIXTURES / f"{name}.kvb", tmp_path / "out.pbm").stdout.split()
    xres, yres = KNOWN[name]
    height, width = known_image(name).shape
    assert out == ["kvb", str(width), str(height), str(dots_per_metre(xres)),
                   str(dots_per_metre(yres)), str(FORMAT_MONO)]
    assert np.array_equal(read_pbm(tmp_path / "out.pbm"), known_image(name))


def test_the_files_own_colours_are_the_colour_table():
    expected = ["#%02x%02x%02x" % colour for colour in COLOURS]
    assert probe("colours", FIXTURES / "colours.kvb").stdout.split() == expected


def test_the_size_comes_before_the_pixels():
    assert probe("info", FIXTURES / "big.kvb").stdout.split() == ["kvb", "20000", "30000"]


# Qt's PBM reader takes no image wider than 32767: those come from KVB.
@pytest.mark.parametrize("name,source", [("ccitt1", "pbm"), ("wide", "kvb"), ("busy", "kvb")])
def test_a_written_file_is_the_tools_bytes(name, source, tmp_path):
    xres, yres = KNOWN[name]
    probe("write", FIXTURES / f"{name}.{source}", tmp_path / "out.kvb", xres, yres)
    subprocess.run([os.environ["KVB"], "-q", "encode", "--xres", str(xres), "--yres", str(yres),
                    FIXTURES / f"{name}.pbm", tmp_path / "tool.kvb"], check=True)
    assert (tmp_path / "out.kvb").read_bytes() == (tmp_path / "tool.kvb").read_bytes()
    assert (tmp_path / "out.kvb").read_bytes() == (FIXTURES / f"{name}.kvb").read_bytes()


def test_writing_grey_thresholds_at_the_middle_grey_as_the_tool_does(tmp_path):
    probe("grey", tmp_path / "grey.png", tmp_path / "grey.kvb")
    subprocess.run([os.environ["KVB"], "-q", "encode", "--threshold", "128",
                    tmp_path / "grey.png", tmp_path / "tool.kvb"], check=True)
    assert (tmp_path / "grey.kvb").read_bytes() == (tmp_path / "tool.kvb").read_bytes()


@pytest.mark.parametrize("kind", ["cut", "damaged"])
def test_a_broken_file_gives_no_image_and_a_warning_naming_the_row(kind, tmp_path):
    result = probe("read", FIXTURES / f"{kind}.kvb", tmp_path / "out.pbm", check=False)
    assert result.returncode != 0 and not (tmp_path / "out.pbm").exists()
    assert broken_row_words(kind) in result.stderr


def test_other_bytes_are_not_taken_for_kvb(tmp_path):
    (tmp_path / "fake.kvb").write_bytes(b"QXRX" + bytes(60))
    result = probe("read", tmp_path / "fake.kvb", tmp_path / "out.pbm", check=False)
    assert result.returncode != 0 and not (tmp_path / "out.pbm").exists()


def test_an_image_beyond_the_limit_is_refused():
    result = probe("read", FIXTURES / "huge.kvb", "unused.pbm", check=False)
    assert result.returncode != 0 and LIMIT_WORDS in result.stderr


def test_the_big_page_needs_qts_allocation_limit_raised(tmp_path):
    # Qt counts 4 bytes a pixel against its limit (128 MB unless raised).
    result = probe("read", FIXTURES / "big.kvb", tmp_path / "big.pbm", check=False)
    assert result.returncode != 0 and "allocation limit" in result.stderr
    out = probe("read", FIXTURES / "big.kvb", tmp_path / "big.pbm",
                env={"QT_IMAGEIO_MAXALLOC": "4096"}).stdout.split()
    assert out[:3] == ["kvb", "20000", "30000"]
    assert pbm_hash(tmp_path / "big.pbm") == (20000, 30000, FACTS["big"]["sha256"])
