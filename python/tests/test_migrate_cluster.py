"""kvb.migrate on a Dask scheduler and two workers of its own on loopback, one killed mid-run."""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

import kvb
from kvb.migrate import pages as pg

import migrate_tree

distributed = pytest.importorskip("distributed")

DEADLINE = 120  # seconds for anything the test waits on


def start(*args, log):
    return subprocess.Popen([sys.executable, "-m", *args], stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)


def stop(process) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


@contextlib.contextmanager
def cluster(folder: pathlib.Path):
    """A scheduler and two single-threaded workers without nannies, on 127.0.0.1; all stopped at the end."""
    scheduler_file = folder / "scheduler.json"
    log = open(folder / "cluster.log", "w")
    processes = []
    client = None
    try:
        processes.append(start("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                               "--no-dashboard", "--scheduler-file", str(scheduler_file), log=log))
        deadline = time.monotonic() + DEADLINE
        while not scheduler_file.exists() or not scheduler_file.read_text().strip():
            assert time.monotonic() < deadline and processes[0].poll() is None, "the scheduler did not start"
            time.sleep(0.1)
        for n in range(2):
            processes.append(start("distributed.cli.dask_worker", "--scheduler-file", str(scheduler_file),
                                   "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny", "--no-dashboard",
                                   "--name", f"w{n}", "--death-timeout", "60",
                                   "--local-directory", str(folder / f"w{n}"), log=log))
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        client = distributed.Client(address, timeout=DEADLINE, set_as_default=False)
        client.wait_for_workers(2, timeout=DEADLINE)
        yield address, client, processes
    finally:
        if client is not None:
            client.close(timeout=10)
        for process in reversed(processes):
            stop(process)
        log.close()


def test_killed_worker_loses_no_page_and_leaves_no_partial_file(tmp_path):
    src, dest = tmp_path / "src", tmp_path / "dest"
    pages = migrate_tree.ccitt_pages()
    expected = {}
    for n in range(40):
        name = f"box{n % 4}/file{n}.tif"
        migrate_tree.save_tiff(src / name, [pages[(n + k) % 8] for k in range(4)])
        expected.update({(name, k + 1): pg.pixel_hash(pg.normalise(pages[(n + k) % 8])) for k in range(4)})

    with cluster(tmp_path) as (address, client, processes):
        workers = {"w0": processes[1], "w1": processes[2]}
        run = subprocess.Popen([sys.executable, "-m", "kvb.migrate", str(src), str(dest),
                                "--scheduler", address, "--no-progress"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # Kill a worker once it holds pages: a task of the run assigned to it.
            deadline = time.monotonic() + DEADLINE
            killed = None
            while killed is None:
                assert time.monotonic() < deadline and run.poll() is None, \
                    "the run ended before a worker was busy"
                info = client.scheduler_info()["workers"]
                for worker, keys in client.processing().items():
                    name = info.get(worker, {}).get("name")
                    if any(str(key).startswith("kvb-convert-") for key in keys) and name in workers:
                        os.kill(workers[name].pid, signal.SIGKILL)
                        killed = workers[name]
                        break
                time.sleep(0.01)
            killed.wait(timeout=10)
            out, err = run.communicate(timeout=DEADLINE)
        finally:
            if run.poll() is None:
                run.kill()
                run.communicate()
        assert run.returncode == 0, err
        assert out.startswith("kvb-migrate: 160 pages converted and proved, 0 failed"), out

    db = sqlite3.connect(dest / ".kvb-migrate.sqlite")
    found = db.execute("SELECT source, page, status, pixel_hash, output, output_size FROM pages").fetchall()
    done = db.execute("SELECT pages_done, pages_failed FROM runs").fetchall()
    db.close()
    assert done == [(160, 0)]  # every page recorded once
    done_pages = {(source, page): digest for source, page, status, digest, _, _ in found if status == "done"}
    assert done_pages == expected
    outputs = {output: size for *_, output, size in found}
    written = {p.relative_to(dest).as_posix(): p.stat().st_size for p in dest.rglob("*") if p.is_file()
               and not p.name.startswith(".kvb-migrate.")}
    assert written == outputs  # no partial file, no temporary left, nothing unrecorded
    for (source, page), digest in expected.items():
        output = dest / f"{source[:-4]}-{page}.kvb"
        assert pg.pixel_hash(kvb.read(output, packed=True)) == digest
