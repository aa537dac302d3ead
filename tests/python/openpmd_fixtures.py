"""openPMD files written with h5py for the field-import tests: a known analytic
field sampled where each component's `position` puts it, stored in whatever
axis order, data order, units and layout a case asks for."""

import os

import h5py
import numpy as np

MU0 = 4e-7 * np.pi
AXES = "xyz"
TESLA = (0.0, 1.0, -2.0, -1.0, 0.0, 0.0, 0.0)
VOLT_PER_METRE = (1.0, 1.0, -3.0, -1.0, 0.0, 0.0, 0.0)
YEE_B = {"x": (0.0, 0.5, 0.5), "y": (0.5, 0.0, 0.5), "z": (0.5, 0.5, 0.0)}
YEE_E = {"x": (0.5, 0.0, 0.0), "y": (0.0, 0.5, 0.0), "z": (0.0, 0.0, 0.5)}


def pinch_b(x, y, z, current=50e3, radius=1.5e-3, uniform=(0.3, -0.2, 1.0)):
    """A uniform field plus the field of a z-pinch (current along z, uniform
    inside `radius`), tesla."""
    r = np.hypot(x, y)
    btheta = MU0 * current / (2 * np.pi) * np.where(r < radius, r / radius**2, 1 / np.maximum(r, 1e-30))
    with np.errstate(invalid="ignore", divide="ignore"):
        c, s = np.where(r > 0, x / np.where(r > 0, r, 1), 0.0), np.where(r > 0, y / np.where(r > 0, r, 1), 0.0)
    return uniform[0] - btheta * s + 0 * z, uniform[1] + btheta * c + 0 * z, uniform[2] + 0 * x * y * z


def linear_b(x, y, z):
    """A field linear in x, y and z, tesla: linear interpolation reproduces it."""
    return 0.5 + 200 * x - 80 * y, -0.3 + 150 * z + 40 * x, 1.2 - 90 * x + 60 * y


def smooth_e(x, y, z):
    """An electric field, V/m."""
    return 2e6 * np.sin(400 * x) + 1e8 * y, -3e6 + 5e8 * z * x, 1e6 * np.cos(300 * z)


def linear_e(x, y, z):
    return 1e6 + 3e8 * y - 2e8 * z, -2e6 + 1e8 * x, 4e8 * y + 1e8 * x


class Grid:
    """Nodes offset + i * spacing (metres), `shape` samples per axis (x, y, z)."""

    def __init__(self, shape=(14, 12, 10), spacing=(2.5e-4, 3e-4, 4e-4), offset=(-1.6e-3, -1.7e-3, -1.8e-3)):
        self.shape = tuple(shape)
        self.spacing = tuple(spacing)
        self.offset = tuple(offset)

    def coordinates(self, position=(0.0, 0.0, 0.0), first=(0, 0, 0)):
        """Sample coordinates (x, y, z) of a component at `position`, as 3-D arrays [i, j, k]."""
        c = [self.offset[a] + (np.arange(first[a], self.shape[a]) + position[a]) * self.spacing[a] for a in range(3)]
        return np.meshgrid(*c, indexing="ij")


def write_series(
    path,
    grid,
    b=pinch_b,
    e=None,
    *,
    labels=("x", "y", "z"),
    data_order="C",
    b_position=None,
    e_position=None,
    b_unit_si=(1.0, 1.0, 1.0),
    e_unit_si=(1.0, 1.0, 1.0),
    grid_unit_si=1.0,
    dtype=np.float32,
    constant=None,
    meshes_path="meshes/",
    scalar_records=False,
    iterations=(100,),
    encoding="groupBased",
    iteration_format=None,
    geometry="cartesian",
    b_dimension=TESLA,
    version="1.1.0",
    write_data_order=True,
    vlen_strings=False,
):
    """Writes one openPMD file. Per-axis attributes are listed as the labels go
    in the file's data order; `grid_unit_si` is a number or an (x, y, z) triple.
    `constant` maps a B component name to a value in tesla stored as a constant
    component. Text attributes are fixed-length strings, or with `vlen_strings`
    variable-length ones (what h5py makes of a Python str)."""
    b_position = b_position or {c: (0.0, 0.0, 0.0) for c in AXES}
    e_position = e_position or {c: (0.0, 0.0, 0.0) for c in AXES}
    constant = constant or {}
    # The order of the HDF5 dimensions (slowest first) and of the listed attributes.
    listed = list(labels)
    dims = listed if data_order == "C" else listed[::-1]
    perm = [AXES.index(label) for label in dims]
    unit3 = np.broadcast_to(np.asarray(grid_unit_si, dtype=float), (3,))

    def text(value):
        return value if vlen_strings else np.bytes_(value)

    def in_listed(values):
        return np.array([values[AXES.index(label)] for label in listed], dtype=float)

    with h5py.File(path, "w") as f:
        f.attrs["openPMD"] = text(version)
        f.attrs["openPMDextension"] = np.uint32(0)
        f.attrs["basePath"] = text("/data/%T/")
        f.attrs["meshesPath"] = text(meshes_path)
        f.attrs["particlesPath"] = text("particles/")
        f.attrs["iterationEncoding"] = text(encoding)
        f.attrs["iterationFormat"] = text(
            iteration_format or ("/data/%T/" if encoding == "groupBased" else "data_%T.h5")
        )
        f.attrs["software"] = "h5py fixture"
        for n, it in enumerate(iterations):
            g = f.create_group(f"data/{it}")
            g.attrs["time"] = 1.5 * (n + 1)
            g.attrs["dt"] = 0.5
            g.attrs["timeUnitSI"] = 1e-9
            meshes = g.create_group(meshes_path.rstrip("/"))
            meshes.create_dataset("rho", data=np.zeros((2, 2, 2), dtype=np.float32))
            scale = 1.0 + n  # later iterations hold a stronger field

            def record_attrs(obj, dimension):
                obj.attrs["geometry"] = text(geometry)
                if write_data_order:
                    obj.attrs["dataOrder"] = text(data_order)
                obj.attrs["axisLabels"] = listed if vlen_strings else np.array([np.bytes_(a) for a in listed])
                obj.attrs["gridSpacing"] = in_listed(np.array(grid.spacing) / unit3).astype(np.float32)
                obj.attrs["gridGlobalOffset"] = in_listed(np.array(grid.offset) / unit3)
                obj.attrs["gridUnitSI"] = (
                    np.float64(grid_unit_si) if np.ndim(grid_unit_si) == 0 else in_listed(unit3)
                )
                obj.attrs["unitDimension"] = np.array(dimension, dtype=float)
                obj.attrs["timeOffset"] = 0.0

            for name, fn, positions, units, dimension in (
                ("B", b, b_position, b_unit_si, b_dimension),
                ("E", e, e_position, e_unit_si, VOLT_PER_METRE),
            ):
                if fn is None:
                    continue
                if not scalar_records:
                    rec = meshes.create_group(name)
                    record_attrs(rec, dimension)
                for a, comp in enumerate(AXES):
                    where = f"{name}{comp}" if scalar_records else f"{name}/{comp}"
                    unit = units[a]
                    if name == "B" and comp in constant:
                        obj = meshes.create_group(where)
                        obj.attrs["value"] = constant[comp] * scale / unit
                        obj.attrs["shape"] = in_listed(grid.shape).astype(np.uint64)
                    else:
                        X, Y, Z = grid.coordinates(positions[comp])
                        values = fn(X, Y, Z)[a] * scale / unit
                        obj = meshes.create_dataset(where, data=np.ascontiguousarray(values.transpose(perm)).astype(dtype))
                    if scalar_records:
                        record_attrs(obj, dimension)
                    obj.attrs["unitSI"] = np.float64(unit)
                    obj.attrs["position"] = in_listed(positions[comp]).astype(np.float32)
    return path


def expected_nodes(grid, staggered_axes=()):
    """Node coordinates (x, y, z arrays [i, j, k]) the import keeps: the first
    node goes along an axis where a component is staggered."""
    first = tuple(1 if a in staggered_axes else 0 for a in range(3))
    return grid.coordinates(first=first), first
