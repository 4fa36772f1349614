# SPDX-License-Identifier: Apache-2.0
"""The exceptions of the kvb package."""

from __future__ import annotations


class KvbError(Exception):
    """A KVB file could not be read or written.

    Attributes:
        code: the module's result code (an int, e.g. -7), or None when the
            failure was found before the module ran.
        meaning: the result code in words (e.g. "failed read"), or None.
        row: the number of rows decoded (or, for a save, written) before the
            failure, or None.
    File-system failures (a missing file, a directory, a full disk) are
    OSError, not KvbError.
    """

    def __init__(self, message: str, code: int | None = None, meaning: str | None = None,
                 row: int | None = None) -> None:
        super().__init__(message)
        self.code = code
        self.meaning = meaning
        self.row = row

    def __reduce__(self):
        return (type(self), (str(self), self.code, self.meaning, self.row))


class NotKvbError(KvbError):
    """The data is not a KVB file: it has no KVB header."""


class DamagedError(KvbError):
    """A KVB file whose header or coded stream is damaged or cut short.

    ``row`` says how many rows decoded before the damage.
    """


class TooLargeError(KvbError):
    """The header's width x height is more than the ``max_pixels`` allowed.

    A guard against a small file that claims a huge image.
    """


# Shown (and pickled) as kvb.KvbError and so on, where users meet them.
for _error in (KvbError, NotKvbError, DamagedError, TooLargeError):
    _error.__module__ = "kvb"
del _error


class TrailingBytesError(KvbError):
    """Bytes follow the end of the coded stream (a read with ``strict=True``).

    ``trailing_bytes`` says how many, ``stream_end`` the offset where the
    stream ends: often another file appended, as ``cat a.kvb b.kvb`` makes.
    """

    def __init__(self, message: str, trailing_bytes: int = 0, stream_end: int = 0) -> None:
        super().__init__(message)
        self.trailing_bytes = trailing_bytes
        self.stream_end = stream_end

    def __reduce__(self):
        return (type(self), (str(self), self.trailing_bytes, self.stream_end))


class TrailingBytesWarning(UserWarning):
    """Bytes follow the end of the coded stream; the image before them was read.

    ``trailing_bytes`` and ``stream_end`` as TrailingBytesError. Turn it into
    the error with ``strict=True``, or ``warnings.simplefilter("error", ...)``.
    """

    def __init__(self, message: str, trailing_bytes: int = 0, stream_end: int = 0) -> None:
        super().__init__(message)
        self.trailing_bytes = trailing_bytes
        self.stream_end = stream_end


for _error in (TrailingBytesError, TrailingBytesWarning):
    _error.__module__ = "kvb"
del _error
