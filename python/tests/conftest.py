# SPDX-License-Identifier: Apache-2.0
"""Shared fixtures: the repository's test data and small images."""

from __future__ import annotations

import gzip
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
KVB_DATA = ROOT / "tests" / "data" / "kvb"
CCITT_DATA = ROOT / "tests" / "data" / "ccitt"


def read_pbm(path: pathlib.Path) -> np.ndarray:
    """A gzip-compressed raw PBM (P4, bit 1 = black) as bool (height, width)."""
    data = gzip.decompress(path.read_bytes())
    fields = []
    at = 0
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P4"
    width, height = int(fields[1]), int(fields[2])
    packed = np.frombuffer(data, dtype=np.uint8, count=height * ((width + 7) // 8), offset=at + 1)
    return np.unpackbits(packed.reshape(height, -1), axis=1, count=width).astype(bool)


@pytest.fixture(scope="session")
def noise() -> np.ndarray:
    """A 37 x 101 page of strokes and noise (a width that ends inside a byte)."""
    rng = np.random.default_rng(14)
    page = rng.random((37, 101)) < 0.3
    page[5:9, :] = True
    page[:, 50:53] = True
    return page
