# SPDX-License-Identifier: Apache-2.0
"""--report: the manifest's totals, its failures, and every page as CSV."""

from __future__ import annotations

import csv
import datetime
import json
import sys
import threading

from . import manifest as mf

CSV_FIELDS = ["source", "source_size", "source_mtime", "page", "status", "reason", "width", "height",
              "pixel_hash", "output", "output_size", "seconds", "time"]

SHOWN_FAILURES = 20

COUNT_WORDS = {"done": "pages converted and proved", "failed": "failed", "done_before": "done before",
               "failed_before": "failed before", "left_alone": "files left alone (not pages by content)",
               "not_regular": "special files skipped", "not_taken": "files or folders not taken",
               "gone": "sources gone from SRC"}


def _megabytes(n: int) -> str:
    return f"{n / 1e6:.1f} MB"


def totals(db) -> dict:
    one = lambda sql: db.execute(sql).fetchone()[0] or 0  # noqa: E731
    found = {
        "sources": one("SELECT count(*) FROM sources"),
        "pages_done": one("SELECT count(*) FROM pages WHERE status = 'done'"),
        "pages_failed": one("SELECT count(*) FROM pages WHERE status = 'failed'"),
        "sources_failed": one("SELECT count(DISTINCT source) FROM pages WHERE status = 'failed'"),
        "bytes_out": one("SELECT sum(output_size) FROM pages WHERE status = 'done'"),
        # Bytes in: the sources whose every page is done, so that the ratio compares like with like.
        "bytes_in": one("SELECT sum(size) FROM sources s WHERE error IS NULL AND pages > 0 AND pages ="
                        " (SELECT count(*) FROM pages p WHERE p.source = s.path AND p.status = 'done')"),
        "bytes_out_complete": one(
            "SELECT sum(p.output_size) FROM pages p JOIN sources s ON s.path = p.source WHERE s.error IS NULL"
            " AND s.pages = (SELECT count(*) FROM pages q WHERE q.source = s.path AND q.status = 'done')"),
    }
    return found


def print_report(dest: str, csv_path: str | None = None, out=sys.stdout) -> int:
    """Prints the totals and the failures; writes CSV when asked. Returns the exit status."""
    db = mf.connect(dest, readonly=True)
    try:
        t = totals(db)
        print(f"sources: {t['sources']} ({t['sources_failed']} with failed pages)", file=out)
        print(f"pages: {t['pages_done'] + t['pages_failed']} "
              f"({t['pages_done']} done, {t['pages_failed']} failed)", file=out)
        ratio = f"{100 * t['bytes_out_complete'] / t['bytes_in']:.1f} %" if t["bytes_in"] else "-"
        print(f"bytes: {_megabytes(t['bytes_in'])} in (sources done whole) -> "
              f"{_megabytes(t['bytes_out_complete'])} out, ratio {ratio}; "
              f"{_megabytes(t['bytes_out'])} out in all", file=out)
        failures = db.execute("SELECT source, page, reason FROM pages WHERE status = 'failed'"
                              " ORDER BY source, page LIMIT ?", (SHOWN_FAILURES + 1,)).fetchall()
        if failures:
            print("failures:", file=out)
            for row in failures[:SHOWN_FAILURES]:
                where = "the file" if row["page"] == 0 else f"page {row['page']}"
                print(f"  {row['source']} ({where}): {row['reason']}", file=out)
            if len(failures) > SHOWN_FAILURES:
                print(f"  ... and {t['pages_failed'] - SHOWN_FAILURES} more (--csv FILE lists every page)",
                      file=out)
        last = db.execute("SELECT * FROM runs ORDER BY id DESC LIMIT 1").fetchone()
        if last is not None:
            print(f"last run: {last['kind']} on {last['engine']}, started {last['started']}, "
                  f"{'finished ' + last['finished'] if last['finished'] else 'not finished'}", file=out)
        counted = None
        if "counts" in {row[1] for row in db.execute("PRAGMA table_info(runs)")}:  # not in older manifests
            counted = db.execute("SELECT * FROM runs WHERE kind = 'migrate' AND counts IS NOT NULL"
                                 " ORDER BY id DESC LIMIT 1").fetchone()
        if counted is not None:
            counts = json.loads(counted["counts"])
            print(f"last migration ({counted['started']}) counted: "
                  + ", ".join(f"{n} {COUNT_WORDS.get(k, k)}" for k, n in counts.items()), file=out)
        if csv_path:
            write_csv(db, csv_path)
        return 1 if t["pages_failed"] else 0
    finally:
        db.close()


def _cell(value):
    # A spreadsheet runs a cell that starts with one of these as a formula: keep it text.
    if isinstance(value, str) and value[:1] in ("=", "+", "-", "@", "\t", "\r"):
        return "'" + value
    return value


def write_csv(db, path: str) -> None:
    """One row a page, sources in order; text cells that a spreadsheet would run as formulas start with '."""
    rows = db.execute("SELECT * FROM manifest ORDER BY source, page")
    stream = sys.stdout if path == "-" else open(path, "w", newline="", encoding="utf-8")
    try:
        writer = csv.writer(stream)
        writer.writerow(CSV_FIELDS)
        for row in rows:
            mtime = datetime.datetime.fromtimestamp(row["source_mtime_ns"] / 1e9, datetime.timezone.utc)
            values = dict(row)
            values["source_mtime"] = mtime.isoformat(timespec="microseconds")
            writer.writerow([_cell(values.get(field)) for field in CSV_FIELDS])
    finally:
        if stream is not sys.stdout:
            stream.close()


PROVED_FIELDS = ["source", "pages", "size", "mtime_ns", "page_hashes", "outputs"]


def write_proved(dest: str, path: str) -> int:
    """Writes the sources whose every page is proved (tab-separated, a header line); returns how many.

    page_hashes and outputs list the pages in order, separated by commas: the list to archive or
    delete the sources from.
    """
    db = mf.connect(dest, readonly=True)
    count = 0
    try:
        sources = db.execute("SELECT path, pages, size, mtime_ns FROM sources WHERE error IS NULL AND pages > 0"
                             " ORDER BY path")
        stream = sys.stdout if path == "-" else open(path, "w", encoding="utf-8", newline="")
        try:
            stream.write("\t".join(PROVED_FIELDS) + "\n")
            for source in sources:
                pages = db.execute("SELECT page, status, pixel_hash, output FROM pages WHERE source = ?"
                                   " ORDER BY page", (source["path"],)).fetchall()
                if ([p["page"] for p in pages] != list(range(1, source["pages"] + 1))
                        or any(p["status"] != "done" for p in pages)):
                    continue
                fields = (source["path"], source["pages"], source["size"], source["mtime_ns"],
                          ",".join(p["pixel_hash"] for p in pages), ",".join(p["output"] for p in pages))
                stream.write("\t".join(_field(v) for v in fields) + "\n")
                count += 1
        finally:
            if stream is not sys.stdout:
                stream.close()
    finally:
        db.close()
    return count


def _field(value) -> str:
    # A tab or a line break in a file name would break the line: escaped as Python escapes them.
    return str(value).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


class Log:
    """--log FILE: every decision and failure of a run, one tab-separated line each.

    time, decision (convert, done, failed, left alone, skipped, gone), source, page (empty for the
    file), reason or output.
    """

    def __init__(self, path: str):
        self.stream = open(path, "a", encoding="utf-8", buffering=1)
        self.lock = threading.Lock()

    def write(self, decision: str, source: str, page, text: str | None) -> None:
        line = "\t".join((mf.now(), decision, _field(source), "" if not page else str(page),
                          _field(text or "")))
        with self.lock:
            self.stream.write(line + "\n")

    def close(self) -> None:
        self.stream.close()
