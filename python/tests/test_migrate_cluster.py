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


def make_certificates(folder: pathlib.Path) -> dict[str, str]:
    """A certificate authority and one certificate for 127.0.0.1 that it signed (openssl)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    ca, key, csr, cert = (str(folder / name) for name in ("ca.pem", "key.pem", "cert.csr", "cert.pem"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kvb test CA",
            "-keyout", str(folder / "ca.key"), "-out", ca)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr)
    (folder / "san.ext").write_text("subjectAltName = IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", str(folder / "ca.key"), "-CAcreateserial",
            "-days", "2", "-extfile", str(folder / "san.ext"), "-out", cert)
    return {"ca": ca, "cert": cert, "key": key}


@contextlib.contextmanager
def cluster(folder: pathlib.Path, tls: dict[str, str] | None = None):
    """A scheduler and two single-threaded workers without nannies, on 127.0.0.1; all stopped at the end.

    With tls, every connection is TLS with those certificates, and nothing else is accepted.
    """
    scheduler_file = folder / "scheduler.json"
    log = open(folder / "cluster.log", "w")
    processes = []
    client = None
    secure = [] if tls is None else [
        "--tls-ca-file", tls["ca"], "--tls-cert", tls["cert"], "--tls-key", tls["key"]]
    try:
        processes.append(start("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                               "--protocol", "tls" if tls else "tcp", *secure,
                               "--no-dashboard", "--scheduler-file", str(scheduler_file), log=log))
        deadline = time.monotonic() + DEADLINE
        while not scheduler_file.exists() or not scheduler_file.read_text().strip():
            assert time.monotonic() < deadline and processes[0].poll() is None, "the scheduler did not start"
            time.sleep(0.1)
        for n in range(2):
            processes.append(start("distributed.cli.dask_worker", "--scheduler-file", str(scheduler_file),
                                   "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny", "--no-dashboard",
                                   "--name", f"w{n}", "--death-timeout", "60",
                                   "--local-directory", str(folder / f"w{n}"), *secure, log=log))
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith(("tls" if tls else "tcp") + "://127.0.0.1:")
        security = None if tls is None else distributed.Security(
            tls_ca_file=tls["ca"], tls_client_cert=tls["cert"], tls_client_key=tls["key"],
            require_encryption=True)
        client = distributed.Client(address, timeout=DEADLINE, set_as_default=False, security=security)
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


def test_tls_cluster_takes_the_run_and_a_client_without_certificates_is_told(tmp_path):
    src, dest = tmp_path / "src", tmp_path / "dest"
    src.mkdir()
    page = migrate_tree.ccitt_pages()[3]
    page.save(src / "page.pbm")
    tls = make_certificates(tmp_path)
    with cluster(tmp_path, tls) as (address, _, _):
        plain = subprocess.run([sys.executable, "-m", "kvb.migrate", str(src), str(tmp_path / "refused"),
                                "--scheduler", address, "--no-progress"], capture_output=True, text=True,
                               timeout=DEADLINE)
        assert plain.returncode == 1 and "takes TLS: give --tls-ca-file" in plain.stderr, plain.stderr
        done = subprocess.run([sys.executable, "-m", "kvb.migrate", str(src), str(dest), "--scheduler", address,
                               "--tls-ca-file", tls["ca"], "--tls-cert", tls["cert"], "--tls-key", tls["key"],
                               "--no-progress"], capture_output=True, text=True, timeout=DEADLINE)
        assert done.returncode == 0, done.stderr
        assert "without TLS" not in done.stderr
    assert pg.pixel_hash(kvb.read(dest / "page.kvb", packed=True)) == pg.pixel_hash(pg.normalise(page))
