"""openPMD output as a field: files written here with h5py (openpmd_fixtures)
imported by `tarvosk field import` and read back with tools/bfld.py against
the analytic field they sample; runs through an openPMD file equal runs
through the same field written as BFLD; bad input fails with the file and the
attribute named. Needs TARVOSK_BIN; run with python3 -m unittest."""

import os
import subprocess
import sys
import tempfile
import unittest

import h5py
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import bfld  # noqa: E402
import openpmd_fixtures as F  # noqa: E402

TARVOSK = os.environ["TARVOSK_BIN"]


def tarvosk(*args, cwd=None, env=None):
    return subprocess.run([TARVOSK, *args], capture_output=True, text=True, cwd=cwd, env=env)


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.tmp = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.tmp, name)

    def imported(self, source, *options):
        out = self.path("imported.bfld")
        r = tarvosk("field", "import", source, "-o", out, *options)
        self.assertEqual(r.returncode, 0, r.stderr)
        return bfld.read(out)

    def assert_field(self, got, want, rtol=2e-7, what=""):
        """Equal to float rounding: relative to the largest magnitude."""
        scale = max(np.abs(w).max() for w in want)
        for name, g, w in zip("xyz", got, want):
            np.testing.assert_allclose(g, w, rtol=0, atol=rtol * scale, err_msg=f"{what} {name}")


class NodeCentredLayouts(Case):
    """Every way a file may order its axes and scale its units reads back as the
    same field at the nodes."""

    def test_axis_orders_data_orders_and_units(self):
        grid = F.Grid()
        cases = [
            ("x, y, z in C order, SI", dict()),
            ("z, y, x in C order, unitSI and gridUnitSI", dict(labels=("z", "y", "x"), b_unit_si=(1e-4, 2e-4, 5e-5),
                                                              e_unit_si=(1e3, 1e3, 1e6), grid_unit_si=1e-3)),
            ("x, y, z in F order (HDF5 dims z, y, x)", dict(data_order="F", grid_unit_si=(1e-3, 1e-6, 1e-2))),
            ("z, y, x in F order (HDF5 dims x, y, z)", dict(labels=("z", "y", "x"), data_order="F")),
            ("y, z, x in C order, float64 data", dict(labels=("y", "z", "x"), dtype=np.float64)),
            ("no dataOrder (C assumed), openPMD 2.0", dict(labels=("z", "y", "x"), write_data_order=False,
                                                          version="2.0.0")),
            ("scalar records Bx, By, Bz under fields/", dict(scalar_records=True, meshes_path="fields/")),
            ("variable-length text attributes", dict(labels=("z", "x", "y"), vlen_strings=True)),
        ]
        X, Y, Z = grid.coordinates()
        for name, options in cases:
            with self.subTest(name):
                source = F.write_series(self.path("f.h5"), grid, e=F.smooth_e, **options)
                f = self.imported(source)
                self.assertEqual(f.shape, grid.shape)
                self.assertEqual(f.version, 2)
                want_bounds = [grid.offset[a // 2] + (a % 2) * (grid.shape[a // 2] - 1) * grid.spacing[a // 2]
                               for a in range(6)]
                # gridSpacing is stored as float32: the box agrees to its rounding.
                np.testing.assert_allclose(f.bounds, want_bounds, rtol=0, atol=1e-9)
                self.assert_field((f.bx, f.by, f.bz), F.pinch_b(X, Y, Z), what=name)
                self.assert_field((f.ex, f.ey, f.ez), F.smooth_e(X, Y, Z), what=name)

    def test_constant_components(self):
        grid = F.Grid()
        source = F.write_series(self.path("c.h5"), grid, constant={"z": 2.5, "x": -0.75},
                                b_unit_si=(1e-4, 1.0, 1e-4), labels=("z", "y", "x"))
        f = self.imported(source)
        X, Y, Z = grid.coordinates()
        np.testing.assert_array_equal(f.bz, np.float32(2.5))
        np.testing.assert_array_equal(f.bx, np.float32(-0.75))
        self.assert_field((f.by,), (F.pinch_b(X, Y, Z)[1],))
        self.assertIsNone(f.ex)


class Staggered(Case):
    """Yee-staggered components are interpolated linearly to the nodes: exact for
    a linear field, second order for a curved one."""

    def test_linear_field_is_exact_at_the_nodes(self):
        for labels, order in ((("x", "y", "z"), "C"), (("z", "y", "x"), "C"), (("x", "y", "z"), "F")):
            with self.subTest(labels=labels, order=order):
                grid = F.Grid()
                source = F.write_series(self.path("yee.h5"), grid, b=F.linear_b, e=F.linear_e,
                                        b_position=F.YEE_B, e_position=F.YEE_E, labels=labels, data_order=order,
                                        dtype=np.float64)
                f = self.imported(source)
                # Every axis has a staggered component: the first node goes on each.
                (X, Y, Z), first = F.expected_nodes(grid, staggered_axes=(0, 1, 2))
                self.assertEqual(f.shape, X.shape)
                np.testing.assert_allclose(f.bounds[::2], [X[0, 0, 0], Y[0, 0, 0], Z[0, 0, 0]], atol=1e-9)
                self.assert_field((f.bx, f.by, f.bz), F.linear_b(X, Y, Z), rtol=1e-6)
                self.assert_field((f.ex, f.ey, f.ez), F.linear_e(X, Y, Z), rtol=1e-6)

    def test_partial_stagger_keeps_the_unstaggered_axis(self):
        grid = F.Grid()
        positions = {"x": (0.0, 0.25, 0.0), "y": (0.0, 0.0, 0.0), "z": (0.0, 0.75, 0.0)}
        source = F.write_series(self.path("p.h5"), grid, b=F.linear_b, b_position=positions, dtype=np.float64)
        f = self.imported(source)
        (X, Y, Z), _ = F.expected_nodes(grid, staggered_axes=(1,))
        self.assertEqual(f.shape, (grid.shape[0], grid.shape[1] - 1, grid.shape[2]))
        self.assert_field((f.bx, f.by, f.bz), F.linear_b(X, Y, Z), rtol=1e-6)

    def test_curved_field_converges_at_second_order(self):
        """The z-pinch's 1/r field: halving the cell size quarters the error of
        the interpolation (reading staggered samples as node values would only
        halve it)."""
        errors = []
        for refine in (2, 4, 8):
            n = 16 * refine + 1
            h = 4e-3 / (n - 1)
            grid = F.Grid(shape=(n, n, 6), spacing=(h, h, 1e-3), offset=(-2e-3, -2e-3, -2.5e-3))
            current, radius = 50e3, 0.3e-3  # the 1/r part fills most of the box

            def b(x, y, z):
                return F.pinch_b(x, y, z, current=current, radius=radius)

            source = F.write_series(self.path(f"z{refine}.h5"), grid, b=b, b_position=F.YEE_B, dtype=np.float64)
            f = self.imported(source)
            (X, Y, Z), _ = F.expected_nodes(grid, staggered_axes=(0, 1, 2))
            r = np.hypot(X, Y)
            outside = r > 1e-3  # well away from the kink at the pinch radius
            want = b(X, Y, Z)
            errors.append(max(np.abs(g - w)[outside].max() for g, w in zip((f.bx, f.by), want)))
        self.assertGreater(errors[0] / errors[1], 3.5, errors)
        self.assertGreater(errors[1] / errors[2], 3.5, errors)


class Series(Case):
    def test_group_based_iterations(self):
        grid = F.Grid()
        source = F.write_series(self.path("two.h5"), grid, iterations=(100, 200))
        r = tarvosk("field", "import", source, "-o", self.path("x.bfld"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f'Error: Failed to read openPMD field: "{source}"\n\nCaused by:\n'
                                   "    the series holds 2 iterations (100, 200); choose one with field.iteration "
                                   "in the deck or --iteration\n")
        X, Y, Z = grid.coordinates()
        for iteration, scale in (("100", 1.0), ("200", 2.0)):
            f = self.imported(source, "--iteration", iteration)
            self.assert_field((f.bx, f.by, f.bz), [scale * c for c in F.pinch_b(X, Y, Z)])
        r = tarvosk("field", "import", source, "-o", self.path("x.bfld"), "--iteration", "300")
        self.assertIn("no iteration 300 in the series (iterations: 100, 200)", r.stderr)

    def test_file_based_series(self):
        grid = F.Grid()
        for n, it in enumerate((40, 80)):
            F.write_series(self.path(f"data_{it:06d}.h5"), grid, iterations=(it,), encoding="fileBased",
                           iteration_format="data_%06T.h5")
            if n == 1:  # the later file holds twice the field
                with h5py.File(self.path(f"data_{it:06d}.h5"), "a") as f:
                    for c in "xyz":
                        f[f"data/{it}/meshes/B/{c}"][...] *= 2
        X, Y, Z = grid.coordinates()
        want = F.pinch_b(X, Y, Z)
        # A file of the series: its own iteration, or another one beside it.
        self.assert_field((self.imported(self.path("data_000040.h5")).bx,), (want[0],))
        f = self.imported(self.path("data_000040.h5"), "--iteration", "80")
        self.assert_field((f.bx,), (2 * want[0],))
        # The pattern: both iterations, one to choose.
        pattern = self.path("data_%06T.h5")
        r = tarvosk("field", "import", pattern, "-o", self.path("x.bfld"))
        self.assertIn("the series holds 2 iterations (40, 80)", r.stderr)
        f = self.imported(pattern, "--iteration", "80")
        self.assert_field((f.bx,), (2 * want[0],))
        info = tarvosk("field", "info", pattern, "--iteration", "40")
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertIn("Format      : openPMD 1.1.0, file-based series (data_%06T.h5)", info.stdout)
        self.assertIn(f"Read from   : {self.path('data_000040.h5')}\n", info.stdout)


class LargeFiles(Case):
    """A dataset far larger than memory: its chunks are never written, so the
    file is small, but its extent is 256 GiB."""

    def huge(self, n=4096):
        path = self.path("huge.h5")
        F.write_series(path, F.Grid(shape=(2, 2, 2)))
        with h5py.File(path, "a") as f:
            meshes = f["data/100/meshes/B"]
            for c, value in zip("xyz", (0.5, -0.25, 2.0)):
                attrs = dict(meshes[c].attrs)
                del meshes[c]
                d = meshes.create_dataset(c, shape=(n, n, n), dtype=np.float32, chunks=(32, 32, 32),
                                          fillvalue=value)
                for k, v in attrs.items():
                    d.attrs[k] = v
        return path

    def test_refused_whole_and_read_in_part(self):
        path = self.huge()
        r = tarvosk("field", "import", path, "-o", self.path("x.bfld"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(
            r.stderr,
            f'Error: Failed to read openPMD field: "{path}"\n\nCaused by:\n    the field would have 4096 × 4096 × '
            "4096 nodes, more than a field holds (3 values per node, fewer than 2^32 in all); read less of it "
            f"once: tarvosk field import {path} -o field.bfld --subvolume x0:x1,y0:y1,z0:z1 (millimetres) or "
            "--stride k (every k-th node along each axis)\n")
        # Nodes from (-1.6, -1.7, -1.8) mm every (0.25, 0.3, 0.4) mm.
        f = self.imported(path, "--subvolume", "0:1,-1.7:-1.1,0:2 mm")
        self.assertEqual(f.shape, (4, 3, 5))
        np.testing.assert_allclose(np.array(f.bounds) * 1e3, [0.15, 0.9, -1.7, -1.1, 0.2, 1.8], atol=1e-5)
        np.testing.assert_array_equal(f.bx, np.float32(0.5))
        np.testing.assert_array_equal(f.bz, np.float32(2.0))
        f = self.imported(path, "--stride", "1024", "--subvolume", ":,:,-1.8:")
        self.assertEqual(f.shape, (4, 4, 4))
        np.testing.assert_allclose(np.array(f.bounds) * 1e3, [-1.6, 766.4, -1.7, 919.9, -1.8, 1227.0], rtol=1e-6)
        np.testing.assert_array_equal(f.by, np.float32(-0.25))

    def test_memory_need_is_refused_before_reading(self):
        with open("/proc/meminfo") as m:
            available = next(int(line.split()[1]) * 1024 for line in m if line.startswith("MemAvailable:"))
        # B and E on n^3 nodes: 24 bytes a node, below the 2^32-value limit.
        n = 1100
        if 24 * n**3 <= available:
            self.skipTest("this machine has the memory for the largest field a file may hold")
        path = self.huge(n)
        with h5py.File(path, "a") as f:
            e = f["data/100/meshes"].create_group("E")
            for k, v in f["data/100/meshes/B"].attrs.items():
                e.attrs[k] = v
            e.attrs["unitDimension"] = np.array(F.VOLT_PER_METRE)
            for c in "xyz":
                f.copy(f[f"data/100/meshes/B/{c}"], e, name=c)
        r = tarvosk("field", "import", path, "-o", self.path("x.bfld"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"the field needs \d+ bytes of memory \(B and E on 1100 × 1100 × 1100 nodes, and "
                                   r"the samples read one slab at a time\), more than the \d+ bytes available; read "
                                   r"less of it once: tarvosk field import .* --subvolume x0:x1,y0:y1,z0:z1")


def set_attr(path, where, name, value):
    with h5py.File(path, "a") as f:
        f[where].attrs[name] = value


def delete(path, where):
    with h5py.File(path, "a") as f:
        del f[where]


class BadInput(Case):
    """Hostile or wrong files: exit 1, the file and the attribute named."""

    def test_errors_name_the_file_and_the_attribute(self):
        grid = F.Grid()
        B = "/data/100/meshes/B"

        def plain(p):
            with h5py.File(p, "w") as f:
                f["x"] = np.zeros(3)

        cases = [
            ("missing B", lambda p: F.write_series(p, grid, b=None, e=F.smooth_e),
             "/data/100/meshes/: no magnetic field (a record B, or Bx, By and Bz); the records there: E, rho"),
            ("unknown geometry", lambda p: F.write_series(p, grid, geometry="thetaMode"),
             f'attribute geometry of {B}: "thetaMode"; only "cartesian" meshes are read'),
            ("B in V/m", lambda p: F.write_series(p, grid, b_dimension=F.VOLT_PER_METRE),
             f"attribute unitDimension of {B}: (1, 1, -3, -1, 0, 0, 0), but B must be in tesla, "
             "(0, 1, -2, -1, 0, 0, 0)"),
            ("E in tesla", lambda p: (F.write_series(p, grid, e=F.smooth_e),
                                      set_attr(p, "/data/100/meshes/E", "unitDimension", np.array(F.TESLA))),
             "attribute unitDimension of /data/100/meshes/E: (0, 1, -2, -1, 0, 0, 0), but E must be in volts per "
             "metre, (1, 1, -3, -1, 0, 0, 0)"),
            ("no unitSI", lambda p: (F.write_series(p, grid), delete_attr(p, B + "/y", "unitSI")),
             f"attribute unitSI of {B}/y: missing"),
            ("position outside the cell", lambda p: (F.write_series(p, grid),
                                                     set_attr(p, B + "/x", "position", np.array([0.0, 1.0, 0.5]))),
             f"attribute position of {B}/x: (0, 1, 0.5), expected values in [0, 1)"),
            ("2-D mesh", lambda p: (F.write_series(p, grid),
                                    set_attr(p, B, "axisLabels", np.array([b"x", b"z"]))),
             f"attribute axisLabels of {B}: (x, z): a 2-D mesh; a field to push protons through is 3-D (x, y, z)"),
            ("repeated axis label", lambda p: (F.write_series(p, grid),
                                               set_attr(p, B, "axisLabels", np.array([b"x", b"x", b"z"]))),
             f"attribute axisLabels of {B}: (x, x, z), expected x, y and z in some order"),
            ("zero spacing", lambda p: (F.write_series(p, grid),
                                        set_attr(p, B, "gridSpacing", np.array([0.1, 0.0, 0.1]))),
             f"attributes gridSpacing (0.1, 0, 0.1) and gridUnitSI (1) of {B}: the y spacing must be positive"),
            ("gridUnitSI of two values", lambda p: (F.write_series(p, grid),
                                                    set_attr(p, B, "gridUnitSI", np.array([1.0, 1.0]))),
             f"attribute gridUnitSI of {B}: 2 values, expected 1 or 3"),
            ("component missing", lambda p: (F.write_series(p, grid), delete(p, B + "/z")),
             f"{B}: no component z (components: x, y)"),
            ("2-D dataset", lambda p: (F.write_series(p, grid), delete(p, B + "/y"),
                                       copy_attrs_to_new(p, B + "/x", B + "/y", np.zeros((3, 3), np.float32))),
             f"{B}/y: a 2-dimensional dataset, but axisLabels names 3 axes"),
            ("text data", lambda p: (F.write_series(p, grid), delete(p, B + "/y"),
                                     copy_attrs_to_new(p, B + "/x", B + "/y", np.array([b"a", b"b"]))),
             f"{B}/y: the data are not numbers"),
            ("variable-based series", lambda p: (F.write_series(p, grid),
                                                 set_attr(p, "/", "iterationEncoding", np.bytes_("variableBased"))),
             'attribute iterationEncoding of /: "variableBased" series (an ADIOS2 layout) are not read; write the '
             "field file-based or group-based"),
            ("openPMD 3", lambda p: (F.write_series(p, grid), set_attr(p, "/", "openPMD", np.bytes_("3.0.0"))),
             'attribute openPMD of /: version "3.0.0" is not one this reader knows (1.x or 2.x)'),
            ("no meshesPath", lambda p: (F.write_series(p, grid), delete_attr(p, "/", "meshesPath")),
             "the file declares no meshes (no root attribute meshesPath), so it holds no field"),
            ("NaN in the data", lambda p: (F.write_series(p, grid, dtype=np.float64), poke(p, B + "/y", np.nan)),
             f"{B}/y: the value at x = -1.600 y = -1.700 z = -1.800 mm is not a finite number"),
            ("value beyond single precision", lambda p: (F.write_series(p, grid, dtype=np.float64),
                                                         poke(p, B + "/y", 1e300)),
             f"{B}/y: the value at x = -1.600 y = -1.700 z = -1.800 mm 1e300 (unitSI 1) exceeds single precision"),
        ]
        for n, (name, make, cause) in enumerate(cases):
            with self.subTest(name):
                source = self.path(f"bad{n}.h5")
                make(source)
                r = tarvosk("field", "import", source, "-o", self.path("x.bfld"))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, f'Error: Failed to read openPMD field: "{source}"\n\nCaused by:\n    '
                                           f"{cause}\n")
                self.assertFalse(os.path.exists(self.path("x.bfld")))

        # Not openPMD at all: an HDF5 file yt does not know either.
        source = self.path("plain.h5")
        plain(source)
        r = tarvosk("field", "info", source)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(f'Error: "{source}" is neither a field file, nor openPMD output, nor a '
                                            "dataset yt recognises"), r.stderr)

    def test_bad_options(self):
        grid = F.Grid()
        source = F.write_series(self.path("ok.h5"), grid)
        out = self.path("x.bfld")
        cases = [
            (("--stride", "0"), "Error: --stride must be at least 1 (every node) and at most 4294967295, got 0\n"),
            (("--subvolume", "-1:1,-1:1,-1:5"),
             f'Error: Failed to read openPMD field: "{source}"\n\nCaused by:\n    the subvolume\'s z range [-1, 5] mm '
             "reaches outside the field's nodes [-1.8, 1.8] mm\n"),
            (("--subvolume", "-1:1,0.1:0.2,:"),
             f'Error: Failed to read openPMD field: "{source}"\n\nCaused by:\n    the subvolume\'s y range [0.1, 0.2] '
             "mm holds fewer than 2 nodes (the spacing is 0.3 mm)\n"),
            (("--subvolume", "1:-1,:,:"),
             f'Error: Failed to read openPMD field: "{source}"\n\nCaused by:\n    the subvolume\'s x range [1, -1] mm '
             "is empty\n"),
            (("--subvolume", "-1:1,:"),
             'Error: --subvolume expects x0:x1,y0:y1,z0:z1 in millimetres, got "-1:1,:": three ranges separated by '
             "commas\n"),
            (("--stride", "20"),
             f'Error: Failed to read openPMD field: "{source}"\n\nCaused by:\n    a stride of 20 leaves fewer than 2 '
             "nodes along x (14 nodes there)\n"),
            (("--iteration", "x"), 'Error: --iteration expects a whole number, got "x"\n'),
            (("--resolution", "8"),
             f'Error: "{source}" is openPMD output, imported on its own grid in SI units: --resolution and '
             "--lorentz-heaviside apply to datasets read through yt (use --stride to thin it)\n"),
        ]
        for options, stderr in cases:
            with self.subTest(options):
                r = tarvosk("field", "import", source, "-o", out, *options)
                self.assertEqual((r.returncode, r.stderr), (1, stderr))
                self.assertFalse(os.path.exists(out))


def delete_attr(path, where, name):
    with h5py.File(path, "a") as f:
        del f[where].attrs[name]


def copy_attrs_to_new(path, source, target, data):
    with h5py.File(path, "a") as f:
        d = f.create_dataset(target, data=data)
        for k, v in f[source].attrs.items():
            d.attrs[k] = v


def poke(path, where, value):
    """Puts `value` at the first sample."""
    with h5py.File(path, "a") as f:
        f[where][0, 0, 0] = value


DECK = """[field]
path = "{field}"
scale_E = 1.0
{extra}
[source]
type = "point"
position_mm = [-8.0, 0.0, 0.0]
aim_at_mm = [0.0, 0.0, 0.0]
cone_half_angle_deg = 9.0
energy_MeV = 3.0
seed = 11
n_particles = 3000
[detector]
center_mm = [20.0, 0.0, 0.0]
width_mm = 12.0
height_mm = 12.0
[numerics]
dt_ps = 1.0
max_steps = 4000
"""


class Runs(Case):
    """A run through an openPMD file equals the run through the same field
    written as BFLD, pixel for pixel."""

    def run_deck(self, name, field, extra=""):
        deck = self.path(f"{name}.toml")
        with open(deck, "w") as f:
            f.write(DECK.format(field=field, extra=extra))
        out = self.path(name)
        r = tarvosk("run", deck, "-o", out, "--backend", "cpu", "--threads", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        return np.fromfile(os.path.join(out, "counts", "raw_counts.bin"), dtype="<u4")

    def test_openpmd_run_equals_bfld_run(self):
        grid = F.Grid(shape=(24, 20, 20), spacing=(2.5e-4, 2.5e-4, 2.5e-4), offset=(-3e-3, -2.5e-3, -2.5e-3))
        source = F.write_series(self.path("f.h5"), grid, e=F.smooth_e, labels=("z", "y", "x"), iterations=(5, 9),
                                b_unit_si=(1.0, 1.0, 1.0))
        # The same field at the nodes, in single precision, as the file holds it.
        X, Y, Z = grid.coordinates()
        b = [np.float32(2 * c) for c in F.pinch_b(X, Y, Z)]  # iteration 9 holds twice the field
        e = [np.float32(2 * c) for c in F.smooth_e(X, Y, Z)]
        with h5py.File(source, "r") as f:
            spacing = f["data/9/meshes/B"].attrs["gridSpacing"].astype(np.float64)[::-1]
            offset = f["data/9/meshes/B"].attrs["gridGlobalOffset"][::-1]
        bounds = [offset[a] + s * (grid.shape[a] - 1) * spacing[a] for a in range(3) for s in (0, 1)]
        bfld.write(self.path("same.bfld"), *b, bounds=bounds, ex=e[0], ey=e[1], ez=e[2])

        through_openpmd = self.run_deck("openpmd", source, "iteration = 9")
        through_bfld = self.run_deck("bfld", self.path("same.bfld"))
        self.assertGreater(through_bfld.sum(), 1000)
        np.testing.assert_array_equal(through_openpmd, through_bfld)
        # The field matters: the other iteration gives another image.
        self.assertFalse(np.array_equal(self.run_deck("other", source, "iteration = 5"), through_bfld))


class InfoAndDecks(Case):
    def test_info_tells_units_staggering_and_nodes(self):
        grid = F.Grid()
        source = F.write_series(self.path("yee.h5"), grid, b=F.linear_b, b_position=F.YEE_B, labels=("z", "y", "x"),
                                b_unit_si=(1e-4, 1e-4, 1e-4), constant={"z": 1.0}, iterations=(7, 8))
        r = tarvosk("field", "info", source)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        B = "/data/7/meshes/B"
        for expected in [
            'Format      : openPMD 1.1.0, group-based series (every iteration in this file), meshes in "meshes/"',
            "Iterations  : 2 (7, 8); this is iteration 7 (--iteration N, or field.iteration in a deck, picks "
            "another)",
            "Time        : 1.5000e-9 s",
            "Records     : B, rho",
            f"B           : {B}, cartesian, axisLabels (z, y, x), dataOrder C, unitDimension (0, 1, -2, -1, 0, 0, 0) "
            "(tesla)",
            "  B.x       : float32 10 × 12 × 14 (z, y, x), unitSI 0.0001, position (0, 0.5, 0.5): staggered, "
            "interpolated to the nodes",
            "  B.z       : constant 10000, unitSI 0.0001 (14 × 12 × 10 samples)",
            "E           : none in the file (E = 0)",
            # Bx and By are staggered along z too: every axis loses its first node.
            "Nodes       : 13 × 11 × 9 (x, y, z); staggered components interpolated linearly to them",
            "Box (mm)    : x [-1.35, 1.6500001]  y [-1.4, 1.6000001]  z [-1.4, 1.8]",
            "Memory      : 15444 bytes as a field (12 per node)",
        ]:
            self.assertIn(expected, lines)
        self.assertTrue(any(line.startswith("|B|         : ") for line in lines), r.stdout)

    def test_deck_keys(self):
        grid = F.Grid()
        source = F.write_series(self.path("two.h5"), grid, iterations=(1, 2))
        renamed = self.path("field.data")
        os.rename(source, renamed)

        def validate(field, extra):
            deck = self.path("d.toml")
            with open(deck, "w") as f:
                f.write(DECK.format(field=field, extra=extra))
            return tarvosk("validate", deck)

        r = validate(renamed, 'format = "openpmd"\niteration = 2')
        self.assertEqual((r.returncode, r.stdout), (0, f"OK  {self.path('d.toml')}\n"), r.stderr)
        r = validate(renamed, "")
        self.assertEqual(r.returncode, 1)
        self.assertIn("the series holds 2 iterations (1, 2); choose one with field.iteration", r.stderr)
        r = validate(renamed, 'format = "hdf5"')
        self.assertIn('field.format = "hdf5": use "bfld" or "openpmd" (or leave it out to have the file tell)',
                      r.stderr)
        bfld.write(self.path("b.bfld"), *(np.zeros((2, 2, 2), np.float32),) * 3, bounds=(0, 1, 0, 1, 0, 1))
        r = validate(self.path("b.bfld"), "iteration = 3")
        self.assertIn(f'field.iteration = 3 names an iteration of an openPMD series, but "{self.path("b.bfld")}" is '
                      "a BFLD field file", r.stderr)
