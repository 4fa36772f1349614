# SPDX-License-Identifier: Apache-2.0
"""Source trees for the migration's tests and benchmark, made from the CCITT pages in tests/data."""

from __future__ import annotations

import gzip
import io
import pathlib
import sqlite3

from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[2]
CCITT = ROOT / "tests" / "data" / "ccitt"


def manifest_rows(dest) -> dict[tuple[str, int], sqlite3.Row]:
    """The manifest's pages (the view "manifest") by (source, page)."""
    db = sqlite3.connect(pathlib.Path(dest) / ".kvb-migrate.sqlite")
    db.row_factory = sqlite3.Row
    try:
        return {(r["source"], r["page"]): r for r in db.execute("SELECT * FROM manifest")}
    finally:
        db.close()


def ccitt_pages() -> list[Image.Image]:
    """The eight CCITT pages (1728 x 2376, mode "1")."""
    pages = []
    for n in range(1, 9):
        with gzip.open(CCITT / f"ccitt{n}.pbm.gz") as f:
            image = Image.open(io.BytesIO(f.read()))
            image.load()
            pages.append(image)
    return pages


def save_tiff(path: pathlib.Path, images, compression="group4", dpi=(200, 200)) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    images[0].save(path, save_all=len(images) > 1, append_images=list(images[1:]), compression=compression,
                   dpi=dpi)


def damage_second_page(path: pathlib.Path) -> None:
    """Overwrites the middle of the second page's coded strip, so that page no longer decodes."""
    with Image.open(path) as image:
        image.seek(1)
        offset, count = image.tag_v2[273][0], image.tag_v2[279][0]
    data = bytearray(path.read_bytes())
    data[offset + count // 4: offset + count // 2] = b"\x00" * (count // 2 - count // 4)
    path.write_bytes(bytes(data))


def pages_of(*states: str) -> dict[int, str]:
    return {n + 1: state for n, state in enumerate(states)}


def make_archive(root: pathlib.Path) -> dict[str, dict[int, str]]:
    """The test archive; returns what each page of each source should become: "done" or "failed".

    Page 0 stands for a file that cannot be opened at all.

    A three-page TIFF and a PBM named like its second page's output, a 1-bit PNG, a PBM whose
    stem the PNG has, a PNM, ten four-page TIFFs (one in Packbits), a TIFF whose second page is
    damaged, the three-page TIFF cut short in its third page, a cut PNG, a colour PNG, a text file
    named as a TIFF and a text file: 54 pages and a file.
    """
    pages = ccitt_pages()
    expected = {}
    save_tiff(root / "letters" / "three.tif", pages[:3])
    expected["letters/three.tif"] = pages_of(*["done"] * 3)
    pages[2].save(root / "letters" / "three-2.pbm")
    expected["letters/three-2.pbm"] = pages_of("done")
    three = (root / "letters" / "three.tif").read_bytes()
    (root / "cut.tif").write_bytes(three[: len(three) * 2 // 3])  # the third page's directory is gone
    expected["cut.tif"] = pages_of("done", "done", "failed")
    scans = root / "letters" / "scans"
    scans.mkdir(parents=True)
    pages[3].save(scans / "scan.png", dpi=(300, 300))
    pages[4].save(scans / "scan.pbm")
    pages[5].save(scans / "other.pnm")
    expected.update({"letters/scans/scan.png": pages_of("done"), "letters/scans/scan.pbm": pages_of("done"),
                     "letters/scans/other.pnm": pages_of("done")})
    for n in range(10):
        chosen = [pages[(n + k) % 8] for k in range(4)]
        name = f"bulk/box{n // 5}/file{n}.tiff"
        save_tiff(root / name, chosen, compression="packbits" if n == 3 else "group4")
        expected[name] = pages_of(*["done"] * 4)
    save_tiff(root / "damaged.tif", pages[6:8])
    damage_second_page(root / "damaged.tif")
    expected["damaged.tif"] = pages_of("done", "failed")
    png = io.BytesIO()
    pages[7].save(png, format="PNG")
    (root / "cut.png").write_bytes(png.getvalue()[: len(png.getvalue()) // 2])
    expected["cut.png"] = pages_of("failed")
    pages[0].convert("RGB").resize((200, 100)).save(root / "colour.png")
    expected["colour.png"] = pages_of("failed")
    (root / "notes.txt").write_text("not an image\n")
    (root / "notes.tif").write_text("not an image either, whatever its name says\n")  # left alone
    return expected
