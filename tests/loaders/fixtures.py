# SPDX-License-Identifier: Apache-2.0
"""Makes the images that the loader tests open, in the folder given.

    KVB=build/bin/kvb python3 fixtures.py OUT

OUT then holds the known-answer files and their images (NAME.kvb, NAME.pbm),
the fax page ccitt1, colours.kvb (edges with two colours of its own), a
20000 x 30000 page (big.kvb, and its pixel hash in
fixtures.json rather than its 75 MB image), a cut and a damaged copy of
ccitt1.kvb with the row where each breaks, and huge.kvb, whose header declares
100000 x 100000 pixels, beyond the default limit of 2^33.
"""
import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np

DATA = Path(__file__).resolve().parents[1] / "data"
KNOWN = ["ccitt1", "edges", "wide", "busy"]
BIG_WIDTH, BIG_HEIGHT = 20000, 30000
COLOURS = [(0x80, 0x40, 0x20), (0xD0, 0xE0, 0xF0)]  # red, green, blue of colours 0 and 1


def kvb(*args):
    return subprocess.run([os.environ["KVB"], "-q", *map(str, args)], capture_output=True, text=True)


def big_page(path):
    """A page of letter-sized blocks: a 1000-row band, shifted sideways band by band."""
    rng = np.random.default_rng(29)
    band = np.zeros((1000, BIG_WIDTH), dtype=bool)
    for _ in range(4000):
        y, x = rng.integers(0, 980), rng.integers(0, BIG_WIDTH - 40)
        band[y : y + rng.integers(3, 20), x : x + rng.integers(2, 40)] = True
    with open(path, "wb") as out:
        out.write(b"P4\n%d %d\n" % (BIG_WIDTH, BIG_HEIGHT))
        for b in range(BIG_HEIGHT // 1000):
            out.write(np.packbits(np.roll(band, 37 * b, axis=1), axis=1).tobytes())


def broken_row(path):
    """The row at which the host library gives up on a file, from the tool's words."""
    message = kvb("verify", path).stdout
    return int(re.search(r"row (\d+) of", message).group(1))


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    for name in KNOWN:
        folder = DATA / ("ccitt" if name.startswith("ccitt") else "kvb")
        (out / f"{name}.pbm").write_bytes(gzip.decompress((folder / f"{name}.pbm.gz").read_bytes()))
        shutil.copyfile(DATA / "kvb" / f"{name}.kvb", out / f"{name}.kvb")

    page = (out / "ccitt1.kvb").read_bytes()
    (out / "cut.kvb").write_bytes(page[: len(page) // 2])
    damaged = bytearray(page)
    for i in range(len(page) // 2, len(page) // 2 + 64):
        damaged[i] ^= 0xFF
    (out / "damaged.kvb").write_bytes(bytes(damaged))

    # edges.kvb with two colours of its own (bytes blue, green, red at 20 and 24).
    coloured = bytearray((out / "edges.kvb").read_bytes())
    coloured[20:23], coloured[24:27] = bytes(COLOURS[0][::-1]), bytes(COLOURS[1][::-1])
    (out / "colours.kvb").write_bytes(bytes(coloured))

    # A long header (44 bytes) declaring 100000 x 100000, then a little stream.
    huge = b"QXRi" + struct.pack("<IIHIIIIIH", 40, 1, 1, 100000, 100000, 300, 300, 0, 2)
    huge += b"\xff\xff\xff\x00\x00\x00\x00\x00" + bytes(64)
    assert len(huge) == 44 + 64
    (out / "huge.kvb").write_bytes(huge)

    big_pbm = out / "big.pbm"
    big_page(big_pbm)
    encoded = kvb("encode", "--xres", 300, "--yres", 300, big_pbm, out / "big.kvb")
    if encoded.returncode != 0:
        sys.exit(encoded.stderr)
    big_hash = kvb("hash", out / "big.kvb").stdout.split()[0]
    big_pbm.unlink()

    facts = {
        "cut_row": broken_row(out / "cut.kvb"),
        "damaged_row": broken_row(out / "damaged.kvb"),
        "big": {"width": BIG_WIDTH, "height": BIG_HEIGHT, "sha256": big_hash},
        "limit": 1 << 33,
        "colours": COLOURS,
    }
    (out / "fixtures.json").write_text(json.dumps(facts, indent=1))


if __name__ == "__main__":
    main(Path(sys.argv[1]))
