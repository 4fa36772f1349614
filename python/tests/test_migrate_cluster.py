# SPDX-License-Identifier: Apache-2.0
"""kvb.migrate on a Dask scheduler and two workers that the test starts and stops (loopback only).

Every page of every file, pages in order, the proof that one reader's fault cannot pass, and the
operator's controls.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import kvb
from kvb import _kvb
from kvb.migrate import engine as en
from kvb.migrate import manifest as mf
from kvb.migrate import pages as pg

import migrate_tree

MANIFEST = ".kvb-migrate.sqlite"
TOOL = pathlib.Path(os.environ.get("KVB_TOOL", migrate_tree.ROOT / "build" / "bin" / "kvb"))


@contextlib.contextmanager
def dask_cluster(folder: pathlib.Path, workers: int = 2):
    """A dask-scheduler and single-threaded dask-worker processes on 127.0.0.1: (scheduler file, processes)."""
    path = folder / "scheduler.json"
    loopback = ["--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0", "--no-dashboard"]
    processes = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--port", "0",
                                   "--scheduler-file", str(path), *loopback],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        deadline = time.monotonic() + 60
        while not path.exists():
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.1)
        processes.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", str(path), "--nworkers",
             str(workers), "--nthreads", "1", *loopback], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        yield path, processes
    finally:
        for process in reversed(processes):
            process.send_signal(signal.SIGTERM)
        for process in reversed(processes):
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture(scope="module")
def scheduler_file(tmp_path_factory):
    """The scheduler file of a cluster of two workers for the module's tests."""
    with dask_cluster(tmp_path_factory.mktemp("cluster")) as (path, _):
        yield path


def migrate(scheduler_file, *args, timeout=300):
    """python3 -m kvb.migrate ARGS on the test's scheduler: (status, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-m", "kvb.migrate", *map(str, args), "--scheduler-file",
                           str(scheduler_file), "--no-progress"], capture_output=True, text=True, timeout=timeout)
    assert "Traceback" not in done.stderr, done.stderr
    return done.returncode, done.stdout, done.stderr


pages_of = migrate_tree.manifest_rows


def small_pages(count: int, width=96, height=64) -> list[np.ndarray]:
    """Packed bi-level pages, each different: a bar at its own height."""
    found = []
    for n in range(count):
        page = np.zeros((height, (width + 7) // 8), dtype=np.uint8)
        page[n % height, :] = 0xFF
        page[:, n % ((width + 7) // 8)] = 0x81
        found.append(page)
    return found


def pbm_bytes(packed: np.ndarray, width: int) -> bytes:
    return f"P4\n{width} {packed.shape[0]}\n".encode() + packed.tobytes()


def write_tiff(path: pathlib.Path, pages: list[np.ndarray], width: int) -> None:
    """A multi-page Group 4 TIFF written by the tool's TIFF writer (through KVB files)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    kvbs = []
    for n, page in enumerate(pages):
        kvbs.append(path.parent / f".page{n}.kvb")
        kvb.write(kvbs[-1], page, width=width, xres=200, yres=200)
    assert _kvb.write_tiff(str(path), [str(p) for p in kvbs], kvb.MAX_PIXELS) is None
    for p in kvbs:
        p.unlink()


def directory_offsets(data: bytes) -> list[int]:
    offset, found = struct.unpack("<I", data[4:8])[0], []
    while offset:
        found.append(offset)
        entries = struct.unpack("<H", data[offset:offset + 2])[0]
        offset = struct.unpack("<I", data[offset + 2 + 12 * entries:offset + 6 + 12 * entries])[0]
    return found


def halve_first_strip(data: bytearray, directory: int) -> None:
    """Halves the byte count of the directory's first strip: the strip ends before its rows do."""
    entries = struct.unpack("<H", data[directory:directory + 2])[0]
    for n in range(entries):
        at = directory + 2 + 12 * n
        tag, kind, count, value = struct.unpack("<HHII", data[at:at + 12])
        if tag == 279:
            where = at + 8 if count == 1 else value
            size = 4 if kind == 4 else 2
            old = int.from_bytes(data[where:where + size], "little")
            data[where:where + size] = (old // 2).to_bytes(size, "little")
            return
    raise AssertionError("no StripByteCounts")


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """An archive that shows every fault of the issue, and what the run made of it."""
    root = tmp_path_factory.mktemp("archive")
    src = root / "src"
    pages = small_pages(12)
    width = 96
    write_tiff(src / "box1" / "doc.tif", pages, width)  # twelve pages
    (src / "box1" / "two.pbm").write_bytes(pbm_bytes(pages[0], width) + pbm_bytes(pages[1], width))
    (src / "box1" / "two-cut.pbm").write_bytes(pbm_bytes(pages[2], width) + pbm_bytes(pages[3], width)[:-100])
    plain = b"P1\n3 2\n1 0 1\n0 1 0\n"
    (src / "box1" / "plain.pbm").write_bytes(plain + b"P1\n2 2\n1 1\n0 0\n")
    (src / "box1" / "plain-cut.pbm").write_bytes(plain + b"P1\n2 2\n1 1\n")
    (src / "box2").mkdir(parents=True)
    (src / "box2" / "empty.tif").write_bytes(b"")
    write_tiff(src / "box2" / "scan.g4", pages[4:5], width)  # a TIFF by content, not by name
    write_tiff(src / "box2" / "noextension", pages[5:6], width)
    # A strip cut short (its byte count halved): the reader's fault (white rows) must not prove itself.
    write_tiff(src / "cut-strip.tif", pages[9:10], width)
    data = bytearray((src / "cut-strip.tif").read_bytes())
    halve_first_strip(data, directory_offsets(bytes(data))[0])
    (src / "cut-strip.tif").write_bytes(bytes(data))
    # A chain of directories cut inside its last directory.
    write_tiff(src / "cut-chain.tif", pages[6:9], width)
    data = (src / "cut-chain.tif").read_bytes()
    (src / "cut-chain.tif").write_bytes(data[:directory_offsets(data)[-1] + 20])
    os.mkfifo(src / "box2" / "pipe.tif")
    (src / "box2" / "notes.txt").write_text("not a page\n")
    dest = root / "dest"
    return root, src, dest


@pytest.fixture(scope="module")
def first_run(scheduler_file, archive):
    root, src, dest = archive
    status, out, err = migrate(scheduler_file, src, dest, "--log", root / "run.log", "--proved", root / "proved.tsv")
    return status, out, err


def test_every_image_of_every_file_by_content(archive, first_run):
    root, src, dest = archive
    status, out, err = first_run
    assert status == 1, (out, err)  # the cut files
    found = pages_of(dest)
    assert [page for source, page in found if source == "box1/two.pbm"] == [1, 2]
    assert {found[("box1/two.pbm", n)]["status"] for n in (1, 2)} == {"done"}
    assert [(page, found[(source, page)]["status"]) for source, page in found if source == "box1/plain.pbm"] == [
        (1, "done"), (2, "done")]
    for cut in ("box1/two-cut.pbm", "box1/plain-cut.pbm"):
        states = {page: r["status"] for (source, page), r in found.items() if source == cut}
        assert states == {1: "done", 2: "failed"}, (cut, states)
        assert found[(cut, 2)]["reason"].startswith("damaged: the file ends at row "), found[(cut, 2)]["reason"]
    assert "box2/empty.tif: left alone: is empty" in err
    for source, output in (("box2/scan.g4", "box2/scan.kvb"), ("box2/noextension", "box2/noextension.kvb")):
        assert (found[(source, 1)]["status"], found[(source, 1)]["output"]) == ("done", output)
    assert "box2/notes.txt: left alone:" in err
    assert "box2/pipe.tif: not a regular file" in err and ("box2/pipe.tif", 1) not in found


def test_pages_are_named_and_restored_in_page_order(scheduler_file, archive, first_run, tmp_path):
    root, src, dest = archive
    found = pages_of(dest)
    outputs = [found[("box1/doc.tif", n)]["output"] for n in range(1, 13)]
    assert outputs == [f"box1/doc-{n:02d}.kvb" for n in range(1, 13)]
    assert sorted(outputs) == outputs  # so that a shell's glob gives them in order
    if TOOL.exists():  # the README's recipe: kvb decode --pages -o doc.tif dest/box1/doc-*.kvb
        glob = sorted(str(p) for p in (dest / "box1").glob("doc-*.kvb"))
        subprocess.run([str(TOOL), "decode", "--pages", "-o", str(tmp_path / "doc.tif"), *glob], check=True,
                       capture_output=True)
        assert [h for _, _, h in pg.file_pixels(tmp_path / "doc.tif")] == [
            found[("box1/doc.tif", n)]["pixel_hash"] for n in range(1, 13)]
    status, out, err = migrate(scheduler_file, "--restore", dest, tmp_path / "out")
    assert "box1/doc.tif" not in err, err
    assert "cut-strip.tif: not restored: pages not done" in err  # by name
    restored = pg.file_pixels(tmp_path / "out" / "box1" / "doc.tif")
    assert [h for _, _, h in restored] == [found[("box1/doc.tif", n)]["pixel_hash"] for n in range(1, 13)]
    assert pg.check(tmp_path / "out" / "box1" / "doc.tif") == (restored, None)


def test_cut_strip_and_cut_directory_chain_are_failed_not_proved(archive, first_run):
    root, src, dest = archive
    found = pages_of(dest)
    strip = {page: r for (source, page), r in found.items() if source == "cut-strip.tif"}
    assert strip[1]["status"] == "failed", dict(strip[1])
    chain = {page: r["status"] for (source, page), r in found.items() if source == "cut-chain.tif"}
    assert "failed" in chain.values(), chain
    proved = (root / "proved.tsv").read_text().splitlines()
    listed = {line.split("\t")[0] for line in proved[1:]}
    assert "cut-strip.tif" not in listed and "cut-chain.tif" not in listed
    assert "box1/two-cut.pbm" not in listed
    assert {"box1/doc.tif", "box1/two.pbm", "box2/scan.g4", "box2/noextension"} <= listed
    doc = next(line.split("\t") for line in proved if line.startswith("box1/doc.tif\t"))
    assert doc[1] == "12" and doc[4].split(",") == [found[("box1/doc.tif", n)]["pixel_hash"] for n in range(1, 13)]


def test_the_log_has_a_line_for_every_decision(archive, first_run):
    root, src, dest = archive
    lines = [line.split("\t") for line in (root / "run.log").read_text().splitlines()]
    decisions = {(fields[1], fields[2], fields[3]) for fields in lines}
    assert ("done", "box1/doc.tif", "12") in decisions
    assert ("skipped", "box2/pipe.tif", "") in decisions
    assert ("left alone", "box2/notes.txt", "") in decisions
    assert any(d == "failed" and s == "cut-strip.tif" for d, s, _ in decisions)


def test_report_counts_what_the_run_counted(scheduler_file, archive, first_run):
    root, src, dest = archive
    done = subprocess.run([sys.executable, "-m", "kvb.migrate", "--report", str(dest)], capture_output=True,
                          text=True, timeout=60)
    assert "last migration (" in done.stdout and "1 special files skipped" in done.stdout, done.stdout
    assert "2 files left alone (not pages by content)" in done.stdout


def test_dry_run_only_and_gone(scheduler_file, archive, first_run, tmp_path):
    root, src, dest = archive
    def written():  # every file but SQLite's shared-memory scratch, which a reader opens too
        return {p: p.stat().st_mtime_ns for p in dest.rglob("*") if p.is_file() and not p.name.endswith(
            ("-shm", "-wal"))}
    before = written()
    (src / "box1" / "two.pbm").rename(root / "moved-away.pbm")
    try:
        write_tiff(src / "box3" / "new.tif", small_pages(2), 96)
        status, out, err = migrate(scheduler_file, src, dest, "--dry-run")
        assert status == 0, err
        assert "would convert box3/new.tif: new" in out
        assert "box1/two.pbm: gone from SRC since it was migrated; its KVB files are kept: box1/two-1.kvb" in err
        assert written() == before  # nothing written
        status, out, err = migrate(scheduler_file, src, dest, "--dry-run", "--only", "box1")
        assert "box3/new.tif" not in out and "box2/pipe.tif" not in err
        # --only a file: converted under the name the whole run gives it, nothing else touched.
        status, out, err = migrate(scheduler_file, src, dest, "--only", "box3/new.tif")
        assert out.startswith("kvb-migrate: 2 pages converted and proved, 0 failed"), (out, err)
        assert pages_of(dest)[("box3/new.tif", 2)]["output"] == "box3/new-2.kvb"
        assert "box1/two.pbm" not in err  # gone, but outside --only
    finally:
        (root / "moved-away.pbm").rename(src / "box1" / "two.pbm")
    status, out, err = migrate(scheduler_file, src, dest, "--dry-run", "--only", "../elsewhere")
    assert status == 2 and "not inside" in err


def test_a_second_client_exits_3(scheduler_file, archive, first_run):
    root, src, dest = archive
    with mf.Lock(str(dest)):
        status, out, err = migrate(scheduler_file, src, dest)
    assert status == 3 and "another migration is running" in err


def test_a_page_beyond_2_to_the_30_pixels_migrates(scheduler_file, tmp_path):
    width, height = 29754, 42102
    src = tmp_path / "src"
    src.mkdir()
    source = tmp_path / "big.kvb"
    with kvb.Writer(source, width, height, packed=True) as writer:
        block = np.zeros((1024, (width + 7) // 8), dtype=np.uint8)
        block[::97, 100:200] = 0xFF
        for start in range(0, height, 1024):
            writer.write_rows(block[:min(1024, height - start)])
    assert _kvb.write_tiff(str(src / "big.tif"), [str(source)], kvb.MAX_PIXELS) is None
    source.unlink()
    status, out, err = migrate(scheduler_file, src, tmp_path / "dest")
    assert status == 0, (out, err)
    row = pages_of(tmp_path / "dest")[("big.tif", 1)]
    assert (row["width"], row["height"]) == (width, height)
    status, out, err = migrate(scheduler_file, src, tmp_path / "dest2", "--max-pixels", 2**30)
    assert status == 1 and "limit" in err


def test_restore_of_200_pages_has_no_worker_error(scheduler_file, tmp_path):
    src = tmp_path / "src"
    for n, page in enumerate(small_pages(200, 40, 24)):
        folder = src / f"box{n // 50}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"p{n:03d}.pbm").write_bytes(pbm_bytes(page, 40))
    status, out, err = migrate(scheduler_file, src, tmp_path / "dest")
    assert status == 0, err
    status, out, err = migrate(scheduler_file, "--restore", tmp_path / "dest", tmp_path / "out")
    assert status == 0 and err == "", err
    assert out.startswith("kvb-migrate: 200 files restored (200 pages, proved), 0 already there, 0 failed")
    tags = subprocess.run(["tiffinfo", str(tmp_path / "out" / "box0" / "p000.tif")], capture_output=True,
                          text=True)
    if tags.returncode == 0:
        assert "min-is-white" in tags.stdout and "Samples/Pixel: 1" in tags.stdout


def test_the_local_cluster_listens_on_loopback_only():
    for dashboard in (None, "127.0.0.1:0"):
        engine = en.Engine(en.EngineOptions(workers=1, dashboard=dashboard))
        try:
            addresses = listening_addresses(os.getpid())
        finally:
            engine.close()
        assert addresses and all(a.startswith("127.") for a in addresses), addresses
        assert (engine.dashboard is None) == (dashboard is None)
        if dashboard:
            assert engine.dashboard.startswith("http://127.0.0.1:"), engine.dashboard


def listening_addresses(pid: int) -> list[str]:
    """The local addresses of the TCP sockets that this process and its children listen on."""
    family = {pid}
    for _ in range(3):
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    parent = int(open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[1])
                except OSError:
                    continue
                if parent in family:
                    family.add(int(entry))
    sockets = set()
    for member in family:
        try:
            descriptors = os.listdir(f"/proc/{member}/fd")
        except OSError:
            continue
        for fd in descriptors:
            try:
                target = os.readlink(f"/proc/{member}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                sockets.add(target[8:-1])
    found = []
    for table, size in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        for line in open(table).read().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in sockets:  # LISTEN
                raw = fields[1].split(":")[0]
                if size == 8:
                    found.append(".".join(str(b) for b in bytes.fromhex(raw)[::-1]))
                else:
                    found.append("::1" if raw == "00000000000000000000000001000000" else raw)
    return found


def test_a_lost_scheduler_ends_the_run_with_3_and_a_rerun_goes_on(scheduler_file, tmp_path):
    src = tmp_path / "src"
    migrate_tree.save_tiff(src / "page.tif", migrate_tree.ccitt_pages()[:1])
    data = (src / "page.tif").read_bytes()
    for n in range(600):
        (src / f"copy{n:03d}.tif").write_bytes(data)
    dest = tmp_path / "dest"
    with dask_cluster(tmp_path, workers=1) as (own, processes):
        run = subprocess.Popen([sys.executable, "-m", "kvb.migrate", str(src), str(dest), "--scheduler-file",
                                str(own), "--no-progress"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
        deadline = time.monotonic() + 120
        while not (dest / MANIFEST).exists() or not any(r["status"] == "done" for r in pages_of(dest).values()):
            assert time.monotonic() < deadline and run.poll() is None, "no page was done"
            time.sleep(0.05)
        processes[0].kill()  # the scheduler, as kill -9 would
        out, err = run.communicate(timeout=120)
    assert run.returncode == 3, (out, err)
    assert err.count("\n") == 1 and "lost the Dask cluster" in err and "Traceback" not in err, err
    status, out, err = migrate(scheduler_file, src, dest)
    assert status == 0, err
    assert len(pages_of(dest)) == 601 and {r["status"] for r in pages_of(dest).values()} == {"done"}
    assert sorted(p.name for p in dest.iterdir() if p.suffix == ".kvb") == sorted(
        p.stem + ".kvb" for p in src.iterdir())
