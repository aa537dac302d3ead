"""Resample a simulation's magnetic (and electric) field through yt onto the
uniform, vertex-centred grid of a tarvosk field file (BFLD).

Any dataset yt reads works: FLASH, Enzo, Athena++, AMReX plotfiles, ...,
adaptive-mesh ones included. `tarvosk field import` runs this script for files
that are neither field files nor openPMD output:

    python3 tools/field_from_yt.py plotfile -o field.bfld [--box x0:x1,y0:y1,z0:z1]
                                  [--resolution n | nx,ny,nz] [--lorentz-heaviside]
    python3 tools/field_from_yt.py plotfile --info

The grid. Nodes sit at x_min + i (x_max - x_min)/(n - 1) (likewise y, z), as in
every field file. Each node takes the volume average of the field over the cell
of one node spacing centred on it, from the finest refinement level present
there (yt's arbitrary_grid). --box gives the first and last node along each axis
in millimetres (an empty end: as far as the domain allows); those cells must lie
inside the domain. Without --box the nodes are the cell centres of a uniform
grid covering the whole domain. --resolution gives the nodes per axis (one
number for all three, or three); without it the spacing is the finest cell
size, so nothing the simulation resolved is lost.

Units. B is written in tesla, E in V/m. yt knows each code's units: B comes in
gauss (Gaussian units) or tesla, 1 G = 1e-4 T. Codes that evolve B in
Heaviside-Lorentz form (magnetic pressure B^2/2 instead of B^2/8pi) store
B_HL = B_G / sqrt(4 pi); yt converts FLASH's (its "unitsystem" runtime
parameter) and any dataset's "code_magnetic" unit itself. A dataset whose field
yt labels in gauss although it holds B_HL needs --lorentz-heaviside, which
multiplies B by sqrt(4 pi) = 3.5449. E in statV/cm is converted with
1 statV/cm = 29979.2458 V/m.

Exit status: 0 done, 1 an error (one line on standard error), 2 wrong
arguments, 3 yt or numpy missing, 4 a file yt does not recognise.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys

EXIT_ERROR = 1
EXIT_MISSING_MODULE = 3
EXIT_UNRECOGNISED = 4

SQRT_4PI = math.sqrt(4.0 * math.pi)
GAUSS_IN_TESLA = 1e-4
STATVOLT_PER_CM_IN_V_PER_M = 29979.2458  # 299.792458 V per statvolt, 100 cm per m

# Share of the available memory a resampling may plan to use, and the bytes per
# node it takes: yt's float64 work arrays (about two per field and component)
# and the float32 result.
MEMORY_SHARE = 0.8
BYTES_PER_NODE_PER_COMPONENT = 2 * 8 + 4


class ConvertError(Exception):
    """A problem the user can fix; its text is the message."""


def _modules():
    try:
        import numpy as np  # noqa: F401
    except ImportError:
        _stop(EXIT_MISSING_MODULE, "numpy is not installed: install python3-numpy (Debian: sudo apt-get install python3-numpy)")
    try:
        import yt
    except ImportError:
        _stop(EXIT_MISSING_MODULE, "yt is not installed: install python3-yt (Debian: sudo apt-get install python3-yt)")
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bfld

    yt.set_log_level(40)
    return yt, bfld


def _stop(status, message):
    print(message, file=sys.stderr)
    sys.exit(status)


def parse_box(text):
    """'x0:x1,y0:y1,z0:z1' in millimetres (an optional 'mm' after it; an empty
    end is open) to six values in metres, None for an open end."""
    box = text.strip()
    if box.endswith("mm"):
        box = box[:-2].strip()
    parts = box.split(",")
    if len(parts) != 3:
        raise ConvertError(f"--box expects x0:x1,y0:y1,z0:z1 in millimetres, got {text!r}")
    out = []
    for axis, part in zip("xyz", parts):
        if part.count(":") != 1:
            raise ConvertError(f"--box: the {axis} range {part!r} is not lo:hi")
        for end in part.split(":"):
            end = end.strip()
            if not end:
                out.append(None)
                continue
            try:
                value = float(end)
            except ValueError:
                raise ConvertError(f"--box: {end!r} is not a number") from None
            if not math.isfinite(value):
                raise ConvertError(f"--box: {end!r} is not a finite number")
            out.append(value * 1e-3)
    return out


def parse_resolution(text):
    parts = [p.strip() for p in str(text).split(",")]
    if len(parts) not in (1, 3):
        raise ConvertError(f"--resolution expects n or nx,ny,nz, got {text!r}")
    try:
        values = [int(p) for p in parts]
    except ValueError:
        raise ConvertError(f"--resolution expects whole numbers, got {text!r}") from None
    if any(v < 2 for v in values):
        raise ConvertError(f"--resolution needs at least 2 nodes per axis, got {text!r}")
    return tuple(values * 3 if len(values) == 1 else values)


def _field_names(ds, quantity):
    """The three component fields of `quantity` ('magnetic_field' or
    'electric_field'), preferring yt's ('gas', ...) aliases; None when absent."""
    known = set(ds.field_list) | set(ds.derived_field_list)
    axes = ("x", "y", "z")
    for ftype in ["gas"] + sorted({f[0] for f in known} - {"gas"}):
        keys = [(ftype, f"{quantity}_{a}") for a in axes]
        if all(k in known for k in keys):
            return keys
    return None


def _domain_m(ds):
    left = ds.domain_left_edge.to("m").value.astype(float)
    right = ds.domain_right_edge.to("m").value.astype(float)
    return left, right


def _finest_cell_m(ds):
    return float(ds.index.get_smallest_dx().to("m"))


def plan_grid(ds, box_m=None, resolution=None):
    """The nodes: (shape, bounds) with bounds (x_min, x_max, y_min, ...) in metres."""
    if ds.geometry != "cartesian":
        raise ConvertError(f"the dataset's geometry is {ds.geometry!r}; only cartesian datasets are resampled")
    if ds.dimensionality != 3:
        raise ConvertError(f"the dataset is {ds.dimensionality}-D; a field to push protons through is 3-D")
    left, right = _domain_m(ds)
    finest = _finest_cell_m(ds)
    box = list(box_m) if box_m is not None else [None] * 6
    shape, bounds = [], []
    for a, axis in enumerate("xyz"):
        lo, hi = box[2 * a], box[2 * a + 1]
        width = right[a] - left[a]
        if resolution is not None:
            n = resolution[a]
        else:
            span = (hi if hi is not None else right[a]) - (lo if lo is not None else left[a])
            n = max(2, int(round(span / finest)) + (1 if lo is not None and hi is not None else 0))
        if lo is None and hi is None:
            # Cell centres of n cells covering the domain.
            h = width / n
            lo, hi = left[a] + h / 2, right[a] - h / 2
        else:
            if lo is not None and hi is not None:
                h = (hi - lo) / (n - 1)
            else:
                # One open end: the nodes reach the cell centre at the domain edge.
                inner = lo if lo is not None else hi
                edge = right[a] if lo is not None else left[a]
                h = abs(edge - inner) / (n - 0.5)
                lo, hi = (inner, edge - h / 2) if lo is not None else (edge + h / 2, inner)
            if not hi > lo:
                raise ConvertError(f"--box: the {axis} range [{lo * 1e3:g}, {hi * 1e3:g}] mm is empty")
            tolerance = 1e-9 * width
            if lo - h / 2 < left[a] - tolerance or hi + h / 2 > right[a] + tolerance:
                raise ConvertError(
                    f"--box: the {axis} range [{lo * 1e3:g}, {hi * 1e3:g}] mm with its half-cell margin "
                    f"of {h / 2 * 1e3:g} mm reaches outside the domain [{left[a] * 1e3:g}, {right[a] * 1e3:g}] mm"
                )
        shape.append(int(n))
        bounds += [float(lo), float(hi)]
    return tuple(shape), tuple(bounds)


def _available_memory():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def check_memory(shape, components):
    nodes = shape[0] * shape[1] * shape[2]
    if 3 * nodes >= 2**32:
        raise ConvertError(
            f"{shape[0]} x {shape[1]} x {shape[2]} nodes are more than a field file holds (3 values per node, "
            "fewer than 2^32); choose a coarser --resolution or a smaller --box"
        )
    need = nodes * components * BYTES_PER_NODE_PER_COMPONENT
    available = _available_memory()
    if available is not None and need > MEMORY_SHARE * available:
        raise ConvertError(
            f"resampling onto {shape[0]} x {shape[1]} x {shape[2]} nodes needs about {need} bytes of memory, "
            f"more than the {available} bytes available; choose a coarser --resolution or a smaller --box"
        )


def _to_tesla(values, lorentz_heaviside):
    b = values.to("T").value  # gauss (cgs) and tesla both convert
    return b * SQRT_4PI if lorentz_heaviside else b


def _to_volt_per_metre(values):
    try:
        return values.to("V/m").value
    except Exception:  # a Gaussian-unit field: statV/cm has no SI dimension in yt
        return values.to("statV/cm").value * STATVOLT_PER_CM_IN_V_PER_M


def resample(ds, shape, bounds, lorentz_heaviside=False):
    """The field on the nodes: bfld.Field (tesla, V/m)."""
    import numpy as np

    _, bfld = _modules()
    b_names = _field_names(ds, "magnetic_field")
    if b_names is None:
        raise ConvertError("the dataset has no magnetic field (magnetic_field_x, _y, _z)")
    e_names = _field_names(ds, "electric_field")
    h = [(bounds[2 * a + 1] - bounds[2 * a]) / (shape[a] - 1) for a in range(3)]
    # The cells around the nodes, kept inside the domain against rounding (yt
    # refuses a region a hair beyond a non-periodic domain).
    domain_left, domain_right = ds.domain_left_edge.to("code_length"), ds.domain_right_edge.to("code_length")
    left = ds.arr([bounds[2 * a] - h[a] / 2 for a in range(3)], "m").to("code_length")
    right = ds.arr([bounds[2 * a + 1] + h[a] / 2 for a in range(3)], "m").to("code_length")
    left = ds.arr(np.maximum(left.value, domain_left.value), "code_length")
    right = ds.arr(np.minimum(right.value, domain_right.value), "code_length")
    # The cells lie inside the domain, so periodic images are never needed; and
    # yt 4.1's arbitrary_grid counts source cells on the box's z faces twice when
    # the dataset is periodic (its loop over periodic images reuses the y shift
    # for z).
    ds.force_periodicity(False)
    if hasattr(ds, "_periodicity"):
        ds._periodicity = (False, False, False)
    grid = ds.arbitrary_grid(left, right, list(shape))
    b = [np.asarray(_to_tesla(grid[k], lorentz_heaviside), dtype=np.float64) for k in b_names]
    e = [np.asarray(_to_volt_per_metre(grid[k]), dtype=np.float64) for k in e_names] if e_names else None
    for name, block in (("B", b), ("E", e)):
        if block is not None and not all(np.all(np.isfinite(c)) for c in block):
            raise ConvertError(f"the resampled {name} holds values that are not finite")
    field = bfld.Field(tuple(bounds), *b)
    if e is not None:
        field.ex, field.ey, field.ez = e
    return field


def save(field, path):
    """The one place this tool writes a field file."""
    _, bfld = _modules()
    kwargs = {}
    if field.ex is not None:
        kwargs = dict(ex=field.ex, ey=field.ey, ez=field.ez)
    bfld.write(path, field.bx, field.by, field.bz, bounds=field.bounds, **kwargs)


def convert_dataset(ds, output, box_m=None, resolution=None, lorentz_heaviside=False):
    """Resamples a loaded yt dataset and writes it to `output`; returns the field."""
    shape, bounds = plan_grid(ds, box_m, resolution)
    check_memory(shape, 6 if _field_names(ds, "electric_field") else 3)
    field = resample(ds, shape, bounds, lorentz_heaviside)
    save(field, output)
    return field


def describe(ds, name):
    """What `tarvosk field info` prints of a dataset yt reads."""
    left, right = _domain_m(ds)
    finest = _finest_cell_m(ds)
    b = _field_names(ds, "magnetic_field")
    e = _field_names(ds, "electric_field")
    lines = [
        f"File        : {name}",
        f"Format      : {type(ds).__name__} (read through yt {__import__('yt').__version__})",
        f"Geometry    : {ds.geometry}, {ds.dimensionality}-D",
        "Domain (mm) : " + "  ".join(f"{a} [{left[i] * 1e3:g}, {right[i] * 1e3:g}]" for i, a in enumerate("xyz")),
        f"Levels      : {ds.index.max_level + 1} (finest cell {finest * 1e3:g} mm)",
        f"Time        : {float(ds.current_time.to('s')):.4e} s",
    ]
    if b is None:
        lines.append("B           : none (no magnetic_field_x, _y, _z): nothing to import")
    else:
        unit = ds.field_info[b[0]].units or "dimensionless"
        lines.append(f"B           : {', '.join(k[1] for k in b)} ({b[0][0]}), in {unit}; written in tesla")
    lines.append(f"E           : {', '.join(k[1] for k in e)}; written in V/m" if e else "E           : none (E = 0)")
    if b is not None and ds.geometry == "cartesian" and ds.dimensionality == 3:
        shape, bounds = plan_grid(ds)
        nodes = shape[0] * shape[1] * shape[2]
        lines.append(
            f"Default grid: {shape[0]} x {shape[1]} x {shape[2]} nodes at the finest cell size "
            f"({nodes * (24 if e else 12)} bytes as a field); --resolution and --box choose another"
        )
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description="Resample a dataset's B (and E) through yt into a BFLD field file.")
    parser.add_argument("dataset")
    parser.add_argument("-o", "--output")
    parser.add_argument("--box", help="x0:x1,y0:y1,z0:z1, first and last node in mm")
    parser.add_argument("--resolution", help="nodes per axis: n or nx,ny,nz")
    parser.add_argument("--lorentz-heaviside", action="store_true", help="B holds B/sqrt(4 pi): multiply by sqrt(4 pi)")
    parser.add_argument("--info", action="store_true", help="describe the dataset; write nothing")
    args = parser.parse_args(argv)
    if not args.info and not args.output:
        parser.error("-o is required (or --info)")
    yt, _ = _modules()
    try:
        box = parse_box(args.box) if args.box else None
        resolution = parse_resolution(args.resolution) if args.resolution else None
        try:
            ds = yt.load(args.dataset)
        except FileNotFoundError as e:
            _stop(EXIT_ERROR, f"{json.dumps(args.dataset)}: {e.strerror or 'no such file'}")
        except Exception as e:  # yt's "could not determine the data type" and its relatives
            if type(e).__name__ in ("YTUnidentifiedDataType", "YTAmbiguousDataType"):
                _stop(EXIT_UNRECOGNISED, f"yt does not recognise {json.dumps(args.dataset)} ({type(e).__name__})")
            raise
        if args.info:
            sys.stdout.write(describe(ds, args.dataset))
            return 0
        field = convert_dataset(ds, args.output, box, resolution, args.lorentz_heaviside)
    except ConvertError as e:
        _stop(EXIT_ERROR, str(e))
    except Exception as e:  # anything yt raises, as one line
        _stop(EXIT_ERROR, f"{type(e).__name__}: {e}".splitlines()[0])
    nx, ny, nz = field.shape
    b = field.bounds
    print(
        f"Resampled {args.dataset} through yt: {nx} x {ny} x {nz} nodes, box x [{b[0] * 1e3:g}, {b[1] * 1e3:g}]  "
        f"y [{b[2] * 1e3:g}, {b[3] * 1e3:g}]  z [{b[4] * 1e3:g}, {b[5] * 1e3:g}] mm"
        f"{' (B multiplied by sqrt(4 pi))' if args.lorentz_heaviside else ''}"
    )
    print(f"Wrote {args.output} (version {field.version}: {'B and E' if field.version == 2 else 'B only'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
