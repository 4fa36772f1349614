# SPDX-License-Identifier: Apache-2.0
"""The client: walks SRC, plans the work against the manifest, runs it on Dask, records it.

The client is the manifest's only writer. It keeps a bounded number of tasks in flight (two a
worker), so that neither it nor the scheduler holds the plan of a whole archive as tasks. A task
carries a batch of sources sized by bytes so that it codes for about a second: long enough that
scheduling costs little next to coding, short enough that the last tasks spread over every
worker and that a lost worker costs little work. Dask runs a task again elsewhere when its
worker dies; a task that kills its workers repeatedly is split, and a source that still kills
them fails with that reason.
"""

from __future__ import annotations

import collections
import dataclasses
import logging
import os
import re
import sys
import threading
import time
from typing import Iterable

import kvb

from . import manifest as mf
from . import pages as pg
from . import work

# About this many seconds of coding per task, once the rate is known.
TASK_SECONDS = 1.0
FIRST_BATCH_BYTES = 1 << 20
MIN_BATCH_BYTES = 64 << 10
MAX_BATCH_BYTES = 256 << 20
MAX_BATCH_SOURCES = 1000
TASKS_PER_WORKER = 2
SHOWN_FAILURES = 20  # failures a run lists at its end (--report lists them all)


class RunError(Exception):
    """A run that cannot start or cannot go on (not a failed page): the message says why.

    status is the exit status it calls for: 2 for what was asked (a usage error), 3 for the
    cluster (lost, unreachable) or another client on the same DEST, 1 otherwise.
    """

    def __init__(self, message: str, status: int = 1):
        super().__init__(message)
        self.status = status


USAGE, CLUSTER = 2, 3
LOOPBACK_ANY_PORT = "127.0.0.1:0"


@dataclasses.dataclass
class EngineOptions:
    workers: int | None = None  # LocalCluster worker processes; None: one per core
    scheduler: str | None = None  # address of an existing scheduler
    scheduler_file: str | None = None
    tls_ca_file: str | None = None
    tls_cert: str | None = None
    tls_key: str | None = None
    connect_timeout: float = 30.0
    dashboard: str | None = None  # the LocalCluster's dashboard address; None: no dashboard
    max_pixels: int | None = None  # pages of more pixels are refused; None: kvb.MAX_PIXELS, 0: no limit


@dataclasses.dataclass
class Totals:
    done: int = 0
    failed: int = 0
    skipped: int = 0  # done in an earlier run, source unchanged
    failed_before: int = 0  # failed in an earlier run, not retried
    sources_failed: int = 0
    other_files: int = 0
    unreadable: list = dataclasses.field(default_factory=list)  # (path, reason): what the walk cannot take
    left_alone: list = dataclasses.field(default_factory=list)  # (source, reason): not a page file by content
    not_regular: list = dataclasses.field(default_factory=list)  # (source, reason): FIFOs, devices, sockets
    gone: list = dataclasses.field(default_factory=list)  # (source, [outputs]): in the manifest, not in SRC
    planned: list = dataclasses.field(default_factory=list)  # (source, why): --dry-run's conversions
    dashboard: str | None = None  # where the LocalCluster's dashboard is, when one was asked for
    bytes_in: int = 0
    bytes_out: int = 0
    seconds: float = 0.0
    failures: list = dataclasses.field(default_factory=list)  # the first SHOWN_FAILURES: (source, page, reason)

    def note(self, source: str, page: int, reason: str) -> None:
        if len(self.failures) < SHOWN_FAILURES:
            self.failures.append((source, page, reason))


# ---- The engine ----------------------------------------------------------------------------------


class Engine:
    """A Dask client: on a LocalCluster of its own, or on an existing scheduler."""

    def __init__(self, options: EngineOptions):
        from distributed import Client, LocalCluster

        self.cluster = None
        self.dashboard = None
        security = None
        if options.tls_ca_file or options.tls_cert or options.tls_key:
            from distributed import Security

            if not (options.tls_ca_file and options.tls_cert and options.tls_key):
                raise RunError("TLS needs all of --tls-ca-file, --tls-cert and --tls-key", USAGE)
            security = Security(tls_ca_file=options.tls_ca_file, tls_client_cert=options.tls_cert,
                                tls_client_key=options.tls_key, require_encryption=True)
        if security is None and (options.scheduler or "").startswith("tls://"):
            raise RunError(f"{options.scheduler} takes TLS: give --tls-ca-file, --tls-cert and --tls-key", USAGE)
        try:
            if options.scheduler or options.scheduler_file:
                address = options.scheduler
                if address and security is None and not _loopback(address):
                    print(f"kvb-migrate: warning: {address} is reached without TLS: anyone on the network "
                          "can read and send work; give --tls-ca-file, --tls-cert and --tls-key",
                          file=sys.stderr)
                self.client = Client(address, scheduler_file=options.scheduler_file, security=security,
                                     timeout=options.connect_timeout, set_as_default=False)
                self.description = f"scheduler {address or options.scheduler_file}"
                self.client.wait_for_workers(1, timeout=options.connect_timeout)
            else:
                workers = options.workers or _cores()
                # Every listener on loopback: the scheduler, the workers, their nannies and the
                # HTTP servers that Dask starts even without a dashboard (which, given no
                # address, listen on every interface); a dashboard only when asked for.
                self.cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                            host="127.0.0.1", silence_logs=logging.ERROR,
                                            dashboard_address=options.dashboard or LOOPBACK_ANY_PORT,
                                            scheduler_kwargs={"dashboard": bool(options.dashboard)},
                                            worker_dashboard_address=LOOPBACK_ANY_PORT)
                self.client = Client(self.cluster, set_as_default=False)
                self.description = f"local cluster of {workers} workers"
                if options.dashboard:
                    self.dashboard = self.client.dashboard_link
        except (OSError, TimeoutError, TypeError, ValueError) as error:  # Dask's for a TLS mismatch too
            self.close()
            raise RunError(f"cannot reach the Dask cluster: {error}", CLUSTER) from error

    def workers(self) -> int:
        return max(1, len(self.client.scheduler_info().get("workers", {})))

    def check(self, src: str | None, dest: str) -> None:
        """Every worker can import this package and sees src and dest."""
        try:
            seen = self.client.run(work.probe, src, dest)
        except Exception as error:
            raise RunError(f"the workers cannot run the migration: {type(error).__name__}: {error}",
                           CLUSTER) from error
        problems = [f"{address} ({found['host']}): {', '.join(found['problems'])}"
                    for address, found in seen.items() if found["problems"]]
        if problems:
            raise RunError("workers that do not see the folders at the same paths:\n  " + "\n  ".join(problems))

    def close(self) -> None:
        client, cluster = getattr(self, "client", None), self.cluster
        if client is not None:
            try:
                client.close(timeout=10)
            except Exception:
                pass
        if cluster is not None:
            try:
                cluster.close(timeout=20)
            except Exception:
                pass


def _cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:
        return os.cpu_count() or 1


def _loopback(address: str) -> bool:
    host = re.sub(r"^[a-z]+://", "", address).rsplit(":", 1)[0].strip("[]")
    return host in ("127.0.0.1", "localhost", "::1") or host.startswith("127.")


# ---- Progress ------------------------------------------------------------------------------------


class Progress:
    """A bar on a terminal (bytes of sources done, MB/s, ETA, pages); nothing elsewhere.

    While the walk goes on, the total grows with it and the bar says so.
    """

    def __init__(self, feed, enabled: bool):
        self.bar = None
        self.feed = feed
        if enabled and sys.stderr.isatty():
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self.bar = tqdm(total=feed.total_bytes, unit="B", unit_scale=True, unit_divisor=1000,
                            desc="kvb-migrate", file=sys.stderr, dynamic_ncols=True, smoothing=0.1)

    def advance(self, nbytes: int, done: int, failed: int) -> None:
        if self.bar is not None:
            walking = "" if self.feed.complete else ", walking"
            self.bar.total = self.feed.total_bytes
            self.bar.set_postfix_str(f"pages {done} done, {failed} failed{walking}", refresh=False)
            self.bar.update(nbytes)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


# ---- Running tasks -------------------------------------------------------------------------------


class Feed:
    """The sources for tasks, from a list, or from the walk while it goes on (another thread)."""

    def __init__(self, items: list[dict] | None = None):
        self.queue = collections.deque(items or [])
        self.total_bytes = sum(item["size"] for item in self.queue)
        self.taken_bytes = 0
        self.complete = items is not None
        self.changed = threading.Condition()

    def put(self, item: dict) -> None:
        with self.changed:
            self.queue.append(item)
            self.total_bytes += item["size"]
            self.changed.notify_all()

    def finish(self) -> None:
        with self.changed:
            self.complete = True
            self.changed.notify_all()

    def wait(self) -> bool:
        """Waits for a source or the end; whether there is one."""
        with self.changed:
            self.changed.wait_for(lambda: self.queue or self.complete)
            return bool(self.queue)

    def take(self, budget: int) -> list[dict] | None:
        """Sources of about budget bytes: at least one (waiting for it), more as far as there are.

        None at the end.
        """
        if not self.wait():
            return None
        with self.changed:
            batch, size = [], 0
            while (self.queue and (not batch or size + self.queue[0]["size"] <= budget)
                   and len(batch) < MAX_BATCH_SOURCES):
                item = self.queue.popleft()
                batch.append(item)
                size += item["size"]
            self.taken_bytes += size
            return batch


class Batcher:
    """Sizes tasks to about TASK_SECONDS of coding, from the rate seen so far."""

    def __init__(self, feed: Feed, workers: int):
        self.feed = feed
        self.workers = workers
        self.bytes_per_second = None

    def learn(self, nbytes: int, seconds: float) -> None:
        if seconds > 0 and nbytes > 0:
            rate = nbytes / seconds
            previous = self.bytes_per_second
            self.bytes_per_second = rate if previous is None else 0.8 * previous + 0.2 * rate

    def budget(self) -> int:
        budget = FIRST_BATCH_BYTES if self.bytes_per_second is None else self.bytes_per_second * TASK_SECONDS
        if self.feed.complete:
            # Near the end, smaller tasks, so that every worker has some.
            budget = min(budget, (self.feed.total_bytes - self.feed.taken_bytes) / (2 * self.workers))
        return int(min(max(budget, MIN_BATCH_BYTES), MAX_BATCH_BYTES))

    def next(self) -> list[dict] | None:
        return self.feed.take(self.budget())


def _lost_with_the_cluster(error: BaseException) -> bool:
    import asyncio
    import concurrent.futures

    from distributed.comm import CommClosedError

    return isinstance(error, (asyncio.CancelledError, concurrent.futures.CancelledError, CommClosedError))


def run_tasks(engine: Engine, function, make_job, batcher: Batcher, on_result, on_lost, key: str) -> None:
    """Runs function(make_job(batch)) over the batches of the feed, TASKS_PER_WORKER a worker in flight.

    on_result(item, result) for each item's result; on_lost(item, reason) for an item whose task
    failed for good. A task whose workers died is split into one task a source.
    """
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    retry: list[list[dict]] = []
    in_flight = {}
    counter = 0

    def submit_next() -> bool:
        nonlocal counter
        batch = retry.pop() if retry else batcher.next()
        if batch is None:
            return False
        counter += 1
        future = engine.client.submit(function, make_job(batch), key=f"{key}-{counter}", pure=False, retries=0)
        in_flight[future] = (batch, time.perf_counter())
        completed.add(future)
        return True

    completed = as_completed([], loop=engine.client.loop)
    for _ in range(engine.workers() * TASKS_PER_WORKER):
        if not submit_next():
            break
    for future in completed:
        batch, started = in_flight.pop(future)
        try:
            results = future.result()
        except KilledWorker as error:
            if len(batch) > 1:
                retry.extend([item] for item in batch)
            else:
                on_lost(batch[0], "the worker process died while converting it, each time it was tried "
                                  f"({error})")
        except Exception as error:
            # A cancelled task is one the scheduler lost (this client cancels none), whatever the
            # client's status says yet: the cluster is gone, the sources are not failed.
            if engine.client.status != "running" or _lost_with_the_cluster(error):
                raise RunError(f"lost the Dask cluster ({type(error).__name__}: {error}); the pages proved so far "
                               "are recorded: run again to go on where it stopped", CLUSTER) from error
            for item in batch:
                on_lost(item, f"the task failed: {type(error).__name__}: {error}")
        else:
            if not isinstance(results, list) or len(results) != len(batch):
                for item in batch:
                    on_lost(item, "the task gave back no result for it")
            else:
                seconds = 0.0
                for item, result in zip(batch, results):
                    seconds += on_result(item, result)
                batcher.learn(sum(item["size"] for item in batch), seconds)
        target = engine.workers() * TASKS_PER_WORKER
        while len(in_flight) < target and submit_next():
            pass


# ---- Walking and planning ------------------------------------------------------------------------


class Bases:
    """Output names in one folder: BASE.kvb and BASE-N.kvb never meet another source's."""

    def __init__(self, taken: Iterable[str]):
        self.taken, self.prefixes = set(), set()
        for base in taken:
            self._take(base)

    def _take(self, base: str) -> None:
        self.taken.add(base)
        match = re.fullmatch(r"(.*)-\d+", base)
        if match:
            self.prefixes.add(match.group(1))

    def _free(self, base: str) -> bool:
        if base in self.taken or base in self.prefixes:
            return False
        match = re.fullmatch(r"(.*)-\d+", base)
        return not (match and match.group(1) in self.taken)

    def assign(self, name: str) -> str | None:
        """The file's stem, else (when another source has it) its whole name; None if both are taken."""
        for candidate in (os.path.splitext(name)[0], name):
            if candidate and self._free(candidate):
                self._take(candidate)
                return candidate
        return None


def _relative(folder: str, name: str) -> str:
    return f"{folder}/{name}" if folder else name


def walk(src: str, skip: Iterable[str], unreadable: list | None = None, start: str = ""):
    """(folder relative to src, sorted file names) for every folder under src/start, in sorted order.

    Folders that cannot be listed go to unreadable as (path, reason).
    """
    skip = {os.path.realpath(path) for path in skip}

    def on_error(error: OSError) -> None:
        if unreadable is not None:
            unreadable.append((error.filename, f"cannot list the folder: {error.strerror or error}"))

    for dirpath, dirnames, filenames in os.walk(os.path.join(src, start), onerror=on_error, followlinks=False):
        dirnames[:] = sorted(d for d in dirnames if os.path.realpath(os.path.join(dirpath, d)) not in skip)
        folder = os.path.relpath(dirpath, src)
        folder = "" if folder == "." else folder.replace(os.sep, "/")
        yield folder, sorted(filenames)


def in_scope(path: str, only: list[str] | None) -> bool:
    """Whether a source path (relative to SRC) lies in one of the --only subpaths."""
    return only is None or any(path == sub or path.startswith(sub + "/") for sub in only)


class Planner(threading.Thread):
    """Walks SRC and puts what this run converts into a feed, while the conversion goes on.

    Files are chosen by content; regular files only. New and changed sources go whole; with
    retry_failed, the failed pages of unchanged ones. Sources with no free output name or that
    cannot be read are kept in unnamed for the client to record. With only, the walk covers
    those subpaths of SRC, and a folder's output names are given as the whole run gives them.
    The manifest is read on a connection of the thread's own (none when there is no manifest).
    """

    def __init__(self, src: str, dest: str, retry_failed: bool, totals: Totals, only=None,
                 max_pixels: int = kvb.MAX_PIXELS, log=None):
        super().__init__(name="kvb-migrate-walk", daemon=True)
        self.src, self.dest, self.retry_failed, self.totals = src, dest, retry_failed, totals
        self.only, self.max_pixels, self.log = only, max_pixels, log
        self.feed = Feed()
        self.unnamed: list[tuple[dict, str]] = []
        self.folders: set[str] = set()
        self.seen: set[str] = set()
        self.error: BaseException | None = None
        self.stopped = False

    def _roots(self):
        """(start folder, the one file name to take there or None) for each part of SRC to walk."""
        if self.only is None:
            return [("", None)]
        roots = []
        for sub in self.only:
            if os.path.isdir(os.path.join(self.src, sub)) and not os.path.islink(os.path.join(self.src, sub)):
                roots.append((sub, None))
            else:
                roots.append((sub.rpartition("/")[0], sub.rpartition("/")[2]))
        return roots

    def run(self) -> None:
        records = None
        try:
            if os.path.exists(mf.path_of(self.dest)):
                records = mf.Reader(self.dest)
            for start, name in self._roots():
                if name is not None:
                    try:
                        names = sorted(os.listdir(os.path.join(self.src, start)))
                    except OSError as error:
                        self.totals.unreadable.append((os.path.join(self.src, start),
                                                       f"cannot list the folder: {error.strerror or error}"))
                        continue
                    if name not in names:
                        self.totals.unreadable.append((os.path.join(self.src, start, name), "no such file"))
                        continue
                    self._folder(records, start, names, {name})
                    continue
                for folder, names in walk(self.src, [self.dest], self.totals.unreadable, start):
                    if self.stopped:
                        break
                    self._folder(records, folder, names)
        except BaseException as error:  # handed to the client
            self.error = error
        finally:
            if records is not None:
                records.close()
            self.feed.finish()

    def _note(self, decision: str, source: str, reason: str) -> None:
        if self.log is not None:
            self.log.write(decision, source, None, reason)

    def _folder(self, records, folder: str, names: list[str], selected: set[str] | None = None) -> None:
        try:
            folder.encode("utf-8")
        except UnicodeEncodeError:
            self.totals.unreadable.append((os.path.join(self.src, folder),
                                           "its name is not UTF-8; rename it to migrate its files"))
            return
        known = records.folder(folder) if records is not None else {}
        bases = Bases(row["base"].rpartition("/")[2] for row in known.values())
        for name in names:
            if name.startswith(pg.TEMP_PREFIX):
                continue
            source = _relative(folder, name)
            try:
                source.encode("utf-8")
            except UnicodeEncodeError:
                # The manifest holds paths as text: such a name could not be recorded.
                self.totals.unreadable.append((os.path.join(self.src, source),
                                               "its name is not UTF-8; rename it to migrate it"))
                continue
            taken = selected is None or name in selected
            found = pg.look_at(os.path.join(self.src, source), self.max_pixels)
            row = known.get(source)
            if found.kind is None and (row is None or found.reason == "is not a regular file"):
                if taken:
                    self.seen.add(source)
                    if found.reason == "is not a regular file":
                        self.totals.not_regular.append((source, "not a regular file (a FIFO, socket or "
                                                                "device): skipped"))
                        self._note("skipped", source, "not a regular file")
                    elif found.reason.startswith("cannot open"):
                        item = {"source": source, "size": 0, "mtime_ns": 0, "pages": None,
                                "base": _relative(folder, bases.assign(name) or name)}
                        self.unnamed.append((item, f"cannot read: {found.reason}"))
                    else:
                        self.totals.other_files += 1
                        self.totals.left_alone.append((source, found.reason))
                        self._note("left alone", source, found.reason)
                continue
            if row is None:
                base = bases.assign(name)
            if not taken:
                continue
            self.seen.add(source)
            item = {"source": source, "size": found.size, "mtime_ns": found.mtime_ns, "pages": None,
                    "base": None, "why": "new"}
            if row is None:
                if base is None:
                    item["base"] = _relative(folder, name)
                    self.unnamed.append((item, f"no free output name in {folder or '.'} for it"))
                    continue
                item["base"] = _relative(folder, base)
            else:
                item["base"] = row["base"]
                item["why"] = "changed since it was converted"
                if (row["size"], row["mtime_ns"]) == (found.size, found.mtime_ns):
                    if not _plan_unchanged(records, row, item, self.retry_failed, self.totals):
                        continue
            self.folders.add(folder)
            self._note("convert", source, item["why"])
            self.feed.put(item)


def _plan_unchanged(records, row, item, retry_failed: bool, totals: Totals) -> bool:
    """For a source converted before and unchanged since: whether (and which pages) to convert."""
    states = records.page_states(row["path"])
    done = sum(1 for state in states.values() if state == "done")
    failed = sorted(page for page, state in states.items() if state == "failed")
    missing = [] if row["pages"] is None else [page for page in range(1, row["pages"] + 1) if page not in states]
    whole = row["error"] is not None or row["pages"] is None or 0 in states
    if not failed and not missing and not whole:
        totals.skipped += done
        return False
    if retry_failed and whole:
        item["why"] = "failed before: every page again"
        return True  # every page again
    totals.skipped += done
    if not retry_failed:
        totals.failed_before += len(failed)
        if whole or not missing:
            return False
        failed = []
    item["pages"] = failed + missing
    item["why"] = "pages " + ", ".join(map(str, item["pages"])) + (" again (failed before)" if failed else " not done")
    return True


def remove_temporaries(dest: str, folders: Iterable[str]) -> int:
    """Removes temporary outputs that dead workers left in these folders of dest."""
    removed = 0
    for folder in folders:
        path = os.path.join(dest, folder)
        try:
            names = os.listdir(path)
        except OSError:
            continue
        for name in names:
            if name.startswith(pg.TEMP_PREFIX):
                pg.remove_quietly(os.path.join(path, name))
                removed += 1
    return removed


# ---- The migration -------------------------------------------------------------------------------


def _check_only(src: str, only: list[str] | None) -> list[str] | None:
    """--only's subpaths, relative to SRC with "/" between folders; RunError for one outside SRC."""
    if not only:
        return None
    found = []
    for sub in only:
        path = os.path.abspath(os.path.join(src, sub))
        relative = os.path.relpath(path, src)
        if relative == os.curdir:
            return None
        if relative.startswith(os.pardir + os.sep) or relative == os.pardir:
            raise RunError(f"--only {sub}: not inside {src}", USAGE)
        if not os.path.lexists(path):
            raise RunError(f"--only {sub}: no such file or folder in {src}", USAGE)
        found.append(relative.replace(os.sep, "/"))
    return found


def gone_sources(dest: str, seen: set[str], only: list[str] | None) -> list[tuple[str, list[str]]]:
    """Sources in the manifest (in the run's scope) that the walk no longer found, with their KVB files."""
    if not os.path.exists(mf.path_of(dest)):
        return []
    db = mf.connect(dest, readonly=True)
    try:
        gone = {}
        for row in db.execute("SELECT s.path, p.output FROM sources s LEFT JOIN pages p ON p.source = s.path"
                              " ORDER BY s.path, p.page"):
            if row["path"] in seen or not in_scope(row["path"], only):
                continue
            outputs = gone.setdefault(row["path"], [])
            if row["output"]:
                outputs.append(row["output"])
        return list(gone.items())
    finally:
        db.close()


def migrate(src: str, dest: str, options: EngineOptions, retry_failed: bool = False,
            progress: bool = True, engine: Engine | None = None, only: list[str] | None = None,
            dry_run: bool = False, log=None) -> Totals:
    src, dest = os.path.abspath(src), os.path.abspath(dest)
    if not os.path.isdir(src):
        raise RunError(f"{src}: not a folder", USAGE)
    if os.path.realpath(src) == os.path.realpath(dest):
        raise RunError("SRC and DEST are the same folder", USAGE)
    only = _check_only(src, only)
    limit = kvb.MAX_PIXELS if options.max_pixels is None else options.max_pixels
    totals = Totals()
    started = time.perf_counter()
    if dry_run:
        return _dry_run(src, dest, retry_failed, totals, only, limit, log, started)
    os.makedirs(dest, exist_ok=True)
    with mf.Lock(dest):
        records = mf.Manifest(dest)
        planner = Planner(src, dest, retry_failed, totals, only, limit, log)
        own_engine = engine is None
        try:
            planner.start()
            # The cluster starts once there is work: a rerun that finds nothing to do starts none.
            if planner.feed.wait() and engine is None:
                engine = Engine(options)
                totals.dashboard = engine.dashboard
                if engine.dashboard:
                    print(f"kvb-migrate: the Dask dashboard is at {engine.dashboard}", file=sys.stderr)
            run = records.start_run("migrate", src, dest, engine.description if engine else "none")
            try:
                if engine is not None:
                    engine.check(src, dest)
                    _convert(engine, src, dest, planner.feed, records, run, totals, progress, limit, log)
            finally:
                planner.stopped = True
                planner.join()
                if engine is not None:
                    if own_engine:
                        engine.close()  # first: no worker of ours writes any more
                    remove_temporaries(dest, planner.folders)
            if planner.error is not None:
                raise RunError(f"cannot walk {src}: {planner.error}") from planner.error
            for item, reason in planner.unnamed:
                _record_failure(records, run, item, item["base"], reason, totals)
                if log is not None:
                    log.write("failed", item["source"], 0, reason)
            totals.gone = gone_sources(dest, planner.seen, only)
            if log is not None:
                for source, outputs in totals.gone:
                    log.write("gone", source, None, "in the manifest, no longer in SRC; kept: "
                              + (", ".join(outputs) or "no KVB file"))
            totals.seconds = time.perf_counter() - started
            records.finish_run(run, totals.done, totals.failed, totals.skipped, totals.bytes_in,
                               totals.bytes_out, _run_counts(totals))
        finally:
            planner.stopped = True
            records.close()
    return totals


def _run_counts(totals: Totals) -> dict:
    return {"done": totals.done, "failed": totals.failed, "done_before": totals.skipped,
            "failed_before": totals.failed_before, "left_alone": len(totals.left_alone),
            "not_regular": len(totals.not_regular), "not_taken": len(totals.unreadable),
            "gone": len(totals.gone)}


def _dry_run(src, dest, retry_failed, totals, only, limit, log, started) -> Totals:
    """The walk and the plan, nothing written: what would be converted, and why."""
    planner = Planner(src, dest, retry_failed, totals, only, limit, log)
    planner.run()
    if planner.error is not None:
        raise RunError(f"cannot walk {src}: {planner.error}") from planner.error
    totals.planned = [(item["source"], item["why"]) for item in planner.feed.queue]
    totals.planned += [(item["source"], f"would be failed: {reason}") for item, reason in planner.unnamed]
    totals.gone = gone_sources(dest, planner.seen, only)
    totals.seconds = time.perf_counter() - started
    return totals


def _record_failure(records, run, item, base, reason, totals) -> None:
    result = {"source": item["source"], "size": item["size"] or None, "mtime_ns": item["mtime_ns"] or None,
              "pages": None, "error": reason, "full": True, "results": []}
    records.record(run, result, base)
    totals.failed += 1
    totals.sources_failed += 1
    totals.note(item["source"], 0, reason)


def _convert(engine, src, dest, feed: Feed, records, run, totals, progress, limit=kvb.MAX_PIXELS,
             log=None) -> None:
    bar = Progress(feed, progress)

    def on_result(item, result) -> float:
        if not _sound(result, item):
            on_lost(item, "the task gave back a malformed result")
            return 0.0
        stale = records.record(run, result, item["base"])
        for output in stale:
            pg.remove_quietly(os.path.join(dest, output))
        seconds = 0.0
        if result["error"] is not None:
            totals.failed += 1
            totals.sources_failed += 1
            totals.note(item["source"], 0, result["error"])
        if result["error"] is not None and log is not None:
            log.write("failed", item["source"], 0, result["error"])
        for r in result["results"]:
            seconds += r["seconds"] or 0.0
            if r["status"] == "done":
                totals.done += 1
                totals.bytes_out += r["output_size"]
                if log is not None:
                    log.write("done", item["source"], r["page"], r["output"])
            else:
                totals.failed += 1
                totals.note(item["source"], r["page"], r["reason"])
                if log is not None:
                    log.write("failed", item["source"], r["page"], r["reason"])
        totals.bytes_in += result["size"] or 0
        bar.advance(item["size"], totals.done, totals.failed)
        return seconds

    def on_lost(item, reason) -> None:
        _record_failure(records, run, item, item["base"], reason, totals)
        if log is not None:
            log.write("failed", item["source"], 0, reason)
        bar.advance(item["size"], totals.done, totals.failed)

    def make_job(batch):
        return {"src": src, "dest": dest, "max_pixels": limit,
                "sources": [{k: v for k, v in item.items() if k != "why"} for item in batch]}

    try:
        run_tasks(engine, work.convert_batch, make_job, Batcher(feed, engine.workers()), on_result, on_lost,
                  f"kvb-convert-{run}")
    finally:
        bar.close()


_RESULT_KEYS = {"page": int, "status": str, "output_size": (int, type(None)), "seconds": (int, float)}


def _sound(result, item) -> bool:
    """A worker's result is what a task gives: for this source, outputs inside its base."""
    try:
        if result["source"] != item["source"] or not isinstance(result["results"], list):
            return False
        for r in result["results"]:
            if (any(not isinstance(r[k], t) for k, t in _RESULT_KEYS.items())
                    or r["status"] not in ("done", "failed")):
                return False
            expected = work.output_name(item["base"], r["page"], result["pages"])
            if r["status"] == "done" and (r["output"] != expected or not isinstance(r["output_size"], int)):
                return False
        return True
    except (KeyError, TypeError):
        return False


# ---- Restore -------------------------------------------------------------------------------------


@dataclasses.dataclass
class RestoreTotals:
    restored: int = 0
    pages: int = 0
    failed: int = 0
    incomplete: int = 0  # sources with pages not done: not restored
    unchanged: int = 0  # already in OUT with the recorded pixels
    seconds: float = 0.0
    not_done: list = dataclasses.field(default_factory=list)  # sources not restored: pages not done
    failures: list = dataclasses.field(default_factory=list)  # (source, reason)


def restore_targets(sources: list[str]) -> dict[str, str]:
    """Where each source goes back: TIFFs under their own name, others as NAME.tif (NAME.EXT.tif on a clash)."""
    targets, taken = {}, set()
    for source in sources:
        if os.path.splitext(source)[1].lower() in (".tif", ".tiff"):
            targets[source] = source
            taken.add(source)
    for source in sources:
        if source in targets:
            continue
        stem = os.path.splitext(source)[0] + ".tif"
        target = stem if stem not in taken else source + ".tif"
        if target in taken:
            target = None
        targets[source] = target
        if target:
            taken.add(target)
    return targets


def restore_targets_pdf(sources: list[str]) -> dict[str, str]:
    """Where each source goes back with --pdf: NAME.pdf (NAME.EXT.pdf on a clash)."""
    targets, taken = {}, set()
    # Sources named .pdf keep their names; the others give way on a clash.
    for source in sorted(sources, key=lambda s: os.path.splitext(s)[1].lower() != ".pdf"):
        stem = os.path.splitext(source)[0] + ".pdf"
        target = stem if stem not in taken else source + ".pdf"
        targets[source] = None if target in taken else target
        taken.add(target)
    return targets


def restore(dest: str, out: str, options: EngineOptions, progress: bool = True,
            engine: Engine | None = None, pdf: bool = False) -> RestoreTotals:
    dest, out = os.path.abspath(dest), os.path.abspath(out)
    totals = RestoreTotals()
    started = time.perf_counter()
    real_out = os.path.realpath(out)
    if real_out == os.path.realpath(dest) or real_out.startswith(os.path.realpath(dest) + os.sep):
        raise RunError("the restore folder must lie outside DEST", USAGE)
    db = mf.connect(dest, readonly=True)
    try:
        roots = {os.path.realpath(row[0])
                 for row in db.execute("SELECT source_root FROM runs WHERE source_root IS NOT NULL")}
        if any(real_out == root or real_out.startswith(root + os.sep) for root in roots):
            # The next migration would take the restored files for new sources.
            raise RunError(f"{out} lies in the folder the archive was migrated from; restore into another one",
                           USAGE)
        sources = db.execute("SELECT path, pages, error FROM sources ORDER BY path").fetchall()
        pages = {}
        for row in db.execute("SELECT source, page, status, width, height, pixel_hash, output, output_size,"
                              " text FROM pages"
                              " ORDER BY source, page"):
            pages.setdefault(row["source"], []).append(row)
    finally:
        db.close()
    targets = (restore_targets_pdf if pdf else restore_targets)([row["path"] for row in sources])
    items, failures = [], []
    for row in sources:
        rows = pages.get(row["path"], [])
        complete = (row["error"] is None and row["pages"] and len(rows) == row["pages"]
                    and all(r["status"] == "done" and r["output"] for r in rows))
        if not complete:
            totals.incomplete += 1
            totals.not_done.append(row["path"])
            continue
        target = targets[row["path"]]
        if target is None:
            failures.append((row["path"], f"no free name for the restored {'PDF' if pdf else 'TIFF'}"))
            continue
        items.append({"source": row["path"], "target": target, "size": sum(r["output_size"] or 0 for r in rows),
                      "pages": [{"output": r["output"], "width": r["width"], "height": r["height"],
                                 "hash": r["pixel_hash"], "text": r["text"]} for r in rows]})
    os.makedirs(out, exist_ok=True)
    own_engine = engine is None
    with mf.Lock(dest):
        records = mf.Manifest(dest)
        try:
            if items and engine is None:
                engine = Engine(options)
            run = records.start_run("restore", dest, out, engine.description if engine else "none")
            try:
                if items:
                    engine.check(None, out)
                    _restore(engine, dest, out, items, totals, failures, progress, options)
            finally:
                if engine is not None:
                    if own_engine:
                        engine.close()
                    remove_temporaries(out, {os.path.dirname(item["target"]) for item in items})
            totals.failed = len(failures)
            totals.seconds = time.perf_counter() - started
            records.finish_run(run, totals.pages, totals.failed, totals.unchanged, 0, 0)
        finally:
            records.close()
    totals.failures = failures
    return totals


def _restore(engine, dest, out, items, totals, failures, progress, options) -> None:
    feed = Feed(items)
    bar = Progress(feed, progress)

    def on_result(item, result) -> float:
        if not isinstance(result, dict) or result.get("source") != item["source"]:
            on_lost(item, "the task gave back a malformed result")
        elif result["error"] is not None:
            failures.append((item["source"], result["error"]))
        elif result.get("unchanged"):
            totals.unchanged += 1
        else:
            totals.restored += 1
            totals.pages += result["pages"]
        bar.advance(item["size"], totals.pages, len(failures))
        return result.get("seconds", 0.0) if isinstance(result, dict) else 0.0

    def on_lost(item, reason) -> None:
        failures.append((item["source"], reason))
        bar.advance(item["size"], totals.pages, len(failures))

    try:
        limit = kvb.MAX_PIXELS if options.max_pixels is None else options.max_pixels
        run_tasks(engine, work.restore_batch,
                  lambda batch: {"dest": dest, "out": out, "max_pixels": limit, "sources": batch},
                  Batcher(feed, engine.workers()), on_result, on_lost, "kvb-restore")
    finally:
        bar.close()
