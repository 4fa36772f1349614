# SPDX-License-Identifier: Apache-2.0
"""What the loader tests share: the fixtures folder and the images in it."""
import atexit
import hashlib
import json
import os
import shutil
import tempfile
from pathlib import Path

import numpy as np

FIXTURES = Path(os.environ["KVB_FIXTURES"])
FACTS = json.loads((FIXTURES / "fixtures.json").read_text())
# Known-answer files, with their resolutions; ccitt1 is the fax page.
KNOWN = {"ccitt1": (200, 196), "edges": (300, 300), "wide": (600, 600), "busy": (600, 600)}
COLOURS = [tuple(c) for c in FACTS["colours"]]  # of colours.kvb: edges, colour 0 and 1
LIMIT_WORDS = "more than the limit of %d pixels" % FACTS["limit"]


def pbm_raster(data):
    """Width, height and the offset of the packed rows of a P4 file's bytes."""
    fields, at = [], 2
    while len(fields) < 2:
        while data[at : at + 1].isspace() or data[at : at + 1] == b"#":
            if data[at : at + 1] == b"#":
                at = data.index(b"\n", at)
            at += 1
        end = at
        while not data[end : end + 1].isspace():
            end += 1
        fields.append(int(data[at:end]))
        at = end
    return fields[0], fields[1], at + 1


def scratch_folder(prefix):
    """A temporary folder for the whole test module, removed at exit."""
    folder = Path(tempfile.mkdtemp(prefix=prefix))
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder


def read_pbm(path):
    """A P4 file as a bool array, True for black."""
    data = Path(path).read_bytes()
    width, height, offset = pbm_raster(data)
    rows = np.frombuffer(data, np.uint8, offset=offset).reshape(height, -1)
    return np.unpackbits(rows, axis=1)[:, :width].astype(bool)


def pbm_hash(path):
    """pixel_hash of a P4 file whose width is a multiple of 8, from its bytes
    as they are (a big page unpacked would take a byte a pixel)."""
    data = Path(path).read_bytes()
    width, height, offset = pbm_raster(data)
    assert width % 8 == 0 and len(data) - offset == width // 8 * height
    return width, height, hashlib.sha256(memoryview(data)[offset:]).hexdigest()


def known_image(name):
    return read_pbm(FIXTURES / f"{name}.pbm")


def broken_row_words(kind):
    return "row %d of" % FACTS[kind + "_row"]


def coloured(black):
    """The RGB pixels of colours.kvb for its image (True: colour 1)."""
    return np.where(black[:, :, None], np.array(COLOURS[1], np.uint8), np.array(COLOURS[0], np.uint8))
