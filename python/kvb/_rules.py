# SPDX-License-Identifier: Apache-2.0
"""The host library's rules for the values callers give: pixel limits and header fields.

kvb.migrate and any other front end in the package take its arguments through
these, so that every one refuses the same values in the same words.
"""

from __future__ import annotations

import contextlib

from . import _kvb
from ._errors import TooLargeError


def pixel_limit(value, name: str = "max_pixels") -> int:
    """The host library's limit for a max_pixels argument: 0 (no limit) for None or 0.

    A whole number outside 0 to 2**64 - 1 raises ValueError in the host
    library's words, naming the argument; anything but None or an int TypeError.
    """
    if value is None:
        return 0
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be None or a whole number (an int), not "
                        f"{type(value).__name__} {value!r}")
    return _kvb.parse_max_pixels(str(value.__index__()), name)  # numpy integers too


def header_fields(width: int, height: int, xres, yres, row_order,
                  names: tuple[str, str, str] = ("xres", "yres", "row_order")) -> tuple[int, int, int]:
    """(xres, yres, row_order) as ints that a width x height file records.

    Raises ValueError naming the argument for a resolution beyond what the
    header holds (16 bits up to 65535 x 65535 pixels, else 32) or below 0,
    and for a row order other than 1 or 4.
    """
    fields = (int(xres), int(yres), int(row_order))
    _kvb.check_header_fields(width, height, *fields, names)
    return fields


@contextlib.contextmanager
def naming_limit(limit: int, name: str = "max_pixels"):
    """A TooLargeError that says which argument lifts the limit."""
    try:
        yield
    except TooLargeError as e:
        way = f"set {name} higher" if "." in name else f"pass a larger {name}="
        raise type(e)(f"{e}; {way} (or None for no limit) to read it",
                      e.code, e.meaning, e.row) from None
