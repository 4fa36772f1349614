"""The command line: python3 -m kvb.migrate (installed also as kvb-migrate)."""

from __future__ import annotations

import argparse
import os
import sqlite3
import sys

from . import engine as en
from . import manifest as mf
from . import report

DESCRIPTION = """\
Migrate an archive of bi-level pages to KVB, proving every page.

  kvb-migrate SRC DEST             convert every page of the TIFF and PDF (all pages), PNG and
                                   PBM/PNM files under SRC to DEST/PATH/NAME.kvb or NAME-PAGE.kvb
  kvb-migrate --report DEST        the manifest's totals and failures (--csv FILE: every page)
  kvb-migrate --restore DEST OUT   write the archive back as multi-page Group 4 TIFF under OUT
                                   (--pdf: each as NAME.pdf, a Group 4 image a page)

A page is done only when the KVB file written for it decodes to the same pixels (SHA-256 of the
packed rows, 1 = black, as `kvb hash` prints it, and the same width and height). The manifest
DEST/.kvb-migrate.sqlite records every page. A rerun converts only new and changed sources, and
with --retry-failed the pages that failed. Exit status: 0 when every page is done, 1 when a page
failed (in this run or an earlier one), 2 for a usage error.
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
    if t.unreadable:
        parts.append(f"{len(t.unreadable)} files or folders not taken")
    return (f"kvb-migrate: {', '.join(parts)}; {_mb(t.bytes_in)} in, {_mb(t.bytes_out)} out{ratio}; "
            f"{t.seconds:.1f} s{rate}")


def main(argv=None) -> int:
    args = parse(sys.argv[1:] if argv is None else argv)
    options = en.EngineOptions(workers=args.workers, scheduler=args.scheduler,
                               scheduler_file=args.scheduler_file,
                               tls_ca_file=args.tls_ca_file, tls_cert=args.tls_cert, tls_key=args.tls_key)
    try:
        if args.report:
            out = sys.stderr if args.csv == "-" else sys.stdout
            return report.print_report(args.folders[0], args.csv, out=out)
        if args.restore:
            t = en.restore(args.folders[0], args.folders[1], options, progress=not args.no_progress,
                           pdf=args.pdf)
            for source, reason in t.failures:
                print(f"kvb-migrate: {source}: not restored: {reason}", file=sys.stderr)
            print(f"kvb-migrate: {t.restored} files restored ({t.pages} pages, proved), "
                  f"{t.unchanged} already there, "
                  f"{t.failed} failed, {t.incomplete} not restored (pages not done); {t.seconds:.1f} s")
            return 1 if t.failed or t.incomplete else 0
        t = en.migrate(args.folders[0], args.folders[1], options, retry_failed=args.retry_failed,
                       progress=not args.no_progress)
        for source, page, reason in t.failures:
            where = "" if page == 0 else f" (page {page})"
            print(f"kvb-migrate: {source}{where}: {reason}", file=sys.stderr)
        if t.failed > len(t.failures):
            print(f"kvb-migrate: ... and {t.failed - len(t.failures)} more: "
                  f"kvb-migrate --report {args.folders[1]}", file=sys.stderr)
        for path, reason in t.unreadable:
            shown = os.fsencode(path).decode("utf-8", "backslashreplace")
            print(f"kvb-migrate: {shown}: {reason}", file=sys.stderr)
        print(summary(t))
        return 1 if t.failed or t.failed_before or t.unreadable else 0
    except (en.RunError, RuntimeError, OSError) as error:
        print(f"kvb-migrate: {error}", file=sys.stderr)
        return 1
    except sqlite3.Error as error:
        print(f"kvb-migrate: the manifest ({mf.NAME}) cannot be used: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("kvb-migrate: interrupted; run again to go on where it stopped", file=sys.stderr)
        return 130
