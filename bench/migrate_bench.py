# SPDX-License-Identifier: Apache-2.0
"""Pages per second of kvb.migrate on 1, 2, 4 and 8 workers, against the tool on the same pages.

    scripts/bench --migrate [--pages N] [--runs N] [--workers 1,2,4,8]

The pages: N single-page Group 4 TIFF files (the eight CCITT pages, 1728 x 2376, over and over),
in /dev/shm so that storage does not limit. For each worker count it times, median of --runs:

  migrate      kvb.migrate on a LocalCluster of that many workers (started beforehand: the
               cluster's start is a fixed cost, not a rate), into a new DEST each run;
  pool         the same work (read, hash, encode, write, decode, prove) in as many plain
               processes without Dask: what the engine costs is the gap between the two;
  encode       build/bin/kvb encode -j N on the same files (reads and encodes, proves nothing);
  encode+hash  kvb encode -j N, then kvb hash -j N of its outputs: the tool doing the decode
               that the proof does.

Then where one page's time goes in one process (the stages of a conversion, medians over the
eight pages). Prints a table, then "result ..." lines for machines.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))

import migrate_tree  # noqa: E402
import kvb  # noqa: E402
from kvb import _kvb  # noqa: E402
from kvb.migrate import engine as en  # noqa: E402
from kvb.migrate import pages as pg  # noqa: E402
from kvb.migrate import work  # noqa: E402

TOOL = pathlib.Path(os.environ.get("KVB_TOOL", ROOT / "build" / "bin" / "kvb"))


def make_pages(folder: pathlib.Path, count: int) -> list[pathlib.Path]:
    pages = migrate_tree.ccitt_pages()
    files = []
    for n in range(count):
        path = folder / f"box{n // 100}" / f"page{n:05d}.tif"
        if n < len(pages):
            migrate_tree.save_tiff(path, [pages[n]])
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(files[n % len(pages)], path)
        files.append(path)
    return files


def timed(function) -> float:
    started = time.perf_counter()
    function()
    return time.perf_counter() - started


def _pool_batch(args):
    src, dest, items = args
    return work.convert_batch({"src": src, "dest": dest, "sources": items})


def pool_run(src: pathlib.Path, dest: pathlib.Path, workers: int, pool) -> None:
    items = []
    for path in sorted(src.rglob("*.tif")):
        relative = path.relative_to(src).as_posix()
        status = path.stat()
        items.append({"source": relative, "size": status.st_size, "mtime_ns": status.st_mtime_ns, "pages": None,
                      "base": relative[:-4]})
    chunk = max(1, len(items) // (workers * 4))
    batches = [(str(src), str(dest), items[i:i + chunk]) for i in range(0, len(items), chunk)]
    for results in pool.imap_unordered(_pool_batch, batches):
        assert all(r["error"] is None and all(p["status"] == "done" for p in r["results"]) for r in results)


def stages(files: list[pathlib.Path], scratch: pathlib.Path, repeats: int = 5) -> dict[str, float]:
    """Milliseconds a page in each stage of a conversion, medians over the first eight files."""
    found: dict[str, list[float]] = {}

    def clock(name, function):
        started = time.perf_counter()
        for _ in range(repeats):
            value = function()
        found.setdefault(name, []).append((time.perf_counter() - started) / repeats * 1000)
        return value

    for path in files[:8]:
        source = _kvb.SourcePages(str(path), path.name, kvb.MAX_PIXELS)
        clock("count the pages (the tool's reader)", source.count)
        final = str(scratch / "stage.kvb")
        page = clock("read, encode and write, hashed on the way", lambda: source.convert(1, final))
        clock("second decode of the source (libtiff)", lambda: pg.check(str(path)))
        clock("flush to disk", lambda: pg.flush_to_disk(final))
        clock("proof: decode the file and hash", lambda: pg.kvb_pixels(final))
        assert pg.kvb_pixels(final)[2] == page["hash"] == pg.check(str(path))[0][0][2]
    return {name: statistics.median(values) for name, values in found.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pages", type=int, default=1200)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workers", default="1,2,4,8")
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    scratch = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(prefix="kvb-migrate-bench-", dir=scratch) as top:
        top = pathlib.Path(top)
        src = top / "src"
        files = make_pages(src, args.pages)
        print(f"pages: {args.pages} single-page Group 4 TIFF files (CCITT pages, 1728 x 2376) in {top.parent}; "
              f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; medians of {args.runs} runs", flush=True)
        rows = []
        for workers in counts:
            def fresh(name):
                path = top / name
                shutil.rmtree(path, ignore_errors=True)
                return path

            engine = en.Engine(en.EngineOptions(workers=workers))
            try:
                engine.check(str(src), str(top))  # warm, as the pool is: the workers import the package
                def migrate_once():
                    totals = en.migrate(src, fresh("dest"), en.EngineOptions(), progress=False, engine=engine)
                    assert totals.done == args.pages and totals.failed == 0, totals
                migrate = statistics.median(timed(migrate_once) for _ in range(args.runs))
            finally:
                engine.close()
            with multiprocessing.get_context("spawn").Pool(workers) as pool:
                pool_run(src, fresh("pool"), workers, pool)  # warm: the imports
                pooled = statistics.median(timed(lambda: pool_run(src, fresh("pool"), workers, pool))
                                           for _ in range(args.runs))

            def encode_once():
                out = fresh("tool")
                out.mkdir()
                subprocess.run([str(TOOL), "encode", "-j", str(workers), "-o", str(out), *map(str, files)],
                               check=True, capture_output=True)
                return out

            encode = statistics.median(timed(encode_once) for _ in range(args.runs))

            def encode_and_hash():
                out = encode_once()
                subprocess.run([str(TOOL), "hash", "-j", str(workers), *map(str, sorted(out.iterdir()))],
                               check=True, capture_output=True)

            both = statistics.median(timed(encode_and_hash) for _ in range(args.runs))
            rows.append((workers, args.pages / migrate, args.pages / pooled, args.pages / encode,
                         args.pages / both))
            print(f"  {workers} workers done", file=sys.stderr, flush=True)

        costs = stages(files, top)

    one = rows[0][1] / rows[0][0]
    print(f"{'workers':>7} {'migrate p/s':>12} {'efficiency':>10} {'pool p/s':>9} {'engine cost':>11} "
          f"{'encode p/s':>10} {'migrate/encode':>14} {'encode+hash p/s':>15} {'migrate/(e+h)':>13}")
    for workers, migrate, pooled, encode, both in rows:
        print(f"{workers:>7} {migrate:>12.1f} {100 * migrate / (workers * one):>9.0f}% {pooled:>9.1f} "
              f"{100 * (1 - migrate / pooled):>10.0f}% {encode:>10.1f} {migrate / encode:>14.2f} {both:>15.1f} "
              f"{migrate / both:>13.2f}")
    print("one page, in one process (ms):")
    for name, ms in costs.items():
        print(f"  {name:<40} {ms:6.2f}")
    print(f"  {'in all':<40} {sum(costs.values()):6.2f}")
    for workers, migrate, pooled, encode, both in rows:
        print(f"result workers={workers} migrate_pages_per_s={migrate:.1f} "
              f"efficiency={migrate / (workers * one):.3f} "
              f"pool_pages_per_s={pooled:.1f} engine_cost={1 - migrate / pooled:.3f} "
              f"encode_pages_per_s={encode:.1f} ratio_to_encode={migrate / encode:.3f} "
              f"encode_hash_pages_per_s={both:.1f} ratio_to_encode_hash={migrate / both:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
