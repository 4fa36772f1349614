# SPDX-License-Identifier: Apache-2.0
"""kvb.read of PDF pages: one bi-level image a page, exactly its pixels."""

from __future__ import annotations

import hashlib
import io
import subprocess
import sys

import img2pdf
import numpy as np
import pytest
from PIL import Image

import kvb
from conftest import CCITT_DATA, KVB_DATA, read_pbm


def png_of(pixels: np.ndarray, dpi: int) -> bytes:
    """A 1-bit PNG (True = black) with its resolution."""
    out = io.BytesIO()
    Image.fromarray(~pixels).convert("1").save(out, "PNG", dpi=(dpi, dpi))
    return out.getvalue()


@pytest.fixture(scope="module")
def document(tmp_path_factory):
    """A PDF by img2pdf of two pages: 1-bit PNGs, kept as Flate data."""
    pages = [read_pbm(CCITT_DATA / "ccitt1.pbm.gz"), read_pbm(KVB_DATA / "edges.pbm.gz")]
    path = tmp_path_factory.mktemp("pdf") / "scan.pdf"
    path.write_bytes(img2pdf.convert([png_of(pages[0], 200), png_of(pages[1], 300)]))
    return path, pages


def test_each_page_reads_to_exactly_its_image_in_both_layouts(document):
    path, pages = document
    for number, expected in enumerate(pages, start=1):
        pixels = kvb.read(path, page=number)
        assert pixels.dtype == bool and np.array_equal(pixels, expected)
        packed = kvb.read(str(path), packed=True, page=number)
        assert np.array_equal(packed, np.packbits(expected, axis=1))
    with open(path, "rb") as stream:
        assert np.array_equal(kvb.read(stream, page=2), pages[1])


def test_a_document_of_several_pages_needs_a_page_and_one_of_one_page_does_not(document, tmp_path):
    path, pages = document
    with pytest.raises(kvb.KvbError, match="has 2 pages: give page=N"):
        kvb.read(path)
    with pytest.raises(kvb.KvbError, match="no page 3"):
        kvb.read(path, page=3)
    with pytest.raises(ValueError):
        kvb.read(path, page=0)
    single = tmp_path / "one.pdf"
    single.write_bytes(img2pdf.convert([png_of(pages[1], 300)]))
    assert np.array_equal(kvb.read(single), pages[1])
    # A KVB file is its one page.
    assert np.array_equal(kvb.read(KVB_DATA / "edges.kvb", page=1), pages[1])


def test_a_page_that_is_not_one_bilevel_image_is_refused_with_what_it_holds(tmp_path):
    grey = np.tile(np.arange(256, dtype=np.uint8), (16, 1))
    out = io.BytesIO()
    Image.fromarray(grey, "L").save(out, "PNG")
    path = tmp_path / "grey.pdf"
    path.write_bytes(img2pdf.convert([out.getvalue()]))
    with pytest.raises(kvb.KvbError, match=r"page 1: it holds an image of 8 bits per component"):
        kvb.read(path, page=1)


def test_the_migration_proves_every_page_of_a_pdf_source(document, tmp_path):
    from kvb.migrate import pages as pg
    from kvb.migrate import work
    path, expected = document
    src, dest = tmp_path / "src", tmp_path / "dest"
    src.mkdir()
    (src / "scan").write_bytes(path.read_bytes())  # chosen by its content, not by its name
    assert pg.look_at(src / "scan").kind == "pdf"

    def convert(name):
        item = {"source": name, "size": None, "mtime_ns": None, "pages": None, "base": name}
        return work.convert_source(str(src), str(dest), item)

    found = convert("scan")
    assert found["error"] is None and found["pages"] == 2
    for page, pixels in zip(found["results"], expected):
        assert page["status"] == "done", page["reason"]
        assert page["hash"] == hashlib.sha256(np.packbits(pixels, axis=1).tobytes()).hexdigest()
        assert np.array_equal(kvb.read(dest / page["output"]), pixels)
    grey = np.tile(np.arange(256, dtype=np.uint8), (16, 1))
    out = io.BytesIO()
    Image.fromarray(grey, "L").save(out, "PNG")
    (src / "grey.pdf").write_bytes(img2pdf.convert([out.getvalue()]))
    (page,) = convert("grey.pdf")["results"]
    assert page["status"] == "failed" and "8 bits per component" in page["reason"]
    assert not list(dest.glob("grey*"))


def test_a_pdf_archive_migrates_and_restores_as_pdf_with_every_page_proved(document, tmp_path):
    path, expected = document
    src, dest, out = tmp_path / "src", tmp_path / "dest", tmp_path / "out"
    (src / "letters").mkdir(parents=True)
    (src / "letters" / "scan.pdf").write_bytes(path.read_bytes())
    Image.fromarray(~expected[1]).convert("1").save(src / "note.tif", compression="group4")

    def migrate(*args):
        done = subprocess.run([sys.executable, "-m", "kvb.migrate", *map(str, args), "--workers", "1",
                               "--no-progress"], capture_output=True, text=True, timeout=180)
        assert done.returncode == 0, done.stderr
        return done.stdout + done.stderr

    assert "3 pages converted and proved, 0 failed" in migrate(src, dest)
    assert np.array_equal(kvb.read(dest / "letters" / "scan-2.kvb"), expected[1])
    assert "2 files restored (3 pages, proved)" in migrate("--restore", "--pdf", dest, out)
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*.pdf")) == ["letters/scan.pdf",
                                                                                  "note.pdf"]
    for number, pixels in enumerate(expected, start=1):
        assert np.array_equal(kvb.read(out / "letters" / "scan.pdf", page=number), pixels)
    assert np.array_equal(kvb.read(out / "note.pdf"), expected[1])


def test_a_restore_as_pdf_without_a_free_name_says_a_pdf(document, tmp_path):
    path, expected = document
    src, dest = tmp_path / "src", tmp_path / "dest"
    src.mkdir()
    for name in ("a.pdf", "a.tif.pdf"):  # PDFs keep their names: a.tif has none left
        (src / name).write_bytes(path.read_bytes())
    Image.fromarray(~expected[1]).convert("1").save(src / "a.tif", compression="group4")
    run = [sys.executable, "-m", "kvb.migrate", "--workers", "1", "--no-progress"]
    assert subprocess.run([*run, src, dest], capture_output=True, timeout=180).returncode == 0
    done = subprocess.run([*run, "--restore", "--pdf", dest, tmp_path / "out"], capture_output=True,
                          text=True, timeout=180)
    assert done.returncode == 1
    assert "a.tif: not restored: no free name for the restored PDF" in done.stderr
    assert "2 files restored (4 pages, proved)" in done.stdout + done.stderr


def test_page_of_a_kvb_file_and_a_pdf_file_object_keep_reads_rules(document, tmp_path):
    path, pages = document
    single = tmp_path / "one.pdf"
    single.write_bytes(img2pdf.convert([png_of(pages[1], 300)]))
    with open(single, "rb") as stream:  # a PDF is known by its bytes without page=
        assert np.array_equal(kvb.read(stream), pages[1])
    joined = tmp_path / "joined.kvb"
    joined.write_bytes((KVB_DATA / "edges.kvb").read_bytes() + b"\0\0")
    with pytest.warns(kvb.TrailingBytesWarning, match="2 trailing bytes"):
        assert np.array_equal(kvb.read(joined, page=1), pages[1])
    with pytest.raises(kvb.TrailingBytesError):
        kvb.read(joined, page=1, strict=True)
    with pytest.raises(kvb.TooLargeError, match="pass a larger max_pixels="):
        kvb.read(joined, page=1, max_pixels=5)


def test_a_pdf_page_over_the_limit_is_too_large_in_pythons_words(document):
    path, _ = document
    with pytest.raises(kvb.TooLargeError, match="pass a larger max_pixels=") as refused:
        kvb.read(path, page=1, max_pixels=10)
    assert "--max-pixels" not in str(refused.value)
