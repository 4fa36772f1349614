# SPDX-License-Identifier: Apache-2.0
"""KVB bi-level images as numpy arrays (True / 1 = black; packed rows most significant bit first)."""

import os
from dataclasses import dataclass
from typing import IO, Iterator, Union

import numpy as np
import numpy.typing as npt

from ._errors import DamagedError as DamagedError
from ._errors import KvbError as KvbError
from ._errors import NotKvbError as NotKvbError
from ._errors import TooLargeError as TooLargeError
from ._errors import TrailingBytesError as TrailingBytesError
from ._errors import TrailingBytesWarning as TrailingBytesWarning

PathLike = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
Source = Union[PathLike, IO[bytes]]
Target = Union[PathLike, IO[bytes]]
#: bool (height, width), True = black; or, for packed rows, uint8 (height, ceil(width / 8));
#: or a mode "1" PIL.Image.Image (its black pixels True).
Pixels = npt.ArrayLike

__version__: str
MAX_PIXELS: int
READ_MAX_PIXELS: int
MAX_WIDTH: int

@dataclass(frozen=True)
class Info:
    """The header: size, dots per inch, row-order code, header form, the (r, g, b) colours of bits 0 and 1."""

    width: int
    height: int
    xres: int
    yres: int
    row_order: int
    header_form: str  # "short" or "long"
    colours: tuple[tuple[int, int, int], tuple[int, int, int]]
    @property
    def dpi(self) -> tuple[int, int]: ...

def info(source: Source) -> Info:
    """The header of a KVB file; reads the header only."""

def read(source: Source, packed: bool = False, max_pixels: int | None = ..., strict: bool = False,
         page: int | None = ...) -> np.ndarray:
    """bool (height, width), True = black; packed=True: uint8 (height, ceil(width / 8)), MSB first, 1 = black, padding 0.

    page: the page of a PDF (or TIFF, PNG, PBM) to read, from 1; a PDF page must be one bi-level image."""

def decode(data: bytes | bytearray | memoryview, packed: bool = False, max_pixels: int | None = ...,
           strict: bool = False) -> np.ndarray:
    """As read(), from the bytes of a KVB file."""

def write(target: Target, array: Pixels, xres: int = 0, yres: int = 0, row_order: int = 1,
          width: int | None = None) -> None:
    """From bool / 0-1 (height, width), True = black; or packed uint8 (height, ceil(width / 8)), MSB first, with width=."""

def encode(array: Pixels, xres: int = 0, yres: int = 0, row_order: int = 1, width: int | None = None) -> bytes:
    """The bytes of a KVB file of array; as write()."""

def iter_rows(source: Source, packed: bool = False, block_rows: int | None = None,
              max_pixels: int | None = ..., strict: bool = False) -> Iterator[np.ndarray]:
    """Rows: bool (width,), True = black, or packed uint8 (ceil(width / 8),); blocks (n, ...) with block_rows=n."""

class Writer:
    """Row-by-row writing: blocks bool / 0-1 (n, width), True = black, or packed uint8 (n, ceil(width / 8))."""

    width: int
    height: int
    packed: bool
    def __init__(self, target: Target, width: int, height: int, xres: int = 0, yres: int = 0,
                 row_order: int = 1, packed: bool = False) -> None: ...
    @property
    def rows_written(self) -> int: ...
    def write_rows(self, block: Pixels) -> None: ...
    def close(self) -> None: ...
    def abort(self) -> None: ...
    def __enter__(self) -> Writer: ...
    def __exit__(self, kind: object, value: object, traceback: object) -> None: ...
