"""tarvosk from Python: fields from numpy, decks, runs on tarvosk's own engine
and their radiographs as numpy arrays.

    import numpy as np, tarvosk
    deck = tarvosk.Deck.load("examples/zpinch_parallel.toml")
    deck.set("source.n_particles", 20000)
    rg = tarvosk.run(deck)
    rg.plot()

Lengths are in mm, fields in tesla (B) and V/m (E), energies in MeV, times in
seconds unless a name says otherwise. Errors are tarvosk.Error (a ValueError)
with the messages of the command line; a run that fails after it started raises
tarvosk.RunError (also a RuntimeError). The console log follows TARVOSK_LOG
(default here "warn"; "info" gives the command line's narration and a full
log.txt in run directories).
"""

import json
import os
import pathlib
import sys
import tomllib

os.environ.setdefault("TARVOSK_LOG", "warn")

import numpy as np  # noqa: E402

from . import _core, _progress, _toml  # noqa: E402
from . import field  # noqa: E402
from .field import Field  # noqa: E402

Error = _core.Error
RunError = _core.RunError
__version__ = _core.__version__

__all__ = ["Error", "RunError", "Field", "Deck", "Radiograph", "Sweep", "run", "load_run", "sweep", "field"]

# The field path a deck made in Python carries when it names none: its field is
# given to run() (or explain()) as a Field.
_NO_FIELD_PATH = "(field given to run)"


def _value_text(value):
    """A Python value as `--set` reads it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    item = getattr(value, "item", None)
    if item is not None and getattr(value, "shape", None) == ():
        value = item()
    tolist = getattr(value, "tolist", None)
    if tolist is not None and not isinstance(value, str):
        value = tolist()
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_value_text(v) for v in value) + "]"
    if isinstance(value, float):
        return repr(value)
    return str(value)


class Deck:
    """An experiment: a TOML deck with the overrides set on it.

    Deck.load(path) reads a deck file (its field files are found beside it);
    Deck.from_dict({...}) makes one from the same tables and keys (units in the
    key names: energy_MeV, width_mm, dt_ps, ...). Both check the deck as a run
    does and raise tarvosk.Error with the command line's message.
    """

    __slots__ = ("_core", "_needs_field")

    def __init__(self, core, needs_field=False):
        self._core = core
        self._needs_field = needs_field

    @classmethod
    def load(cls, path, *, strict=False):
        """Reads a TOML deck. strict: every key the deck does not know is an error."""
        return cls(_core.Deck.load(os.fspath(path), strict))

    @classmethod
    def from_dict(cls, tables, *, base_dir=None, strict=False):
        """A deck from a dict of tables ({"source": {...}, "detector": {...}, ...}).

        base_dir: where relative file paths (field.path) are found (default: the
        working directory). Without field.path the field is given to run().
        """
        tables = dict(tables)
        needs_field = False
        field_table = tables.get("field")
        if not isinstance(field_table, dict) or "path" not in field_table:
            field_table = dict(field_table) if isinstance(field_table, dict) else {}
            field_table["path"] = _NO_FIELD_PATH
            tables["field"] = field_table
            needs_field = True
        try:
            text = _toml.dumps(tables)
        except TypeError as e:
            raise Error(str(e)) from None
        base = pathlib.Path(base_dir) if base_dir is not None else pathlib.Path.cwd()
        name = tables.get("name") if isinstance(tables.get("name"), str) else "deck"
        path = base / (pathlib.Path(name).name + ".toml")
        return cls(_core.Deck.from_text(text, str(path), strict), needs_field)

    def set(self, key, value):
        """Sets one key as `tarvosk run --set key=value` does, with its checks.

        deck.set("source.energy_MeV", 10); a later value of a key replaces the
        earlier one. Returns the deck.
        """
        self._core.set(key, _value_text(value))
        return self

    def copy(self):
        """An independent copy (overrides set on it leave this deck alone)."""
        return Deck(self._core.copy(), self._needs_field)

    @property
    def path(self):
        """The deck's path (for a deck from a dict: where it would be, in base_dir)."""
        return self._core.path

    @property
    def text(self):
        """The deck's TOML text (without the overrides)."""
        return self._core.text

    @property
    def overrides(self):
        """{key: value text} of the overrides set, as `--set` would take them."""
        return dict(self._core.overrides)

    def to_dict(self):
        """The deck's tables as a dict (without the overrides)."""
        d = tomllib.loads(self.text)
        if self._needs_field:
            d["field"].pop("path", None)
            if not d["field"]:
                del d["field"]
        return d

    def resolved(self):
        """The resolved configuration (SI units) a run starts from, as a dict."""
        return json.loads(self._core.resolved_config_json())

    def explain(self, field=None, *, quiet=False):
        """What `tarvosk explain` prints: geometry, Larmor radius, time-step
        candidates, steps per proton. Prints it (unless quiet) and returns it as
        a dict: "summary" (the lines), "items" ({label: value text}),
        "warnings", "notes", "config" and "field".
        """
        core_field = self._field_for(field)
        info = self._core.explain(core_field)
        lines = [f"Config: {info['config']}", f"Field:  {info['field']}"] + list(info["summary"])
        for note in info["notes"]:
            lines.append(f"\nNote: {note}")
        if not quiet:
            print("\n".join(lines))
        items = {}
        for line in info["summary"]:
            label, sep, value = line.strip().partition(":")
            if sep and label and value.strip():
                items[label.strip()] = value.strip()
        return {
            "config": info["config"],
            "field": info["field"],
            "summary": list(info["summary"]),
            "items": items,
            "warnings": list(info["warnings"]),
            "notes": list(info["notes"]),
            "resolved_config": json.loads(info["resolved_config"]),
        }

    def _field_for(self, field):
        if field is not None:
            if not isinstance(field, Field):
                raise Error(f"field must be a tarvosk.Field, got {type(field).__name__}")
            return field._core
        if self._needs_field:
            raise Error("The deck names no field file (field.path): pass field=tarvosk.Field(...)")
        return None

    def __repr__(self):
        extra = f", overrides={self.overrides}" if self.overrides else ""
        return f"Deck({self.path!r}{extra})"


def _as_deck(deck):
    if isinstance(deck, Deck):
        return deck
    if isinstance(deck, dict):
        return Deck.from_dict(deck)
    if isinstance(deck, (str, os.PathLike)):
        return Deck.load(deck)
    raise Error(f"deck must be a tarvosk.Deck, a dict or a path, got {type(deck).__name__}")


class Radiograph:
    """The result of a run: the detector's count image and hit list.

    counts     uint32 (rows, cols) as the deck's detector.pixels = [cols, rows]
               (default 1024 × 1024), row = detector z (row 0 the most
               negative), column = detector y; a read-only view of the
               engine's result
    processed  float32 (rows, cols) after the deck's detector response (blur,
               background, noise); computed on first use
    hits       structured array (id, y_mm, z_mm, energy_MeV, on_detector,
               direction: unit vector of flight at the crossing), one per
               crossing of the detector plane, in particle order (id = the
               proton's generation index)
    outcomes   {"protons", "on_detector", "off_detector", "left_domain",
               "out_of_steps", "unfinished", "hits_recorded"} (proton counts)
    warnings   the run's warnings
    metadata   dict: seed, dt, backend, timings, resolved configuration
               (a run directory's metadata.json for a recorded run)
    extent_mm  (y_min, y_max, z_min, z_max) of the detector, for imshow
    run_dir    the run directory, when the run recorded one

    fluence() (protons/mm², detector or object plane) and contrast()
    (I/I₀ − 1) form the pictures of `tarvosk render --quantity`.
    """

    def __init__(self, *, counts, hits, outcomes, warnings, metadata, extent_mm, processed=None, run_dir=None,
                 core=None):
        self.counts = counts
        self.hits = hits
        self.outcomes = outcomes
        self.warnings = warnings
        self.metadata = metadata
        self.extent_mm = extent_mm
        self.run_dir = run_dir
        self._processed = processed
        self._core = core

    @classmethod
    def _from_core(cls, core):
        run_dir = core.run_dir
        metadata = core.metadata
        if run_dir is not None:
            path = pathlib.Path(run_dir) / "metadata.json"
            if path.exists():
                metadata = json.loads(path.read_text())
        return cls(counts=core.counts, hits=core.hits, outcomes=core.outcomes, warnings=list(core.warnings),
                   metadata=metadata, extent_mm=core.extent_mm, run_dir=run_dir, core=core)

    @property
    def processed(self):
        """float32 (rows, cols): the counts after the detector response."""
        if self._processed is None:
            # A recorded run's file (its noise drawn once), else the detector response applied now.
            path = pathlib.Path(self.run_dir or "") / "counts" / "processed_counts.bin"
            if self.run_dir is not None and path.is_file():
                self._processed = np.fromfile(path, dtype="<f4").reshape(self.counts.shape)
            else:
                self._processed = self._core.processed
        return self._processed

    @property
    def pixel_mm(self):
        """(pixel size along y, along z) in mm."""
        y0, y1, z0, z1 = self.extent_mm
        return ((y1 - y0) / self.counts.shape[1], (z1 - z0) / self.counts.shape[0])

    def axes_mm(self):
        """Pixel centres (y along columns, z along rows) in mm."""
        y0, y1, z0, z1 = self.extent_mm
        ny, nz = self.counts.shape[1], self.counts.shape[0]
        return (y0 + (np.arange(ny) + 0.5) * (y1 - y0) / ny, z0 + (np.arange(nz) + 0.5) * (z1 - z0) / nz)

    def bin(self, factor, processed=False):
        """The image summed over factor × factor pixel blocks (uint64 counts, or float64)."""
        image = self.processed if processed else self.counts
        factor = int(factor)
        if factor < 1 or image.shape[0] % factor or image.shape[1] % factor:
            raise Error(f"bin factor must divide {image.shape[0]} and {image.shape[1]}, got {factor}")
        dtype = np.float64 if processed else np.uint64
        n0, n1 = image.shape[0] // factor, image.shape[1] // factor
        return image.reshape(n0, factor, n1, factor).sum(axis=(1, 3), dtype=dtype)

    def lineout(self, axis="y", at_mm=0.0, width_mm=None, processed=False, *, quantity="counts", axes=None,
                sigma=False):
        """A profile through the image, as `tarvosk analyze RUN --lineout` takes it.

        The profile runs along `axis` ("y" or "z") through the band of pixels
        whose centres lie within width_mm/2 of the other coordinate = at_mm
        (default width: one pixel, the one the line crosses), in mm of the
        plane of `axes` ("detector" or "object"; default the deck's [render]
        axes, else "detector"). quantity: "counts" (mean protons per pixel),
        "fluence" (protons/mm²) or "contrast" (I/I₀ − 1, dimensionless), of
        the raw proton counts. Returns (positions in mm, values), and the
        Poisson 1σ error of each value as a third array when sigma=True.
        processed=True: the mean processed counts per pixel (detector plane,
        no error).
        """
        if processed:
            if quantity != "counts" or sigma or axes not in (None, "detector"):
                raise Error("processed=True averages counts after the detector response on the detector "
                            "plane: it has no fluence, contrast or Poisson error")
            return self._processed_lineout(axis, at_mm, width_mm)
        args = (axis, float(at_mm), None if width_mm is None else float(width_mm), quantity, axes)
        if self._core is not None:
            line = self._core.lineout(*args)
        elif self.run_dir is not None:
            line = _core.run_dir_lineout(os.fspath(self.run_dir), *args)
        else:
            raise Error("This radiograph has no run to take its source from")
        if sigma:
            return line["position_mm"], line["value"], line["sigma"]
        return line["position_mm"], line["value"]

    def _processed_lineout(self, axis, at_mm, width_mm):
        image = np.asarray(self.processed, dtype=np.float64)
        ys, zs = self.axes_mm()
        if axis == "y":
            across, along = zs, ys
        elif axis == "z":
            across, along = ys, zs
            image = image.T
        else:
            raise Error(f'axis must be "y" or "z", got {axis!r}')
        pitch = across[1] - across[0]
        lo, hi = across[0] - pitch / 2, across[-1] + pitch / 2
        if not lo <= at_mm <= hi:
            raise Error(f"{'z' if axis == 'y' else 'y'} = {at_mm} mm lies outside the image ({lo:.3f} to {hi:.3f} mm)")
        half = 0.5 * width_mm if width_mm is not None else 0.0
        rows = np.nonzero(np.abs(across - at_mm) <= half + 1e-9 * pitch)[0]
        if rows.size == 0:  # narrower than a pixel: the pixel the line crosses
            rows = [int(np.clip((at_mm - lo) // pitch, 0, across.size - 1))]
        return along, image[rows].mean(axis=0)

    def fluence(self, axes=None, *, bin=1):
        """Protons per mm² in each pixel: float32 (rows, cols), row = z, column = y.

        The raw proton counts (before the detector response) divided by a
        pixel's area in the plane of `axes`: "detector" (the detector's own mm)
        or "object" (the plane through the field box's centre, projected from
        the source: lengths shrink by the magnification M, so the fluence is M²
        times the detector plane's; a parallel beam has M = 1). Default: the
        deck's [render] axes, else "detector". bin: sum bin × bin pixel blocks
        first. The same numbers as `tarvosk render RUN --quantity fluence`.
        """
        return self._quantity("fluence", axes, bin)["values"]

    def contrast(self, *, bin=1):
        """The contrast I/I₀ − 1 of each pixel (dimensionless): float32 (rows, cols).

        I: the raw proton counts (summed over bin × bin blocks when asked); I₀:
        the protons the source puts into the same pixel in straight flight (no
        field). NaN where I₀ is zero (no proton expected there). A pencil beam
        has no I₀: tarvosk.Error. The same numbers as `tarvosk render RUN
        --quantity contrast`.
        """
        return self._quantity("contrast", None, bin)["values"]

    def extent(self, axes="detector"):
        """(y_min, y_max, z_min, z_max) of the image in mm in the plane of `axes`
        ("detector" or "object"), for imshow(origin="lower")."""
        return self._quantity("counts", axes, 1)["extent_mm"]

    def _quantity(self, quantity, axes, bin):
        if isinstance(bin, bool) or not isinstance(bin, (int, np.integer)) or not 1 <= bin <= 65536:
            raise Error(f"bin expects a whole number of pixels from 1 up, got {bin!r}")
        if axes is not None and not isinstance(axes, str):
            raise Error(f'axes must be "detector" or "object", got {axes!r}')
        if self._core is not None:
            return self._core.quantity(quantity, axes, int(bin))
        if self.run_dir is not None:
            return _core.run_dir_quantity(os.fspath(self.run_dir), quantity, axes, int(bin))
        raise Error("This radiograph has no run to take its source from")

    def plot(self, ax=None, processed=False, log=False, cmap=None, colorbar=True, *, quantity="counts", axes=None,
             bin=1, **imshow):
        """Draws the image with matplotlib: axes in mm, a colour bar. Returns the axes.

        quantity: "counts" (per pixel; processed=True after the detector
        response), "fluence" (protons/mm²) or "contrast" (I/I₀ − 1, on a
        diverging scale symmetric about 0); axes: "detector" or "object" (the
        millimetres of the plane through the field box's centre); bin: sum bin ×
        bin pixel blocks first.
        """
        import matplotlib.pyplot as plt
        from matplotlib.colors import LogNorm

        if ax is None:
            _, ax = plt.subplots()
        if quantity == "counts" and axes is None and bin == 1:
            image = self.processed if processed else self.counts
            extent, label, y_label, z_label = self.extent_mm, "protons per pixel", "y (mm)", "z (mm)"
        else:
            if processed:
                raise Error("processed=True shows counts after the detector response: fluence and contrast "
                            "count protons")
            info = self._quantity(quantity, axes, bin)
            image, extent, label = info["values"], info["extent_mm"], info["label"]
            y_label, z_label = info["y_label"], info["z_label"]
            if "limit" in info:
                imshow.setdefault("vmin", -info["limit"])
                imshow.setdefault("vmax", info["limit"])
        if cmap is None:
            cmap = "RdBu_r" if quantity == "contrast" else "gray"
        if log:
            imshow.setdefault("norm", LogNorm(vmin=1, vmax=max(1, float(np.nanmax(image)))))
        im = ax.imshow(image, origin="lower", extent=extent, cmap=cmap, **imshow)
        ax.set_xlabel(y_label)
        ax.set_ylabel(z_label)
        if colorbar:
            ax.figure.colorbar(im, ax=ax, label=label)
        return ax

    def save(self, run_dir, *, overwrite=False):
        """Writes a run directory as `tarvosk run -o run_dir` does (metadata.json,
        the deck, resolved_config.json, the count files, images, radiograph.h5).
        Returns its path."""
        run_dir = os.fspath(run_dir)
        if self._core is None:
            import shutil

            if self.run_dir is None:
                raise Error("This radiograph has no run to save")
            if os.path.exists(run_dir) and os.listdir(run_dir) and not overwrite:
                raise Error(f"Run directory {run_dir!r} is not empty")
            shutil.copytree(self.run_dir, run_dir, dirs_exist_ok=True)
            return run_dir
        return self._core.save(run_dir, overwrite, _argv("save", run_dir))

    def __repr__(self):
        o = self.outcomes
        return (f"Radiograph({o.get('on_detector')} on the detector, {o.get('off_detector')} off it, "
                f"{o.get('left_domain')} left the domain, of {o.get('protons')} protons)")


def _argv(what, *args):
    return ["python", f"tarvosk.{what}"] + [str(a) for a in args]


def run(deck, field=None, backend=None, threads=None, progress=True, out=None, *, overwrite=False):
    """Runs a deck on tarvosk's engine, as `tarvosk run` does, and returns its Radiograph.

    deck: a Deck, a dict of tables, or a deck path.
    field: a Field to push through instead of the deck's field file.
    backend: "auto", "vulkan" or "cpu" (default: the deck's numerics.backend, else auto).
    threads: CPU engine workers (default: every core).
    progress: True (a progress bar), False, or a callable (ended, total, elapsed_s, done).
    out: a run directory to record, as `tarvosk run -o out` writes it.

    The push runs without the GIL; Ctrl-C stops it within a step and raises
    KeyboardInterrupt (a recorded run then reads "interrupted").
    """
    deck = _as_deck(deck)
    core_field = deck._field_for(field)
    if threads is not None and (not isinstance(threads, int) or isinstance(threads, bool)):
        raise Error(f"threads must be a whole number, got {threads!r}")
    callback = _progress.make(progress)
    out = os.fspath(out) if out is not None else None
    try:
        core = _core.run(deck._core, core_field, backend, threads, callback, out, overwrite,
                         _argv("run", deck.path, *(f"--set {k}={v}" for k, v in deck.overrides.items())))
    finally:
        if isinstance(callback, _progress.Bar):
            callback.close()
    return Radiograph._from_core(core)


class Sweep(list):
    """The radiographs of a parameter scan, in the order of `values`.

    key, values: the scanned key and its values; counts: the stacked count
    images (n, rows, cols); to_xarray(): a DataArray with coordinates in mm
    (needs xarray)."""

    def __init__(self, key, values, radiographs):
        super().__init__(radiographs)
        self.key = key
        self.values = list(values)

    @property
    def counts(self):
        return np.stack([r.counts for r in self])

    def to_xarray(self, processed=False):
        import xarray as xr

        ys, zs = self[0].axes_mm()
        data = np.stack([r.processed if processed else r.counts for r in self])
        return xr.DataArray(data, dims=(self.key, "z_mm", "y_mm"),
                            coords={self.key: self.values, "z_mm": zs, "y_mm": ys}, name="counts")


def sweep(deck, key, values, field=None, *, out=None, **run_args):
    """Runs the deck once per value of one `--set` key and returns a Sweep.

    sweep(deck, "source.energy_MeV", [5, 10, 15]); out: a directory that receives
    one run directory per point (point_000, point_001, ...); other arguments as run().
    """
    deck = _as_deck(deck)
    values = list(values)
    points = []
    for i, v in enumerate(values):
        d = deck.copy().set(key, v)
        point_out = os.path.join(os.fspath(out), f"point_{i:03d}") if out is not None else None
        points.append(run(d, field, out=point_out, **run_args))
    return Sweep(key, values, points)


def load_run(path):
    """The Radiograph of a run directory written by `tarvosk run` or Radiograph.save."""
    root = pathlib.Path(path)
    meta_path = root / "metadata.json"
    if not meta_path.is_file():
        raise Error(f"No metadata.json in {os.fspath(root)!r}: not a run directory")
    # The checks and messages of `tarvosk render`: metadata.json, its count
    # shape, raw_counts.bin, resolved_config.json.
    grid = _core.run_dir_grid(os.fspath(root))
    rows, cols = grid["rows"], grid["cols"]
    metadata = json.loads(meta_path.read_text())
    counts = np.fromfile(root / "counts" / "raw_counts.bin", dtype="<u4").reshape(rows, cols)
    processed = None
    processed_path = root / "counts" / "processed_counts.bin"
    if processed_path.is_file():
        processed = np.fromfile(processed_path, dtype="<f4")
        if processed.size != rows * cols:
            raise Error(f"{os.fspath(processed_path)!r} holds {processed.size} values, not {rows}×{cols} "
                        "(metadata.json)")
        processed = processed.reshape(rows, cols)
    resolved = json.loads((root / "resolved_config.json").read_text())
    w, h = grid["width_mm"] / 2, grid["height_mm"] / 2
    outcomes = dict(metadata.get("outcomes") or {})
    outcomes["protons"] = (metadata.get("diagnostics") or {}).get("n_particles",
                                                                   resolved.get("source", {}).get("n_particles"))
    return Radiograph(counts=counts, hits=_load_hits(root), outcomes=outcomes,
                      warnings=list(metadata.get("warnings", [])), metadata=metadata, extent_mm=(-w, w, -h, h),
                      processed=processed, run_dir=os.fspath(root))


_HIT_DTYPE = np.dtype([("id", "<u4"), ("y_mm", "<f8"), ("z_mm", "<f8"), ("energy_MeV", "<f8"),
                       ("on_detector", "?"), ("direction", "<f8", (3,))])


def _load_hits(root):
    h5 = root / "radiograph.h5"
    if h5.is_file():
        try:
            import h5py
        except ImportError:
            h5py = None
        if h5py is not None:
            with h5py.File(h5, "r") as f:
                if "hits" in f:
                    table = f["hits"][()]
                    out = np.empty(table.shape[0], _HIT_DTYPE)
                    out["id"], out["y_mm"], out["z_mm"] = table["particle_id"], table["y_mm"], table["z_mm"]
                    out["energy_MeV"] = table["ke_MeV"]
                    names = table.dtype.names
                    out["on_detector"] = table["on_detector"] != 0 if "on_detector" in names else True
                    for axis, name in enumerate(("dir_x", "dir_y", "dir_z")):
                        out["direction"][:, axis] = table[name] if name in names else np.nan
                    return out
    return None
