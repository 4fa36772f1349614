# SPDX-License-Identifier: Apache-2.0
"""The migration's manifest: DEST/.kvb-migrate.sqlite, written by the client alone.

Tables (paths are relative, with "/" between folders):

``sources``
    one row per source file seen: ``path`` (to SRC), ``folder``, ``size`` and ``mtime_ns`` as
    last converted, ``pages`` (the page count, NULL when the file could not be opened), ``base``
    (the output name without ".kvb", relative to DEST: pages are BASE.kvb or BASE-N.kvb),
    ``error`` (why the file could not be opened, else NULL) and ``time``.
``pages``
    one row per page: ``source``, ``page`` (from 1), ``status`` ("done" or "failed"),
    ``reason`` (why it failed), ``width``, ``height``, ``xres``, ``yres``, ``pixel_hash``
    (SHA-256 of the normalised pixels, as ``kvb hash`` prints it), ``output`` (relative to
    DEST), ``output_size``, ``seconds`` (converting and proving it), ``run`` and ``time``.
``runs``
    one row per run: what was asked, when it started and ended, and its counts (``counts``:
    every count the run printed, as JSON).

The view ``manifest`` joins them: one row per page with its source's path, size and mtime.
Times are UTC, ISO 8601.
"""

from __future__ import annotations

import datetime
import json
import os
import sqlite3

NAME = ".kvb-migrate.sqlite"
LOCK_NAME = ".kvb-migrate.lock"

SCHEMA = """
CREATE TABLE IF NOT EXISTS sources (
    path TEXT PRIMARY KEY,
    folder TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    pages INTEGER,
    base TEXT NOT NULL,
    error TEXT,
    time TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS sources_folder ON sources (folder);
CREATE TABLE IF NOT EXISTS pages (
    source TEXT NOT NULL REFERENCES sources (path),
    page INTEGER NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('done', 'failed')),
    reason TEXT,
    width INTEGER,
    height INTEGER,
    xres INTEGER,
    yres INTEGER,
    pixel_hash TEXT,
    output TEXT,
    output_size INTEGER,
    seconds REAL,
    run INTEGER,
    time TEXT NOT NULL,
    text TEXT,
    PRIMARY KEY (source, page)
);
CREATE UNIQUE INDEX IF NOT EXISTS pages_output ON pages (output) WHERE output IS NOT NULL;
CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    source_root TEXT,
    target_root TEXT,
    engine TEXT,
    started TEXT NOT NULL,
    finished TEXT,
    pages_done INTEGER,
    pages_failed INTEGER,
    pages_skipped INTEGER,
    bytes_in INTEGER,
    bytes_out INTEGER,
    counts TEXT
);
CREATE VIEW IF NOT EXISTS manifest AS
    SELECT s.path AS source, s.size AS source_size, s.mtime_ns AS source_mtime_ns, p.page,
           p.status, p.reason, p.width, p.height, p.pixel_hash, p.output, p.output_size,
           p.seconds, p.time
    FROM pages p JOIN sources s ON s.path = p.source;
"""


def now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def path_of(dest: str) -> str:
    return os.path.join(dest, NAME)


def connect(dest: str, *, readonly: bool = False) -> sqlite3.Connection:
    path = path_of(dest)
    if readonly:
        if not os.path.exists(path):
            raise FileNotFoundError(f"{dest}: no migration manifest ({NAME}) here")
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
    else:
        db = sqlite3.connect(path, timeout=30)
        db.execute("PRAGMA journal_mode = WAL")  # readers (--report) while a run writes
        db.execute("PRAGMA synchronous = NORMAL")
        db.executescript(SCHEMA)
        columns = {row[1] for row in db.execute("PRAGMA table_info(runs)")}
        if "counts" not in columns:  # a manifest of an earlier version
            db.execute("ALTER TABLE runs ADD COLUMN counts TEXT")
        if "text" not in {row[1] for row in db.execute("PRAGMA table_info(pages)")}:
            db.execute("ALTER TABLE pages ADD COLUMN text TEXT")  # a TIFF page's text fields, as JSON
    db.row_factory = sqlite3.Row
    return db


class Busy(RuntimeError):
    """Another run holds DEST."""


class Lock:
    """An exclusive lock on DEST, so that two runs never write one manifest."""

    def __init__(self, dest: str):
        import fcntl

        self.file = open(os.path.join(dest, LOCK_NAME), "a+")
        try:
            fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.file.close()
            raise Busy(f"{dest}: another migration is running on this folder") from None

    def close(self) -> None:
        self.file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def folder_of(path: str) -> str:
    return path.rpartition("/")[0]


class Reader:
    """Look-ups in the manifest, on a connection of their own (a thread of their own may use it)."""

    def __init__(self, dest: str, readonly: bool = True):
        self.dest = dest
        self.db = connect(dest, readonly=readonly)

    def close(self) -> None:
        self.db.close()

    def folder(self, folder: str) -> dict[str, sqlite3.Row]:
        """The sources recorded in one folder, by path."""
        rows = self.db.execute("SELECT * FROM sources WHERE folder = ?", (folder,))
        return {row["path"]: row for row in rows}

    def page_states(self, source: str) -> dict[int, str]:
        rows = self.db.execute("SELECT page, status FROM pages WHERE source = ?", (source,))
        return {row["page"]: row["status"] for row in rows}


class Manifest(Reader):
    """The writer: the client alone."""

    def __init__(self, dest: str):
        super().__init__(dest, readonly=False)

    def start_run(self, kind: str, source_root: str | None, target_root: str, engine: str) -> int:
        with self.db:
            cursor = self.db.execute(
                "INSERT INTO runs (kind, source_root, target_root, engine, started) VALUES (?, ?, ?, ?, ?)",
                (kind, source_root, target_root, engine, now()))
        return cursor.lastrowid

    def finish_run(self, run: int, done: int, failed: int, skipped: int, bytes_in: int, bytes_out: int,
                   counts: dict | None = None) -> None:
        """Ends a run with its counts (counts: everything the run counted, kept as JSON)."""
        with self.db:
            self.db.execute(
                "UPDATE runs SET finished = ?, pages_done = ?, pages_failed = ?, pages_skipped = ?,"
                " bytes_in = ?, bytes_out = ?, counts = ? WHERE id = ?",
                (now(), done, failed, skipped, bytes_in, bytes_out,
                 json.dumps(counts) if counts is not None else None, run))

    def record(self, run: int, result: dict, base: str) -> list[str]:
        """Stores a worker's result for one source; returns the outputs it made stale.

        A source that could not be opened at all fails as a whole: its page rows (or a row for
        page 0, "the file", when it has none) turn failed, and outputs proved from an earlier
        version of it are kept. When a source was read and converted whole, pages it no longer
        has and names its page count no longer gives are dropped once their replacements are
        proved; a page that fails keeps the output an earlier version gave it.
        """
        stamp = now()
        source = result["source"]
        stale = []
        with self.db:
            self.db.execute(
                "INSERT INTO sources (path, folder, size, mtime_ns, pages, base, error, time)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (path) DO UPDATE SET size = excluded.size,"
                " mtime_ns = excluded.mtime_ns, pages = excluded.pages, base = excluded.base,"
                " error = excluded.error, time = excluded.time",
                (source, folder_of(source), result["size"] or 0, result["mtime_ns"] or 0,
                 result["pages"], base, result["error"], stamp))
            if result["error"] is not None:
                updated = self.db.execute(
                    "UPDATE pages SET status = 'failed', reason = ?, run = ?, time = ? WHERE source = ?",
                    (result["error"], run, stamp, source))
                if updated.rowcount == 0:
                    self.db.execute("INSERT INTO pages (source, page, status, reason, run, time)"
                                    " VALUES (?, 0, 'failed', ?, ?, ?)", (source, result["error"], run, stamp))
                return stale
            old = {row["page"]: row["output"] for row in
                   self.db.execute("SELECT page, output FROM pages WHERE source = ?", (source,))}
            rows = []
            for r in result["results"]:
                output = r["output"] if r["status"] == "done" else old.get(r["page"])
                rows.append((source, r["page"], r["status"], r["reason"], r["width"], r["height"], r["xres"],
                             r["yres"], r["hash"], output, r["output_size"] if r["status"] == "done" else None,
                             r["seconds"], run, stamp, r.get("text")))
            if result["full"]:
                kept = {row[9] for row in rows if row[9]}
                stale = [output for output in old.values() if output and output not in kept]
                self.db.execute("DELETE FROM pages WHERE source = ?", (source,))
            else:
                self.db.execute("DELETE FROM pages WHERE source = ? AND page = 0", (source,))
            for row in rows:
                if row[9]:
                    # A name another row held (only after a source changed its page count).
                    self.db.execute("UPDATE pages SET output = NULL WHERE output = ?"
                                    " AND NOT (source = ? AND page = ?)", (row[9], source, row[1]))
                self.db.execute(
                    "INSERT OR REPLACE INTO pages (source, page, status, reason, width, height, xres, yres,"
                    " pixel_hash, output, output_size, seconds, run, time, text)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", row)
        return stale
