# SPDX-License-Identifier: Apache-2.0
"""Several threads coding at once give what one thread gives."""

from __future__ import annotations

import io
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import kvb
from conftest import CCITT_DATA, read_pbm


@pytest.fixture(scope="module")
def pages(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ccitt")
    out = []
    for n in range(1, 9):
        path = folder / f"ccitt{n}.kvb"
        kvb.write(path, read_pbm(CCITT_DATA / f"ccitt{n}.pbm.gz"), xres=200, yres=196)
        out.append(path)
    return out


def test_threads_decoding_at_once_give_the_arrays_of_one_thread(pages):
    alone = [kvb.read(p, packed=True) for p in pages]
    jobs = [(i % len(pages), i % 3) for i in range(48)]

    def decode(job):
        page, how = job
        if how == 0:
            return kvb.read(pages[page], packed=True)
        if how == 1:
            return np.packbits(kvb.decode(pages[page].read_bytes()), axis=1)
        return np.concatenate(list(kvb.iter_rows(pages[page], packed=True, block_rows=100)))

    with ThreadPoolExecutor(8) as pool:
        for (page, _), got in zip(jobs, pool.map(decode, jobs)):
            assert np.array_equal(got, alone[page])


def test_threads_encoding_at_once_give_the_bytes_of_one_thread(pages):
    images = [kvb.read(p) for p in pages]
    alone = [p.read_bytes() for p in pages]

    def encode(i):
        page = i % len(pages)
        if i % 2:
            return page, kvb.encode(images[page], xres=200, yres=196)
        out = io.BytesIO()
        with kvb.Writer(out, images[page].shape[1], images[page].shape[0], xres=200, yres=196) as w:
            for y in range(0, images[page].shape[0], 300):
                w.write_rows(images[page][y:y + 300])
        return page, out.getvalue()

    with ThreadPoolExecutor(8) as pool:
        for page, data in pool.map(encode, range(24)):
            assert data == alone[page]
