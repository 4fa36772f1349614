"""What the loader tests share: the fixtures folder and the images in it."""
import hashlib
import json
import os
from pathlib import Path

import numpy as np

FIXTURES = Path(os.environ["KVB_FIXTURES"])
FACTS = json.loads((FIXTURES / "fixtures.json").read_text())
# Known-answer files, with their resolutions; ccitt1 is the fax page.
KNOWN = {"ccitt1": (200, 196), "edges": (300, 300), "wide": (600, 600), "busy": (600, 600)}
LIMIT_WORDS = "more than the limit of %d pixels" % FACTS["limit"]


def read_pbm(path):
    """A P4 file as a bool array, True for black."""
    data = Path(path).read_bytes()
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
    width, height = fields
    rows = np.frombuffer(data, np.uint8, offset=at + 1).reshape(height, -1)
    return np.unpackbits(rows, axis=1)[:, :width].astype(bool)


def known_image(name):
    return read_pbm(FIXTURES / f"{name}.pbm")


def pixel_hash(black):
    """SHA-256 of packed rows, 1 = black, padding 0: what `kvb hash` prints."""
    return hashlib.sha256(np.packbits(black, axis=1).tobytes()).hexdigest()


def broken_row_words(kind):
    return "row %d of" % FACTS[kind + "_row"]
