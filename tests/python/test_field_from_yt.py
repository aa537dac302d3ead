"""tools/field_from_yt.py: datasets built in memory with yt (a uniform grid, and
adaptive-mesh grids of two refinement levels) resampled into field files and
compared with the analytic field; the units, the sqrt(4 pi) of Heaviside-Lorentz
fields; and `tarvosk field import`/`field info` routing a dataset yt saved to
the converter, or saying what to install. yt is slow to import: everything is
in this one process. Needs TARVOSK_BIN; run with python3 -m unittest."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import bfld  # noqa: E402
import field_from_yt as C  # noqa: E402
import yt  # noqa: E402

yt.set_log_level(40)
TARVOSK = os.environ["TARVOSK_BIN"]
GAUSS = 1e-4  # tesla
STATVOLT_PER_CM = 29979.2458  # V/m


def cell_centres(left, right, dims):
    c = [left[a] + (np.arange(dims[a]) + 0.5) * (right[a] - left[a]) / dims[a] for a in range(3)]
    return np.meshgrid(*c, indexing="ij")


def b_gauss(x, y, z):
    """A field with gradients along every axis, gauss (x, y, z in cm)."""
    return 300 + 80 * x - 40 * y, -150 + 60 * z + 20 * x * x, 90 + 30 * y * z


class Converter(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.tmp = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.tmp, name)

    def uniform(self, b_unit="G", with_e=True, **units):
        dims = (10, 8, 6)
        bbox = np.array([[-1.0, 1.0], [-0.8, 0.8], [-0.3, 0.9]])  # cm
        X, Y, Z = cell_centres(bbox[:, 0], bbox[:, 1], dims)
        data = {f"magnetic_field_{a}": (v, b_unit) for a, v in zip("xyz", b_gauss(X, Y, Z))}
        if with_e:
            data.update({f"electric_field_{a}": (v, "statV/cm") for a, v in zip("xyz", (X, 2 * Y, -Z))})
        ds = yt.load_uniform_grid(data, dims, length_unit="cm", bbox=bbox, **units)
        return ds, (X, Y, Z), bbox

    def test_uniform_grid_nodes_are_its_cell_centres(self):
        """Without --box and --resolution every cell centre becomes a node and
        keeps its value: gauss to tesla, statV/cm to V/m."""
        ds, (X, Y, Z), bbox = self.uniform()
        f = C.convert_dataset(ds, self.path("u.bfld"))
        back = bfld.read(self.path("u.bfld"))
        self.assertEqual(back.shape, (10, 8, 6))
        self.assertEqual(back.version, 2)
        np.testing.assert_allclose(back.bounds, [0.01 * v for v in (-0.9, 0.9, -0.7, 0.7, -0.2, 0.8)], atol=1e-9)
        for got, want in zip((back.bx, back.by, back.bz), b_gauss(X, Y, Z)):
            np.testing.assert_allclose(got, want * GAUSS, rtol=1e-6)
        for got, want in zip((back.ex, back.ey, back.ez), (X, 2 * Y, -Z)):
            np.testing.assert_allclose(got, want * STATVOLT_PER_CM, rtol=1e-6, atol=1e-3)
        self.assertEqual(f.shape, back.shape)

    def test_heaviside_lorentz_fields_gain_sqrt_4pi(self):
        """B in Heaviside-Lorentz units is B_gauss / sqrt(4 pi). yt's code unit of
        a dataset with code units g, cm, s is sqrt(4 pi) gauss, so such a field
        converts by itself; one labelled gauss needs --lorentz-heaviside."""
        self.assertAlmostEqual(C.SQRT_4PI, 3.5449077018, places=9)
        ds, (X, Y, Z), _ = self.uniform(b_unit="code_magnetic", with_e=False, mass_unit=(1.0, "g"),
                                        time_unit=(1.0, "s"))
        code = C.convert_dataset(ds, self.path("code.bfld"))
        ds, _, _ = self.uniform(with_e=False)
        plain = C.convert_dataset(ds, self.path("plain.bfld"))
        flagged = C.convert_dataset(ds, self.path("flag.bfld"), lorentz_heaviside=True)
        for c in ("bx", "by", "bz"):
            np.testing.assert_allclose(getattr(code, c), math.sqrt(4 * math.pi) * getattr(plain, c), rtol=1e-12)
            np.testing.assert_allclose(getattr(flagged, c), getattr(code, c), rtol=1e-12)
        self.assertIsNone(plain.ex)

    def test_two_refinement_levels_resample_from_the_finest(self):
        """Level 0 covers [-1, 1]^3 cm in 16 cells, level 1 [-0.5, 0.5]^3 in 16
        more. Under the fine grid the coarse cells hold a wrong value: nothing
        of it may show. Each node is the volume average over its cell of the
        piecewise-constant data, within a share of a source cell's change."""
        grids = []
        for level, half, n in ((0, 1.0, 16), (1, 0.5, 16)):
            left, right = np.full(3, -half), np.full(3, half)
            X, Y, Z = cell_centres(left, right, (n, n, n))
            values = list(b_gauss(X, Y, Z))
            if level == 0:
                under_fine = (np.abs(X) < 0.5) & (np.abs(Y) < 0.5) & (np.abs(Z) < 0.5)
                values = [np.where(under_fine, 1e6, v) for v in values]
            grid = dict(left_edge=left, right_edge=right, level=level, dimensions=[n] * 3)
            grid.update({f"magnetic_field_{a}": (v, "G") for a, v in zip("xyz", values)})
            grids.append(grid)
        ds = yt.load_amr_grids(grids, [16] * 3, bbox=np.array([[-1.0, 1.0]] * 3), length_unit="cm")
        box_mm = [-8.0, 8.0, -8.0, 8.0, -4.0, 4.0]
        f = C.convert_dataset(ds, self.path("amr.bfld"), box_m=[v * 1e-3 for v in box_mm], resolution=(17, 17, 9))
        self.assertEqual(f.shape, (17, 17, 9))
        np.testing.assert_allclose(f.bounds, [v * 1e-3 for v in box_mm], atol=1e-12)
        x, y, z = f.coordinates()
        X, Y, Z = np.meshgrid(x * 100, y * 100, z * 100, indexing="ij")
        want = b_gauss(X, Y, Z)
        inside = (np.abs(X) < 0.45) & (np.abs(Y) < 0.45) & (np.abs(Z) < 0.45)
        # The largest change of a component across one cell: 80 G/cm over 0.0625 cm
        # (fine), 0.125 cm (coarse).
        for got, w in zip((f.bx, f.by, f.bz), want):
            err = np.abs(got / GAUSS - w)
            self.assertLess(err[inside].max(), 80 * 0.0625, "fine level")
            self.assertLess(err.max(), 80 * 0.125, "coarse level")

    def test_box_must_stay_in_the_domain(self):
        ds, _, _ = self.uniform(with_e=False)
        with self.assertRaisesRegex(C.ConvertError, r"--box: the x range \[-10, 0\] mm with its half-cell margin of "
                                                    r"0.5 mm reaches outside the domain \[-10, 10\] mm"):
            C.convert_dataset(ds, self.path("x.bfld"), box_m=[-0.01, 0.0, None, None, None, None],
                              resolution=(11, 4, 4))
        with self.assertRaisesRegex(C.ConvertError, "--resolution needs at least 2 nodes per axis"):
            C.parse_resolution("8,1,8")

    def test_tarvosk_field_import_runs_the_converter(self):
        ds, (X, Y, Z), _ = self.uniform(with_e=False)
        grid = ds.covering_grid(0, ds.domain_left_edge, ds.domain_dimensions)
        saved = grid.save_as_dataset(self.path("saved.h5"), fields=[("stream", f"magnetic_field_{a}") for a in "xyz"])
        out = self.path("via_tarvosk.bfld")
        r = subprocess.run([TARVOSK, "field", "import", saved, "-o", out], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"Wrote {out} (version 1: B only)", r.stdout)
        back = bfld.read(out)
        for got, want in zip((back.bx, back.by, back.bz), b_gauss(X, Y, Z)):
            np.testing.assert_allclose(got, want * GAUSS, rtol=1e-6)

        r = subprocess.run([TARVOSK, "field", "info", saved], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        for line in ("Domain (mm) : x [-10, 10]  y [-8, 8]  z [-3, 9]", "Levels      : 1 (finest cell 2 mm)",
                     "E           : none (E = 0)",
                     "Default grid: 10 x 8 x 6 nodes at the finest cell size (5760 bytes as a field); --resolution "
                     "and --box choose another"):
            self.assertIn(line, r.stdout.splitlines())

        # Without yt, or without a Python at all: what to install.
        fake = self.path("fake")
        os.makedirs(os.path.join(fake, "yt"))
        with open(os.path.join(fake, "yt", "__init__.py"), "w") as f:
            f.write("raise ImportError('no yt here')\n")
        env = dict(os.environ, TARVOSK_PYTHON=sys.executable, PYTHONPATH=fake)
        r = subprocess.run([TARVOSK, "field", "import", saved, "-o", out], capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 1)
        # (after the log line that tells the conversion started)
        self.assertTrue(r.stderr.endswith(
            f'\nError: "{saved}" is neither a field file nor openPMD output, and yt cannot be used to convert it\n\n'
            "Caused by:\n    yt is not installed: install python3-yt (Debian: sudo apt-get install python3-yt)\n"),
            r.stderr)
        env = dict(os.environ, TARVOSK_PYTHON=self.path("no-python"))
        r = subprocess.run([TARVOSK, "field", "import", saved, "-o", out], capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f'Error: "{saved}" is neither a field file nor openPMD output; to convert it '
                                   f'through yt tarvosk runs "{self.path("no-python")}", which is not an executable '
                                   "file (TARVOSK_PYTHON chooses the interpreter)\n")
