# SPDX-License-Identifier: Apache-2.0
"""The command line: python3 -m kvb.migrate (installed also as kvb-migrate)."""

from __future__ import annotations

import argparse
import importlib
import logging
import os
import sqlite3
import sys

from .. import _kvb
from . import engine as en
from . import manifest as mf
from . import report

DESCRIPTION = """\
Migrate an archive of bi-level pages to KVB, proving every page.

  kvb-migrate SRC DEST             convert every page of the TIFF, PDF, PNG and PBM/PNM files under
                                   SRC to DEST/PATH/NAME.kvb, or NAME-01.kvb ... for several pages
  kvb-migrate --report DEST        the manifest's totals and failures (--csv FILE: every page)
  kvb-migrate --restore DEST OUT   write the archive back as multi-page Group 4 TIFF under OUT
                                   (--pdf: each as NAME.pdf, a Group 4 image a page)

Files are chosen by content (PBM/PNM, PNG, TIFF, PDF), regular files only; every image of a
file is a page, named NAME-01.kvb ... as `kvb encode` names them. A page is done only when the
KVB file written for it decodes to the same pixels (SHA-256 of the packed rows, 1 = black, as
`kvb hash` prints it, and the same width and height), and for a TIFF when libtiff's own decode
of the source gives those pixels too. The manifest DEST/.kvb-migrate.sqlite records every page. A
rerun converts only new and changed sources, and with --retry-failed the pages that failed.
Exit status: 0 when every page is done, 1 when a page failed (in this run or an earlier one), 2
for a usage error, 3 when the cluster is lost or cannot be reached, or another run holds DEST.
"""


def parse(argv):
    parser = argparse.ArgumentParser(prog="kvb-migrate", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folders", nargs="+", metavar="FOLDER",
                        help="SRC DEST, DEST (--report) or DEST OUT (--restore)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--report", action="store_true", help="print the manifest's totals and failures")
    mode.add_argument("--restore", action="store_true", help="write the archive back from DEST into OUT")
    parser.add_argument("--csv", metavar="FILE",
                        help="with --report: write every page as CSV (- for standard output, the totals "
                             "then go to standard error); a text cell that a spreadsheet would run as a "
                             "formula starts with '")
    parser.add_argument("--retry-failed", action="store_true", help="convert again the pages that failed before")
    parser.add_argument("--pdf", action="store_true",
                        help="with --restore: write each source document back as a PDF of Group 4 pages")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N",
                       help="worker processes of the local cluster (default: one per core)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on this Dask scheduler (tcp://HOST:PORT, tls://...); its workers must see "
                            "SRC and DEST at the same paths")
    where.add_argument("--scheduler-file", metavar="FILE", help="run on the scheduler that FILE describes")
    parser.add_argument("--tls-ca-file", metavar="FILE", help="TLS: the certificate authority of the cluster")
    parser.add_argument("--tls-cert", metavar="FILE", help="TLS: this client's certificate")
    parser.add_argument("--tls-key", metavar="FILE", help="TLS: this client's private key")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar, even on a terminal")
    parser.add_argument("--dry-run", action="store_true",
                        help="say what would be converted or redone, left alone and why, and what has gone "
                             "from SRC, without writing anything")
    parser.add_argument("--log", metavar="FILE",
                        help="append every decision and failure to FILE, one tab-separated line each")
    parser.add_argument("--only", nargs="+", metavar="SUBPATH",
                        help="work on these files or folders of SRC (relative to it), with the output "
                             "names of the whole run")
    parser.add_argument("--proved", metavar="FILE",
                        help="after the run (or with --report), write the sources whose every page is "
                             "proved: path, page count, size, mtime, the pages' hashes and outputs")
    parser.add_argument("--dashboard", nargs="?", const="127.0.0.1:8787", metavar="ADDRESS",
                        help="open the local cluster's Dask dashboard on ADDRESS (default 127.0.0.1:8787) "
                             "and print where; without it, nothing listens beyond loopback")
    parser.add_argument("--max-pixels", metavar="N",
                        help="refuse pages of more than N pixels (default 2^33; 0: no limit)")
    args = parser.parse_args(argv)
    wanted = 1 if args.report else 2
    if len(args.folders) != wanted:
        parser.error("give " + ("DEST" if args.report else "DEST OUT" if args.restore else "SRC DEST"))
    if args.csv and not args.report:
        parser.error("--csv goes with --report")
    if args.pdf and not args.restore:
        parser.error("--pdf goes with --restore")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers needs a count of 1 or more")
    if args.max_pixels is not None:
        try:  # the host library's rule, as kvb --max-pixels takes it
            args.max_pixels = _kvb.parse_max_pixels(args.max_pixels, "--max-pixels")
        except ValueError as error:
            parser.error(str(error))
    migrating = not (args.report or args.restore)
    for option, value in (("--dry-run", args.dry_run), ("--only", args.only)):
        if value and not migrating:
            parser.error(f"{option} goes with a migration (SRC DEST)")
    if args.proved and args.restore:
        parser.error("--proved goes with a migration or --report")
    if args.dashboard and (args.scheduler or args.scheduler_file):
        parser.error("--dashboard is for the local cluster; a scheduler of your own has its own")
    return args


def _mb(n: int) -> str:
    return f"{n / 1e6:.1f} MB"


def summary(t: en.Totals) -> str:
    rate = f", {t.done / t.seconds:.1f} pages/s" if t.seconds > 0 and t.done else ""
    ratio = f" ({100 * t.bytes_out / t.bytes_in:.1f} %)" if t.bytes_in else ""
    parts = [f"{t.done} pages converted and proved", f"{t.failed} failed"]
    if t.skipped:
        parts.append(f"{t.skipped} done before")
    if t.failed_before:
        parts.append(f"{t.failed_before} failed before (not retried: --retry-failed)")
    if t.other_files:
        parts.append(f"{t.other_files} other files left alone")
    if t.not_regular:
        parts.append(f"{len(t.not_regular)} special files skipped")
    if t.unreadable:
        parts.append(f"{len(t.unreadable)} files or folders not taken")
    if t.gone:
        parts.append(f"{len(t.gone)} sources gone from SRC")
    return (f"kvb-migrate: {', '.join(parts)}; {_mb(t.bytes_in)} in, {_mb(t.bytes_out)} out{ratio}; "
            f"{t.seconds:.1f} s{rate}")


def _shown(path: str) -> str:
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def _print_lists(t: en.Totals) -> None:
    """What the run left alone, skipped, could not take, and what has gone (standard error)."""
    for source, reason in t.left_alone:
        print(f"kvb-migrate: {_shown(source)}: left alone: {reason}", file=sys.stderr)
    for source, reason in t.not_regular:
        print(f"kvb-migrate: {_shown(source)}: {reason}", file=sys.stderr)
    for path, reason in t.unreadable:
        print(f"kvb-migrate: {_shown(path)}: {reason}", file=sys.stderr)
    for source, outputs in t.gone:
        kept = ", ".join(outputs) if outputs else "no KVB file"
        print(f"kvb-migrate: {source}: gone from SRC since it was migrated; its KVB files are kept: {kept}",
              file=sys.stderr)


def _dry_run_report(t: en.Totals) -> None:
    for source, why in t.planned:
        print(f"would convert {source}: {why}")
    _print_lists(t)
    print(f"kvb-migrate --dry-run: {len(t.planned)} sources would be converted, {t.skipped} pages done before, "
          f"{t.failed_before} failed before (not retried), {len(t.left_alone)} files left alone, "
          f"{len(t.not_regular)} special files skipped, {len(t.gone)} sources gone from SRC; nothing written")


def main(argv=None) -> int:
    _quiet_dask()
    args = parse(sys.argv[1:] if argv is None else argv)
    options = en.EngineOptions(workers=args.workers, scheduler=args.scheduler,
                               scheduler_file=args.scheduler_file,
                               tls_ca_file=args.tls_ca_file, tls_cert=args.tls_cert, tls_key=args.tls_key,
                               dashboard=args.dashboard, max_pixels=args.max_pixels)
    log = None
    try:
        if args.report:
            out = sys.stderr if args.csv == "-" or args.proved == "-" else sys.stdout
            status = report.print_report(args.folders[0], args.csv, out=out)
            if args.proved:
                report.write_proved(args.folders[0], args.proved)
            return status
        if args.restore:
            t = en.restore(args.folders[0], args.folders[1], options, progress=not args.no_progress,
                           pdf=args.pdf)
            for source, reason in t.failures:
                print(f"kvb-migrate: {source}: not restored: {reason}", file=sys.stderr)
            for source in t.not_done:
                print(f"kvb-migrate: {source}: not restored: pages not done (kvb-migrate --report)",
                      file=sys.stderr)
            print(f"kvb-migrate: {t.restored} files restored ({t.pages} pages, proved), "
                  f"{t.unchanged} already there, "
                  f"{t.failed} failed, {t.incomplete} not restored (pages not done); {t.seconds:.1f} s")
            return 1 if t.failed or t.incomplete else 0
        if args.log:
            log = report.Log(args.log)
        t = en.migrate(args.folders[0], args.folders[1], options, retry_failed=args.retry_failed,
                       progress=not args.no_progress, only=args.only, dry_run=args.dry_run, log=log)
        if args.dry_run:
            _dry_run_report(t)
            return 0
        for source, page, reason in t.failures:
            where = "" if page == 0 else f" (page {page})"
            print(f"kvb-migrate: {source}{where}: {reason}", file=sys.stderr)
        if t.failed > len(t.failures):
            print(f"kvb-migrate: ... and {t.failed - len(t.failures)} more: "
                  f"kvb-migrate --report {args.folders[1]}", file=sys.stderr)
        _print_lists(t)
        if args.proved:
            report.write_proved(args.folders[1], args.proved)
        print(summary(t))
        return 1 if t.failed or t.failed_before or t.unreadable else 0
    except en.RunError as error:
        print(f"kvb-migrate: {error}", file=sys.stderr)
        return error.status
    except mf.Busy as error:
        print(f"kvb-migrate: {error}", file=sys.stderr)
        return en.CLUSTER
    except sqlite3.Error as error:
        print(f"kvb-migrate: the manifest ({mf.NAME}) cannot be used: {error}", file=sys.stderr)
        return 1
    except (RuntimeError, OSError) as error:
        print(f"kvb-migrate: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("kvb-migrate: interrupted; run again to go on where it stopped", file=sys.stderr)
        return 130
    except Exception as error:  # noqa: BLE001 - Dask's own, when the cluster goes away mid-run
        if _from_dask(error):
            print(f"kvb-migrate: lost the Dask cluster ({type(error).__name__}: {error}); the pages proved so "
                  "far are recorded: run again to go on where it stopped", file=sys.stderr)
            return en.CLUSTER
        raise
    finally:
        if log is not None:
            log.close()


def _quiet_dask() -> None:
    """Dask's client logs a traceback for a lost scheduler; the run's own message says what went wrong."""
    importlib.import_module("distributed")  # sets up its loggers, whose levels are set here

    for name in list(logging.root.manager.loggerDict):
        if name.split(".")[0] in ("distributed", "tornado"):
            logging.getLogger(name).setLevel(logging.CRITICAL + 1)
    # What Dask logs from other modules' frames would reach Python's last-resort handler.
    logging.getLogger().addHandler(logging.NullHandler())


def _from_dask(error: BaseException) -> bool:
    import asyncio
    import concurrent.futures

    module = type(error).__module__ or ""
    return (module.split(".")[0] in ("distributed", "tornado", "asyncio")
            or isinstance(error, (asyncio.CancelledError, concurrent.futures.CancelledError, TimeoutError)))
