# SPDX-License-Identifier: Apache-2.0
"""Sources and targets: paths and binary file objects, as paths the module opens.

A path to a regular file goes to the module as it is. A file object (or a
path to something other than a regular file, such as a pipe) is copied into a
file in memory first: its header, which is checked before anything else is
read, then no more than the most that a stream of the header's size can take
(so that /dev/zero or an endless pipe is refused, not read forever). A save
to a path goes to a temporary file in the same folder, renamed over the
target once it is complete, so that a failed save leaves the target as it
was; a save to a file object goes to a file in memory and is copied to the
object once it is complete, as often as its write() takes only part.
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import stat
import tempfile

from . import _kvb
from ._errors import KvbError

_CHUNK = 1 << 20
_MAGICS = (b"QXRI", b"QXRi")


def is_path(obj) -> bool:
    return isinstance(obj, (str, bytes, os.PathLike))


def _display(obj) -> str:
    if is_path(obj):
        return os.fsdecode(os.fspath(obj))
    name = getattr(obj, "name", None)
    return name if isinstance(name, str) else "<file object>"


def _check_binary(chunk) -> None:
    if not isinstance(chunk, (bytes, bytearray, memoryview)):
        raise TypeError(f"a binary file object is needed (opened with 'rb' or 'wb'); "
                        f"read() gave {type(chunk).__name__}")


def copy_into_memory(fileobj, limit: int | None = None,
                     memory: _kvb.MemoryFile | None = None) -> _kvb.MemoryFile:
    """The rest of fileobj (or its next ``limit`` bytes) as a file in memory (or added to memory)."""
    memory = _kvb.MemoryFile() if memory is None else memory
    remaining = limit
    while remaining is None or remaining > 0:
        chunk = fileobj.read(_CHUNK if remaining is None else min(_CHUNK, remaining))
        _check_binary(chunk)
        if not chunk:
            break
        memory.append(chunk)
        if remaining is not None:
            remaining -= len(chunk)
    return memory


def memory_of(data) -> _kvb.MemoryFile:
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"bytes-like data is needed, not {type(data).__name__}") from None
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    memory = _kvb.MemoryFile()
    memory.append(view.cast("B"))
    return memory


@contextlib.contextmanager
def shown_as(actual: str, shown: str):
    """Errors that name ``actual`` (a file in memory, a temporary name) name ``shown``."""
    try:
        yield
    except KvbError as e:
        if actual in str(e):
            raise type(e)(str(e).replace(actual, shown), e.code, e.meaning, e.row) from None
        raise
    except OSError as e:
        text = e.strerror if e.strerror is not None else str(e)
        if actual in text:
            raise OSError(e.errno, text.replace(actual, shown)) if e.errno else OSError(
                text.replace(actual, shown)) from None
        raise


def _open_regular(path) -> bool:
    """Whether path is a readable regular file; OSError as the system says otherwise."""
    status = os.stat(path)
    if stat.S_ISDIR(status.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fsdecode(path))
    if not stat.S_ISREG(status.st_mode):
        return False
    os.close(os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0)))
    return True


def _copy_stream(fileobj, max_pixels: int) -> _kvb.MemoryFile:
    """The KVB file that fileobj holds, as a file in memory: its header first, checked
    (not KVB, more than max_pixels) before the rest is read, then at most what its
    stream can take."""
    memory = copy_into_memory(fileobj, _kvb.describe_bytes)
    with shown_as(memory.path, _display(fileobj)):
        needed = _kvb.bytes_needed(memory.path, max_pixels)
    return copy_into_memory(fileobj, max(0, needed - memory.size), memory)


@contextlib.contextmanager
def source_path(source, header_only: bool = False, max_pixels: int = 0):
    """A path that the module can open for source, while the context lasts.

    max_pixels: the host library's limit (0: none), checked on a file object's
    header before the rest of it is copied."""
    if isinstance(source, (bytes, bytearray)) and bytes(source[:4]) in _MAGICS:
        raise TypeError("these bytes are a KVB file, not a path: use kvb.decode() for data in memory")
    if is_path(source):
        path = os.fspath(source)
        if _open_regular(path):
            yield path
            return
        with open(path, "rb") as stream:
            if header_only:
                memory = copy_into_memory(stream, _kvb.describe_bytes)
            else:
                memory = _copy_stream(stream, max_pixels)
        with shown_as(memory.path, _display(source)):
            yield memory.path
        return
    if not hasattr(source, "read"):
        raise TypeError(f"a path or a binary file object is needed, not {type(source).__name__}")
    if header_only:
        start = source.tell() if _seekable(source) else None
        memory = copy_into_memory(source, _kvb.describe_bytes)
        if start is not None:
            source.seek(start)
    else:
        memory = _copy_stream(source, max_pixels)
    with shown_as(memory.path, _display(source)):
        yield memory.path


def _seekable(fileobj) -> bool:
    try:
        return bool(fileobj.seekable())
    except (AttributeError, OSError, ValueError):
        return False


def _umask() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_all(fileobj, chunk: bytes) -> None:
    """Writes the whole of chunk, as often as a raw object's write() takes only part."""
    view = memoryview(chunk)
    while view:
        written = fileobj.write(view)
        if written is None:
            if isinstance(fileobj, io.RawIOBase):
                # A non-blocking raw object that could take nothing now.
                raise BlockingIOError(errno.EAGAIN, f"{_display(fileobj)}: cannot write now "
                                      f"(non-blocking); {len(view)} bytes were left unwritten")
            return  # a file-like object that says nothing has taken it all
        if not 0 < written <= len(view):
            raise OSError(errno.EIO, f"{_display(fileobj)}: write() took {written} of "
                          f"{len(view)} bytes")
        view = view[written:]


def copy_out(memory: _kvb.MemoryFile, fileobj) -> None:
    offset = 0
    size = memory.size
    while offset < size:
        chunk = memory.read(offset, _CHUNK)
        write_all(fileobj, chunk)
        offset += len(chunk)


class Target:
    """Where a save goes: ``path`` for the module, then ``commit()`` or ``discard()``."""

    def __init__(self, target) -> None:
        self._fileobj = None
        self._own_fileobj = False
        self._final = None
        self._memory = None
        if is_path(target):
            final = os.fspath(target)
            final = os.path.realpath(final) if os.path.islink(final) else final
            try:
                status = os.stat(final)
            except FileNotFoundError:
                status = None
            if status is not None and stat.S_ISDIR(status.st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fsdecode(final))
            if status is not None and not stat.S_ISREG(status.st_mode):
                # A pipe or a device: written in one go once the save is complete.
                self._fileobj = open(final, "wb")
                self._own_fileobj = True
                self._memory = _kvb.MemoryFile()
                self.path = self._memory.path
                self.shown = os.fsdecode(final)
                return
            folder = os.path.dirname(final) or (b"." if isinstance(final, bytes) else ".")
            name = os.path.basename(final)
            prefix = b"." + name + b"." if isinstance(name, bytes) else "." + name + "."
            try:
                fd, temporary = tempfile.mkstemp(prefix=prefix, dir=folder,
                                                 suffix=b".tmp" if isinstance(name, bytes) else ".tmp")
            except OSError as e:
                raise OSError(e.errno, e.strerror, os.fsdecode(final)) from None
            try:
                if status is None:
                    os.fchmod(fd, 0o666 & ~_umask())
                else:
                    # The replacement keeps the mode and, where allowed, the owner of the file it replaces.
                    os.fchmod(fd, stat.S_IMODE(status.st_mode))
                    if (status.st_uid, status.st_gid) != (os.geteuid(), os.getegid()):
                        with contextlib.suppress(OSError):
                            os.fchown(fd, status.st_uid, status.st_gid)
            finally:
                os.close(fd)
            self._final = final
            self.path = temporary
            self.shown = os.fsdecode(final)
        elif hasattr(target, "write"):
            self._fileobj = target
            self._memory = _kvb.MemoryFile()
            self.path = self._memory.path
            self.shown = _display(target)
        else:
            raise TypeError(f"a path or a binary file object is needed, not {type(target).__name__}")

    def errors(self):
        return shown_as(os.fsdecode(self.path), self.shown)

    def commit(self) -> None:
        if self._final is not None:
            os.replace(self.path, self._final)
            self._final = None
        elif self._memory is not None:
            copy_out(self._memory, self._fileobj)
            self._close_own()
            self._memory = None

    def discard(self) -> None:
        if self._final is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.path)
            self._final = None
        with contextlib.suppress(OSError):
            self._close_own()
        self._memory = None

    def _close_own(self) -> None:
        if self._own_fileobj:
            self._fileobj.close()
            self._own_fileobj = False
