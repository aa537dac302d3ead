"""Fields: the Field class and the analytic models of `tarvosk field make`."""

import os

import numpy as np

from . import _core


class Field:
    """A magnetic (and optionally electric) field on a regular 3-D grid.

    Field(B, E=None, *, bounds_mm)

    B: array of shape (nx, ny, nz, 3), float32 or float64, in tesla; B[i, j, k]
       is the vector at grid point (i, j, k), x index first.
    E: None (no electric field) or an array of the same shape, in V/m.
    bounds_mm: (x_min, x_max, y_min, y_max, z_min, z_max) of the grid box in mm;
       the first and last grid points lie on the box faces.

    The arrays are converted once to the 32-bit floats of a field file and
    checked as a field file is (grid, bounds, every sample finite);
    a bad input raises tarvosk.Error with the command line's message.
    """

    __slots__ = ("_core",)

    def __init__(self, B, E=None, *, bounds_mm):
        B = np.asarray(B)
        E = None if E is None else np.asarray(E)
        self._core = _core.Field(B, E, bounds_mm=bounds_mm)

    @classmethod
    def _wrap(cls, core):
        f = cls.__new__(cls)
        f._core = core
        return f

    @classmethod
    def load(cls, path):
        """Reads a field file (BFLD, or openPMD output) as a run reads it."""
        return cls._wrap(_core.Field.load(os.fspath(path)))

    def save(self, path):
        """Writes a BFLD field file (version 1 with B only, 2 with E)."""
        self._core.save(os.fspath(path))

    @property
    def B(self):
        """B in tesla, shape (nx, ny, nz, 3), float32, read-only view (no copy)."""
        return self._core.B

    @property
    def E(self):
        """E in V/m, shape (nx, ny, nz, 3), float32, read-only view; None when absent."""
        return self._core.E

    @property
    def shape(self):
        """(nx, ny, nz) grid points."""
        return self._core.shape

    @property
    def bounds_mm(self):
        """(x_min, x_max, y_min, y_max, z_min, z_max) of the box in mm."""
        return self._core.bounds_mm

    def axes_mm(self):
        """The grid point coordinates (x, y, z) in mm, each a 1-D array."""
        b = self.bounds_mm
        return tuple(np.linspace(b[2 * a], b[2 * a + 1], n) for a, n in enumerate(self.shape))

    def line_integral(self, source=None, *, like=None, center_mm=None, normal=None, up=None, extent_mm=None,
                      bins=None, scale_B=None):
        """The true ∫B⊥ dl of this field along straight proton rays, as
        `tarvosk field line-integral` computes it, to compare with an inversion.

        source: "point:X,Y,Z" (a point source at X,Y,Z mm) or
            "parallel:DX,DY,DZ" (a parallel beam along that direction).
        like: instead of source, an inversion.h5 of `tarvosk invert`: its rays,
            object plane, grid and field scale.
        center_mm: a point (x, y, z) of the object plane in mm (default: the
            field box's centre); normal: its normal (default: the beam axis);
            up: its y axis before projection (default (0, 1, 0)).
        extent_mm: half sizes (hy, hz) of the grid in mm (default: the box's).
        bins: N or (NY, NZ) bins, 2 to 4096 each (default 128).
        scale_B: multiplies B (default 1, or the inversion's run's).

        Returns a dict: "int_B_y", "int_B_z", "int_B_magnitude" (T·mm, float64
        arrays of shape (NZ, NY), row index along z as in inversion.h5),
        "y_mm", "z_mm" (bin centres on the object plane), "rays" (a
        description) and "scale_B".
        """
        if like is not None and bins is not None:
            raise _core.Error("like takes the rays and the grid from the inversion; it cannot be combined with "
                              "source, center_mm, normal, up, extent_mm or bins")
        if bins is None:
            bins = 128
        if isinstance(bins, (tuple, list)):
            if len(bins) != 2:
                raise _core.Error(f"bins expects N or (NY, NZ), got {bins!r}")
            bins_y, bins_z = bins
        else:
            bins_y = bins_z = bins
        for b in (bins_y, bins_z):
            if isinstance(b, bool) or not float(b).is_integer() or not 2 <= b <= 4096:
                raise _core.Error(f"bins expects whole numbers from 2 to 4096, got {bins!r}")
        return self._core.line_integral(
            source, like=None if like is None else os.fspath(like), center_mm=_triple("center_mm", center_mm),
            normal=_triple("normal", normal), up=_triple("up", up), extent_mm=_pair("extent_mm", extent_mm),
            bins_y=int(bins_y), bins_z=int(bins_z), scale_B=None if scale_B is None else float(scale_B))

    def __repr__(self):
        return repr(self._core)


def _numbers(name, value, n):
    if value is None:
        return None
    v = np.asarray(value, dtype=float).ravel()
    if v.size != n:
        raise _core.Error(f"{name} expects {n} numbers, got {value!r}")
    return [float(x) for x in v]


def _triple(name, value):
    return _numbers(name, value, 3)


def _pair(name, value):
    return _numbers(name, value, 2)


def make(model, **params):
    """Samples an analytic model of `tarvosk field make` onto a grid.

    model: a model name (see models()); params: the model's parameters and the
    grid's (nx, ny, nz, half-sizes in mm) as numbers, replacing the defaults.
    """
    pairs = [(k, _param_text(v)) for k, v in params.items()]
    return Field._wrap(_core.make_field(model, pairs))


def _param_text(v):
    if isinstance(v, bool):
        raise _core.Error(f"a field model parameter is a number, got {v!r}")
    item = getattr(v, "item", None)
    if item is not None:
        v = item()
    return repr(v) if isinstance(v, float) else str(v)


def models():
    """{model name: (summary, {parameter: default})} of every analytic model."""
    return {name: (summary, params) for name, summary, params in _core.field_models()}
