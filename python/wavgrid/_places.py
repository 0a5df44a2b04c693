"""Where a store lies, so that filter_store can tell that its source and
its destination are one store, or one inside the other, however each was
spelt: a path (relative, with ``..``, through a symbolic link, with a
trailing slash), a ``zarr.Array`` over a folder, two ``zarr.Array`` objects
over one store, a GDAL name such as ``NETCDF:"file.nc":var``."""

from __future__ import annotations

import os
import re
from typing import Any, NamedTuple, Optional, Tuple

# A GDAL name that holds a file's path in quotes: DRIVER:"path":rest.
_QUOTED_NAME = re.compile(r'^[A-Za-z0-9_]+:"([^"]+)"')


class Place(NamedTuple):
    """A store's place: the folder or file it is, as a real absolute path
    split into its parts; or, for a store that is no file (in memory, a
    database, a URL), the store itself and the path of the array in it."""

    parts: Optional[Tuple[str, ...]]
    store: Any = None
    inner: Tuple[str, ...] = ()


def _real_parts(path: str) -> Tuple[str, ...]:
    real = os.path.realpath(os.path.abspath(os.path.expanduser(path)))
    return tuple(part for part in real.split(os.sep) if part)


def _inner(path: str) -> Tuple[str, ...]:
    return tuple(part for part in path.split("/") if part)


def place_of(obj: Any) -> Optional[Place]:
    """Where `obj` (a path, a GDAL name or a zarr.Array) lies; None when it
    cannot be told (a remote raster GDAL reads)."""
    if isinstance(obj, (str, os.PathLike)):
        path = os.fspath(obj)
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        quoted = _QUOTED_NAME.match(path)
        if quoted:
            path = quoted.group(1)
        if path.startswith("/vsi") or "://" in path:
            return None
        return Place(_real_parts(path))
    import zarr

    if not isinstance(obj, zarr.Array):
        return None
    store = obj.store
    # The store a wrapper (consolidated metadata, a cache) reads through.
    while hasattr(store, "store") and not hasattr(store, "path"):
        store = store.store
    folder = getattr(store, "path", None)
    if isinstance(folder, str) and isinstance(store, (zarr.storage.DirectoryStore, zarr.storage.ZipStore)):
        return Place(_real_parts(folder) + _inner(obj.path))
    if isinstance(store, zarr.storage.FSStore) and getattr(store.fs, "protocol", None) in ("file", ("file", "local")):
        return Place(_real_parts(store.path) + _inner(obj.path))
    return Place(None, store, _inner(obj.path))


def _within(inner: Tuple[str, ...], outer: Tuple[str, ...]) -> bool:
    return len(inner) >= len(outer) and inner[:len(outer)] == outer


def overlap(src: Any, dst: Any) -> Optional[str]:
    """How `dst` would overwrite `src`: "the same store", "inside" (dst
    lies inside src) or "holds" (src lies inside dst, which writing dst
    replaces); None when they are apart."""
    a, b = place_of(src), place_of(dst)
    if a is None or b is None:
        return None
    if a.parts is not None and b.parts is not None:
        first, second = a.parts, b.parts
    elif a.parts is None and b.parts is None and a.store is b.store:
        first, second = a.inner, b.inner
    else:
        return None
    if first == second:
        return "the same store"
    if _within(second, first):
        return "inside"
    if _within(first, second):
        return "holds"
    return None
