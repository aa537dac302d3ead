"""Read and write tarvosk field files (BFLD) with numpy.

A field file holds B (and optionally E) sampled on a regular, vertex-centred
3-D grid: sample (i, j, k) sits at x_min + i * (x_max - x_min) / (nx - 1), and
likewise for y and z. See docs/field-format.md for the byte layout.

Arrays here are indexed [i, j, k] (x, y, z) with shape (nx, ny, nz): the module
handles the file's x-fastest order.

    import numpy as np, bfld
    x, y, z = bfld.grid_coordinates((112, 64, 64), bounds)        # metres
    X, Y, Z = np.meshgrid(x, y, z, indexing="ij")
    bfld.write("my.bfld", Bx, By, Bz, bounds=bounds)               # tesla
    f = bfld.read("my.bfld"); f.bx.shape == (112, 64, 64)
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from typing import Optional, Sequence, Tuple

import numpy as np

MAGIC = b"BFLD"
HEADER_BYTES = 64
_HEADER = struct.Struct("<4sIIII6f20x")  # magic, version, nx, ny, nz, bounds, reserved

Bounds = Tuple[float, float, float, float, float, float]


@dataclass
class Field:
    """A field file in memory: components with shape (nx, ny, nz), float32."""

    bounds: Bounds  # x_min, x_max, y_min, y_max, z_min, z_max (metres)
    bx: np.ndarray  # tesla
    by: np.ndarray
    bz: np.ndarray
    ex: Optional[np.ndarray] = None  # V/m; None for a version-1 (B only) file
    ey: Optional[np.ndarray] = None
    ez: Optional[np.ndarray] = None

    @property
    def shape(self) -> Tuple[int, int, int]:
        return tuple(self.bx.shape)

    @property
    def version(self) -> int:
        return 1 if self.ex is None else 2

    def coordinates(self):
        """The sample coordinates (x, y, z), each a 1-D array in metres."""
        return grid_coordinates(self.shape, self.bounds)


def grid_coordinates(shape: Sequence[int], bounds: Sequence[float]):
    """Vertex-centred sample coordinates (x, y, z) in metres for a grid of `shape`."""
    return tuple(
        np.linspace(bounds[2 * a], bounds[2 * a + 1], int(shape[a])) for a in range(3)
    )


def _check_component(name: str, array, shape) -> np.ndarray:
    a = np.asarray(array)
    if a.dtype.kind != "f":
        raise TypeError(f"{name} must be a floating-point array, got dtype {a.dtype}")
    if a.ndim != 3:
        raise ValueError(f"{name} must be 3-D (nx, ny, nz), got shape {a.shape}")
    if shape is not None and a.shape != shape:
        raise ValueError(f"{name} has shape {a.shape}, expected {shape} like Bx")
    if not np.all(np.isfinite(a)):
        raise ValueError(f"{name} holds non-finite values")
    return a


def _check_bounds(bounds) -> Bounds:
    b = tuple(float(v) for v in bounds)
    if len(b) != 6:
        raise ValueError(f"bounds must be six numbers (x_min, x_max, y_min, y_max, z_min, z_max), got {len(b)}")
    for axis, (lo, hi) in zip("xyz", (b[0:2], b[2:4], b[4:6])):
        if not (np.isfinite(lo) and np.isfinite(hi) and lo < hi):
            raise ValueError(f"bounds along {axis} must be finite with min < max, got [{lo}, {hi}]")
    return b


def _block(x, y, z) -> bytes:
    # (nx, ny, nz, 3) in Fortran order walks i fastest, then j, then k; each
    # sample's three components stay together.
    v = np.stack([x, y, z], axis=-1).astype("<f4")
    return np.ascontiguousarray(v.transpose(2, 1, 0, 3)).tobytes()


def write(path, bx, by, bz, *, bounds, ex=None, ey=None, ez=None) -> None:
    """Write B (tesla) and optionally E (V/m) on a grid spanning `bounds` (metres).

    Components are float arrays of one shape (nx, ny, nz) with every side >= 2.
    E is all three components or none. The file is written whole and renamed into
    place.
    """
    bx = _check_component("Bx", bx, None)
    shape = bx.shape
    by = _check_component("By", by, shape)
    bz = _check_component("Bz", bz, shape)
    if min(shape) < 2:
        raise ValueError(f"every grid side needs at least 2 samples, got {shape}")
    if 3 * shape[0] * shape[1] * shape[2] >= 2**32:
        raise ValueError(f"grid {shape} is too large: 3*nx*ny*nz must stay below 2**32")
    given = [c is not None for c in (ex, ey, ez)]
    if any(given) and not all(given):
        raise ValueError("give all three of Ex, Ey, Ez or none")
    e = None
    if all(given):
        e = tuple(_check_component(n, c, shape) for n, c in zip(("Ex", "Ey", "Ez"), (ex, ey, ez)))
    b = _check_bounds(bounds)

    header = _HEADER.pack(MAGIC, 2 if e else 1, shape[0], shape[1], shape[2], *b)
    tmp = f"{os.fspath(path)}.partial"
    with open(tmp, "wb") as f:
        f.write(header)
        f.write(_block(bx, by, bz))
        if e:
            f.write(_block(*e))
    os.replace(tmp, path)


def read(path) -> Field:
    """Read a field file; components come back as float32 arrays (nx, ny, nz)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEADER_BYTES:
        raise ValueError(f"{path}: {len(data)} bytes is shorter than the 64-byte header")
    magic, version, nx, ny, nz, *bounds = _HEADER.unpack_from(data)
    if magic != MAGIC:
        raise ValueError(f"{path}: not a field file (magic {list(magic)}, expected BFLD)")
    if version not in (1, 2):
        raise ValueError(f"{path}: unsupported version {version} (expected 1 or 2)")
    n = nx * ny * nz
    if n == 0:
        raise ValueError(f"{path}: zero voxels ({nx}x{ny}x{nz})")
    need = HEADER_BYTES + 12 * n * version
    if len(data) < need:
        raise ValueError(f"{path}: {len(data)} bytes, expected at least {need} for version {version}")

    def block(index):
        v = np.frombuffer(data, dtype="<f4", count=3 * n, offset=HEADER_BYTES + 12 * n * index)
        v = v.reshape(nz, ny, nx, 3).transpose(2, 1, 0, 3)
        return [np.ascontiguousarray(v[..., c]) for c in range(3)]

    b = block(0)
    e = block(1) if version == 2 else [None, None, None]
    return Field(tuple(float(x) for x in bounds), *b, *e)
