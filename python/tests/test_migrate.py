# SPDX-License-Identifier: Apache-2.0
"""kvb.migrate on a LocalCluster of two workers: the manifest, the proof, resume, restore."""

from __future__ import annotations

import csv
import json
import os
import pathlib
import re
import shutil
import sqlite3
import subprocess
import sys

import pytest

import kvb
from kvb.migrate import pages as pg
from kvb.migrate import work

import migrate_tree

TOOL = pathlib.Path(os.environ.get("KVB_TOOL", migrate_tree.ROOT / "build" / "bin" / "kvb"))
MANIFEST = ".kvb-migrate.sqlite"


def no_traceback_of_ours(stderr: str) -> bool:
    # Dask's own workers may log one of theirs while they shut down; a fault of ours has our frames.
    return re.search(r'File "[^"]*kvb/migrate/', stderr) is None


def run(*args, timeout=120):
    """python3 -m kvb.migrate ARGS on two workers; returns (exit status, standard output)."""
    extra = [] if "--report" in args else ["--workers", "2"]
    done = subprocess.run([sys.executable, "-m", "kvb.migrate", *map(str, args), *extra],
                          capture_output=True, text=True, timeout=timeout)
    assert no_traceback_of_ours(done.stderr), done.stderr
    return done.returncode, done.stdout


rows = migrate_tree.manifest_rows


def tool_hash(path, page=1) -> str:
    if not TOOL.exists():
        pytest.skip(f"the kvb tool is not built ({TOOL})")
    path = pathlib.Path(path)
    if path.suffix == ".pnm":  # a name the tool does not take: PBM on standard input
        done = subprocess.run([str(TOOL), "hash", "-"], input=path.read_bytes(), capture_output=True,
                              check=True)
    else:
        done = subprocess.run([str(TOOL), "hash", "--page", str(page), str(path)], capture_output=True,
                              check=True)
    return done.stdout.split()[0].decode()


def files_in(folder) -> set[str]:
    folder = pathlib.Path(folder)
    return {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file()}


@pytest.fixture(scope="module")
def first(tmp_path_factory):
    """The archive and DEST after one run."""
    base = tmp_path_factory.mktemp("first")
    src, dest = base / "src", base / "dest"
    expected = migrate_tree.make_archive(src)
    status, out = run(src, dest)
    return src, dest, expected, status, out


@pytest.fixture
def copy(first, tmp_path):
    """A copy of the archive and of DEST after the first run, for a run that changes them."""
    src, dest, expected, _, _ = first
    shutil.copytree(src, tmp_path / "src")
    shutil.copytree(dest, tmp_path / "dest")
    return tmp_path / "src", tmp_path / "dest", expected


def test_manifest_records_exactly_what_happened(first):
    src, dest, expected, status, out = first
    assert status == 1, out  # pages failed
    found = rows(dest)
    assert {key: r["status"] for key, r in found.items()} == {
        (source, page): state for source, pages in expected.items() for page, state in pages.items()}
    reasons = {key[0]: r["reason"] for key, r in found.items() if r["status"] == "failed"}
    assert reasons["damaged.tif"].startswith("damaged: ")
    assert "the file ends early" in reasons["cut.png"]
    # The reader counts the directory it cannot read as a page and fails it, as kvb does.
    assert "the chain of directories is damaged" in reasons["cut.tif"]
    assert "not bi-level" in reasons["colour.png"]
    for (source, _), r in found.items():
        stat = (src / source).stat()
        assert (r["source_size"], r["source_mtime_ns"]) == (stat.st_size, stat.st_mtime_ns)
    done = sum(state == "done" for pages in expected.values() for state in pages.values())
    assert f"{done} pages converted and proved, 4 failed" in out
    assert "2 other files left alone" in out
    assert ("notes.tif", 0) not in found  # a text file named as a TIFF: left alone, by content


def test_every_output_decodes_to_its_source_pixels(first):
    src, dest, _, _, _ = first
    outputs = set()
    for (source, page), r in rows(dest).items():
        if r["status"] != "done":
            assert r["output"] is None
            continue
        path = dest / r["output"]
        outputs.add(r["output"])
        assert path.stat().st_size == r["output_size"]
        assert pg.pixel_hash(kvb.read(path, packed=True)) == r["pixel_hash"] == tool_hash(src / source, page)
        info = kvb.info(path)
        assert (info.width, info.height) == (r["width"], r["height"])
    # Nothing else in DEST: no partial or temporary file, no output two pages share.
    assert files_in(dest) - outputs <= {MANIFEST, ".kvb-migrate.lock", MANIFEST + "-wal", MANIFEST + "-shm"}
    assert "letters/three-2.kvb" in outputs and "letters/scans/scan.kvb" in outputs


def test_resolution_is_kept(first):
    _, dest, _, _, _ = first
    found = rows(dest)
    info = kvb.info(dest / found[("letters/scans/scan.png", 1)]["output"])
    assert (info.xres, info.yres) == (300, 300)
    info = kvb.info(dest / found[("letters/three.tif", 2)]["output"])
    assert (info.xres, info.yres) == (200, 200)


def test_second_run_converts_nothing(copy):
    src, dest, _ = copy
    before = {p: (dest / p).stat().st_mtime_ns for p in files_in(dest) if p.endswith(".kvb")}
    status, out = run(src, dest)
    assert status == 1  # the failed pages are still failed
    assert out.startswith("kvb-migrate: 0 pages converted and proved, 0 failed, 50 done before, 4 failed before")
    assert {p: (dest / p).stat().st_mtime_ns for p in files_in(dest) if p.endswith(".kvb")} == before


def test_touched_source_redoes_only_its_pages(copy):
    src, dest, _ = copy
    before = rows(dest)
    touched = src / "letters" / "three.tif"
    stat = touched.stat()
    os.utime(touched, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
    status, out = run(src, dest)
    assert out.startswith("kvb-migrate: 3 pages converted and proved, 0 failed, 47 done before")
    after = rows(dest)
    assert after.keys() == before.keys()
    redone = {key for key in after if after[key]["time"] != before[key]["time"]}
    assert redone == {("letters/three.tif", n) for n in (1, 2, 3)}
    assert after[("letters/three.tif", 1)]["source_mtime_ns"] == stat.st_mtime_ns + 10**9


def test_fewer_pages_drop_their_stale_outputs(copy):
    src, dest, _ = copy
    pages = migrate_tree.ccitt_pages()
    migrate_tree.save_tiff(src / "bulk" / "box0" / "file0.tiff", pages[:2])  # was four pages
    migrate_tree.save_tiff(src / "letters" / "three.tif", pages[:1])  # was three pages
    run(src, dest)
    found = rows(dest)
    assert [page for source, page in found if source == "bulk/box0/file0.tiff"] == [1, 2]
    outputs = {r["output"] for r in found.values() if r["output"]}
    kvbs = {p for p in files_in(dest) if p.endswith(".kvb")}
    assert kvbs == outputs
    assert "bulk/box0/file0-3.kvb" not in kvbs and "bulk/box0/file0-4.kvb" not in kvbs
    assert [page for source, page in found if source == "letters/three.tif"] == [1]
    output = dest / found[("letters/three.tif", 1)]["output"]
    assert tool_hash(output) == tool_hash(src / "letters" / "three.tif")


def test_failed_pages_are_retried_only_when_asked(copy):
    src, dest, _ = copy
    before = rows(dest)
    status, out = run(src, dest)
    assert {k: r["time"] for k, r in rows(dest).items()} == {k: r["time"] for k, r in before.items()}
    status, out = run(src, dest, "--retry-failed")
    assert status == 1
    assert out.startswith("kvb-migrate: 0 pages converted and proved, 4 failed, 50 done before")
    after = rows(dest)
    redone = {key for key in after if after[key]["time"] != before[key]["time"]}
    assert redone == {("damaged.tif", 2), ("cut.png", 1), ("colour.png", 1), ("cut.tif", 3)}


def test_restore_gives_back_the_recorded_pages(first, tmp_path):
    src, dest, expected, _, _ = first
    out = tmp_path / "restored"
    status, text = run("--restore", dest, out)
    assert status == 1  # damaged.tif, cut.tif, cut.png and colour.png have pages not done
    assert "4 not restored" in text
    recorded = rows(dest)
    restored = files_in(out)
    assert "letters/three.tif" in restored and "letters/scans/scan.tif" in restored
    assert "letters/scans/scan.png.tif" in restored  # scan.tif is the PBM's
    assert "damaged.tif" not in restored
    for source, pages in expected.items():
        if "failed" in pages.values():
            continue
        target = source if source.endswith((".tif", ".tiff")) else (
            {"letters/scans/scan.png": source + ".tif"}.get(source) or os.path.splitext(source)[0] + ".tif")
        assert [h for _, _, h in pg.file_pixels(out / target)] == [
            recorded[(source, page)]["pixel_hash"] for page in sorted(pages)]
        assert tool_hash(out / target, len(pages)) == recorded[(source, len(pages))]["pixel_hash"]
    # Again: what is there and proves equal stays; a file with other pixels is never replaced.
    (out / "letters" / "three.tif").write_bytes((out / "bulk" / "box0" / "file1.tiff").read_bytes())
    status, text = run("--restore", dest, out)
    assert "0 files restored" in text and "1 failed" in text
    kept = pg.file_pixels(out / "letters" / "three.tif")[0][2]
    assert kept == recorded[("bulk/box0/file1.tiff", 1)]["pixel_hash"]


def test_restore_never_writes_into_the_source_folder(first):
    src, dest, _, _, _ = first
    before = {p: (src / p).stat().st_mtime_ns for p in files_in(src)}
    for out in (src, src / "restored"):
        status, _ = run("--restore", dest, out)
        assert status == 2
        assert {p: (src / p).stat().st_mtime_ns for p in files_in(src)} == before


def test_report_totals_and_csv(first, tmp_path):
    _, dest, expected, _, _ = first
    status, text = run("--report", dest, "--csv", tmp_path / "pages.csv")
    assert status == 1
    assert "pages: 54 (50 done, 4 failed)" in text
    assert "damaged.tif (page 2): damaged: " in text
    with open(tmp_path / "pages.csv", newline="") as f:
        table = list(csv.DictReader(f))
    assert len(table) == 54
    assert {r["source"] for r in table} == set(expected)


def test_installed_script_runs_a_migration(tmp_path):
    # The local cluster's worker processes start from the script's file: it must not migrate again.
    build = pathlib.Path(os.environ.get("KVB_BUILD", migrate_tree.ROOT / "build"))
    if not (build / "CMakeCache.txt").exists():
        pytest.skip(f"no build in {build}")
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(tmp_path / "prefix")], check=True,
                   capture_output=True, timeout=120)
    migrate_tree.ccitt_pages()[1].save(tmp_path / "page.pbm")
    (tmp_path / "src").mkdir()
    (tmp_path / "page.pbm").rename(tmp_path / "src" / "page.pbm")
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([str(tmp_path / "prefix" / "bin" / "kvb-migrate"), str(tmp_path / "src"),
                           str(tmp_path / "dest"), "--workers", "1"], capture_output=True, text=True,
                          timeout=60, env=environment)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("kvb-migrate: 1 pages converted and proved, 0 failed")
    assert tool_hash(tmp_path / "dest" / "page.kvb") == tool_hash(tmp_path / "src" / "page.pbm")


def test_name_that_is_not_utf8_is_reported_and_the_run_goes_on(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    page = migrate_tree.ccitt_pages()[1]
    page.save(src / "good.pbm")
    page.save(os.path.join(os.fsencode(src), b"caf\xe9.pbm"), format="PPM")  # a Latin-1 name
    done = subprocess.run([sys.executable, "-m", "kvb.migrate", str(src), str(tmp_path / "dest"),
                           "--workers", "1"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert "caf\\xe9.pbm: its name is not UTF-8" in done.stderr
    assert done.stdout.startswith("kvb-migrate: 1 pages converted and proved, 0 failed")
    assert set(rows(tmp_path / "dest")) == {("good.pbm", 1)}


def test_bad_invocations_say_why_without_a_traceback(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (tmp_path / "garbage").mkdir()
    (tmp_path / "garbage" / MANIFEST).write_bytes(b"not a database, not at all" * 40)
    cases = [
        ([tmp_path / "missing", tmp_path / "d1"], 2, "not a folder"),
        ([src, src], 2, "SRC and DEST are the same folder"),
        (["--report", tmp_path / "empty"], 1, "no migration manifest"),
        (["--restore", tmp_path / "empty", tmp_path / "out"], 1, "no migration manifest"),
        ([src, tmp_path / "garbage"], 1, "cannot be used"),
        (["--report", tmp_path / "garbage"], 1, "cannot be used"),
        ([src], 2, "give SRC DEST"),
        (["--csv", "x.csv", src, tmp_path / "d2"], 2, "--csv goes with --report"),
        (["--workers", "0", src, tmp_path / "d3"], 2, "--workers needs a count of 1 or more"),
        # The host library's rule for the limit, in its words; 2**64 once reached the workers.
        (["--max-pixels", "-1", src, tmp_path / "d4"], 2, "--max-pixels must be a whole number from 0"),
        (["--max-pixels", str(2**64), src, tmp_path / "d5"], 2, "--max-pixels must be a whole number"),
    ]
    for args, status, message in cases:
        done = subprocess.run([sys.executable, "-m", "kvb.migrate", *map(str, args)], capture_output=True,
                              text=True, timeout=60)
        assert (done.returncode, message in done.stderr) == (status, True), (args, done.stderr)
        assert "Traceback" not in done.stderr  # these end before any worker starts


def convert_one(path: pathlib.Path) -> dict:
    """The worker's conversion of one source file into path's folder/out; its result."""
    status = path.stat()
    item = {"source": path.name, "size": status.st_size, "mtime_ns": status.st_mtime_ns, "pages": None,
            "base": "out/" + path.stem}
    return work.convert_source(str(path.parent), str(path.parent), item)


def test_pixel_hash_is_the_tools_for_every_bilevel_kind(tmp_path):
    # A width that ends inside a byte, so that padding bits matter.
    page = migrate_tree.ccitt_pages()[0].crop((300, 400, 501, 480))
    indices = page.convert("L").point(lambda v: 1 if v else 0)  # 0 where black
    kinds = {}
    page.save(tmp_path / "mode1.png")
    palettes = {"dark-first.png": [0, 0, 0, 255, 255, 255], "light-first.png": [250, 240, 200, 10, 10, 60]}
    for name, palette in palettes.items():
        image = indices.point(lambda v: 1 - v) if name == "light-first.png" else indices
        image = image.convert("P")
        image.putpalette(palette)
        image.save(tmp_path / name, bits=1)
    page.save(tmp_path / "page.pbm")
    page.save(tmp_path / "min-is-black.tif", compression="group4")
    page.save(tmp_path / "min-is-white.tif", compression="group4", tiffinfo={262: 0})
    page.save(tmp_path / "lzw.tif", compression="tiff_lzw")
    page.convert("L").save(tmp_path / "grey.png")  # 8-bit grey of only 0 and 255: taken as it is
    if shutil.which("tiffcp"):  # tiles that end inside the page, for both decodes
        subprocess.run(["tiffcp", "-t", "-w", "64", "-l", "32", "-c", "g4", str(tmp_path / "min-is-white.tif"),
                        str(tmp_path / "tiled.tif")], check=True)
    expected = tool_hash(tmp_path / "page.pbm")
    for path in sorted(p for p in tmp_path.iterdir() if p.is_file()):
        result = convert_one(path)
        (found,) = result["results"]
        assert found["status"] == "done", (path.name, found["reason"])
        kinds[path.name] = found["hash"]
        if path.name != "grey.png":  # the tool reads grey only with a threshold
            assert tool_hash(path) == expected, path.name
    assert set(kinds.values()) == {expected}, kinds


def test_turned_tiff_page_is_hashed_and_written_as_the_tool_sees_it(tmp_path):
    # Every orientation: the page is its pixels as shown, by the reader and by the second decode.
    page = migrate_tree.ccitt_pages()[0].crop((200, 300, 601, 500))  # some ink, width 401
    page.save(tmp_path / "upright.pbm")
    for orientation in range(1, 9):
        path = tmp_path / f"turned-{orientation}.tif"
        page.save(path, compression="group4", tiffinfo={274: orientation})
        (found,) = convert_one(path)["results"]
        assert found["status"] == "done", (orientation, found["reason"])
        assert found["hash"] == tool_hash(path)
        assert (found["width"], found["height"]) == ((401, 200) if orientation < 5 else (200, 401))
        assert pg.kvb_pixels(tmp_path / found["output"]) == (found["width"], found["height"], tool_hash(path))
        assert pg.check(path)[0] == [(found["width"], found["height"], found["hash"])]


def test_resolution_a_short_header_cannot_hold_fails_the_page_in_words(tmp_path):
    # A small page at 70000 dpi: the module refuses to save it. The reason is the host library's,
    # without the temporary file's name, and for a PNG not Pillow's fallback's ValueError.
    from PIL import Image

    page = Image.new("1", (64, 8))
    for name, options in (("high.tif", {"compression": "group4"}), ("high.png", {})):
        path = tmp_path / name
        page.save(path, dpi=(70000, 300), **options)
        (found,) = convert_one(path)["results"]
        assert found["status"] == "failed", name
        assert found["reason"].startswith("the horizontal resolution of 70000 dpi is more than a KVB "
                                          "file holds"), (name, found["reason"])
    assert files_in(tmp_path / "out") == set()


def test_tiff_text_fields_are_kept_in_the_manifest_and_restored(tmp_path):
    # A KVB file has no place for them: the manifest keeps them and the restored TIFF has them back.
    from PIL import Image

    src, dest, out = tmp_path / "src", tmp_path / "dest", tmp_path / "out"
    src.mkdir()
    fields = {270: "Invoice 42", 285: "front"}  # ImageDescription, PageName
    Image.new("1", (64, 8)).save(src / "letter.tif", compression="group4", tiffinfo=fields)
    assert run(src, dest)[0] == 0
    with sqlite3.connect(dest / MANIFEST) as db:
        (text,) = db.execute("SELECT text FROM pages").fetchone()
    assert json.loads(text) == {"ImageDescription": "Invoice 42", "PageName": "front"}
    assert run("--restore", dest, out)[0] == 0
    with Image.open(out / "letter.tif") as restored:
        assert {tag: restored.tag_v2.get(tag) for tag in fields} == fields
