# SPDX-License-Identifier: Apache-2.0
"""kvb.read against the host library's own load, and decoding in threads.

    scripts/bench --python [--runs N] [--threads N]

Pages: the eight CCITT pages (tests/data/ccitt), encoded once into a scratch
folder. Prints, per page and in total, the medians of N interleaved runs of
the host library's whole-image load (the path of the C++ hosts), kvb.read
packed and kvb.read as bool, with the overhead over the host path; then the
time for one thread to decode the pages 8 times over against 8 threads
taking the same decodes from one list, and the speed-up (for kvb.read and,
as the yardstick, for the host library's load).
Lines starting "result" are for machines. Nothing is asserted.
"""

from __future__ import annotations

import argparse
import gzip
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

import kvb
from kvb import _kvb

ROOT = pathlib.Path(__file__).resolve().parents[1]


def read_pbm(path: pathlib.Path) -> np.ndarray:
    data = gzip.decompress(path.read_bytes())
    header = data.split(maxsplit=3)
    width, height = int(header[1]), int(header[2])
    packed = np.frombuffer(data[-height * ((width + 7) // 8):], dtype=np.uint8)
    return np.unpackbits(packed.reshape(height, -1), axis=1, count=width).astype(bool)


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()

    scratch = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(dir=scratch) as folder:
        pages = []
        for n in range(1, 9):
            path = pathlib.Path(folder) / f"ccitt{n}.kvb"
            kvb.write(path, read_pbm(ROOT / "tests" / "data" / "ccitt" / f"ccitt{n}.pbm.gz"), 200, 196)
            pages.append(path)

        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        print(f"python {sys.version.split()[0]}, numpy {np.__version__}, {cores} cores available, "
              f"medians of {args.runs} runs")
        print(f"{'page':<8} {'host load':>10} {'read packed':>12} {'read bool':>10} {'packed':>8} {'bool':>8}")
        operations = {
            "host": lambda p: _kvb.host_load_image(p),
            "packed": lambda p: kvb.read(p, packed=True),
            "bool": lambda p: kvb.read(p),
        }
        totals = dict.fromkeys(operations, 0.0)
        for path in pages:
            times = {name: [] for name in operations}
            for name, op in operations.items():
                op(path)  # warm
            for _ in range(args.runs):
                for name, op in operations.items():
                    times[name].append(timed(lambda: op(path)))
            medians = {name: statistics.median(t) for name, t in times.items()}
            for name in totals:
                totals[name] += medians[name]
            print(f"{path.stem:<8} {medians['host'] * 1e3:>8.2f}ms {medians['packed'] * 1e3:>10.2f}ms "
                  f"{medians['bool'] * 1e3:>8.2f}ms {100 * (medians['packed'] / medians['host'] - 1):>+7.1f}% "
                  f"{100 * (medians['bool'] / medians['host'] - 1):>+7.1f}%")
        over_packed = 100 * (totals["packed"] / totals["host"] - 1)
        over_bool = 100 * (totals["bool"] / totals["host"] - 1)
        print(f"{'total':<8} {totals['host'] * 1e3:>8.2f}ms {totals['packed'] * 1e3:>10.2f}ms "
              f"{totals['bool'] * 1e3:>8.2f}ms {over_packed:>+7.1f}% {over_bool:>+7.1f}%")
        print(f"result read_vs_host packed_overhead_percent={over_packed:.1f} bool_overhead_percent={over_bool:.1f}")

        # Threads: n threads take the decodes of the pages, n times over, from one list; one
        # thread does the same list alone. The same for the host library's load.
        n = args.threads
        work = [pages[i % len(pages)] for i in range(n * len(pages))]

        def one_thread(op):
            for path in work:
                op(path)

        def many_threads(op):
            jobs = iter(work)
            lock = threading.Lock()

            def worker():
                while True:
                    with lock:
                        path = next(jobs, None)
                    if path is None:
                        return
                    op(path)
            threads = [threading.Thread(target=worker) for _ in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        runs = max(3, args.runs // 3)
        for name in ("host", "packed"):
            op = operations[name]
            serial = statistics.median(timed(lambda: one_thread(op)) for _ in range(runs))
            parallel = statistics.median(timed(lambda: many_threads(op)) for _ in range(runs))
            what = "kvb.read" if name == "packed" else "host load"
            print(f"{what}, {len(work)} page decodes: 1 thread {serial * 1e3:.1f} ms, {n} threads "
                  f"{parallel * 1e3:.1f} ms: {serial / parallel:.2f}x faster ({cores} cores available)")
            print(f"result threads={n} op={name} serial_ms={serial * 1e3:.1f} parallel_ms={parallel * 1e3:.1f} "
                  f"speedup={serial / parallel:.2f} cores={cores}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
