"""tools/bfld.py: round trips through the file format, the byte layout the C++
loader reads, and the checks that refuse wrong input. Run with python3 -m unittest."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import bfld  # noqa: E402

TARVOSK = os.environ.get("TARVOSK_BIN")
BOUNDS = (-0.01, 0.01, -0.02, 0.02, -0.005, 0.005)


def sample_field(shape=(4, 3, 2)):
    i, j, k = np.meshgrid(*(np.arange(n) for n in shape), indexing="ij")
    return (i + 10 * j + 100 * k).astype(np.float32), (-i).astype(np.float32), (0.5 * k).astype(np.float32)


class RoundTrip(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "f.bfld")

    def tearDown(self):
        self.dir.cleanup()

    def test_version_1_layout_is_x_fastest(self):
        bx, by, bz = sample_field()
        bfld.write(self.path, bx, by, bz, bounds=BOUNDS)
        with open(self.path, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 64 + 12 * 24)
        magic, version, nx, ny, nz = struct.unpack_from("<4sIIII", data)
        self.assertEqual((magic, version, nx, ny, nz), (b"BFLD", 1, 4, 3, 2))
        self.assertEqual(data[44:64], bytes(20))
        floats = np.frombuffer(data, "<f4", offset=64)
        # sample (i, j, k) starts at float 3 * (i + nx * (j + ny * k))
        for i, j, k in [(0, 0, 0), (3, 0, 0), (1, 2, 0), (2, 1, 1)]:
            at = 3 * (i + 4 * (j + 3 * k))
            self.assertEqual(list(floats[at:at + 3]), [bx[i, j, k], by[i, j, k], bz[i, j, k]])
        f = bfld.read(self.path)
        self.assertEqual(f.version, 1)
        self.assertIsNone(f.ex)
        np.testing.assert_array_equal(f.bx, bx)
        np.testing.assert_array_equal(f.bz, bz)
        np.testing.assert_allclose(f.bounds, BOUNDS, rtol=1e-7)

    def test_version_2_carries_e(self):
        bx, by, bz = sample_field()
        bfld.write(self.path, bx, by, bz, bounds=BOUNDS, ex=bz * 1e6, ey=by, ez=bx)
        f = bfld.read(self.path)
        self.assertEqual(f.version, 2)
        np.testing.assert_array_equal(f.ex, (bz * 1e6).astype(np.float32))
        np.testing.assert_array_equal(f.ez, bx)
        x, y, z = f.coordinates()
        self.assertAlmostEqual(float(x[-1]), 0.01, places=7)
        self.assertEqual(len(z), 2)

    def test_refuses_wrong_input(self):
        bx, by, bz = sample_field()
        cases = [
            ("integer dtype", dict(bx=bx.astype(np.int32)), TypeError),
            ("shape mismatch", dict(by=by[:, :, :1]), ValueError),
            ("2-D array", dict(bz=bz[:, :, 0]), ValueError),
            ("non-finite", dict(bx=np.where(bx > 5, np.nan, bx)), ValueError),
            ("single sample side", dict(bx=bx[:1], by=by[:1], bz=bz[:1]), ValueError),
            ("bounds reversed", dict(bounds=(0.01, -0.01, 0, 1, 0, 1)), ValueError),
            ("five bounds", dict(bounds=BOUNDS[:5]), ValueError),
            ("partial E", dict(ex=bx), ValueError),
        ]
        for name, change, error in cases:
            with self.subTest(name):
                args = dict(bx=bx, by=by, bz=bz, bounds=BOUNDS)
                args.update(change)
                with self.assertRaises(error):
                    bfld.write(self.path, args.pop("bx"), args.pop("by"), args.pop("bz"), **args)
                self.assertFalse(os.path.exists(self.path))

    def test_read_refuses_short_and_foreign_files(self):
        with open(self.path, "wb") as f:
            f.write(b"PK\x03\x04" + bytes(60))
        with self.assertRaisesRegex(ValueError, "magic"):
            bfld.read(self.path)
        bx, by, bz = sample_field()
        bfld.write(self.path, bx, by, bz, bounds=BOUNDS)
        with open(self.path, "r+b") as f:
            f.truncate(64 + 12 * 24 - 4)
        with self.assertRaisesRegex(ValueError, "expected at least"):
            bfld.read(self.path)

    @unittest.skipUnless(TARVOSK, "TARVOSK_BIN not set")
    def test_tarvosk_reads_what_numpy_wrote(self):
        bx, by, bz = sample_field((5, 4, 3))
        bz[4, 3, 2] = 250.0  # the largest |B|, at the last sample
        bfld.write(self.path, bx, by, bz, bounds=BOUNDS)
        out = subprocess.run([TARVOSK, "field", "info", self.path], capture_output=True, text=True, check=True).stdout
        self.assertIn("Grid        : 5 × 4 × 3 samples", out)
        self.assertIn("Box (mm)    : x [-10, 10]  y [-20, 20]  z [-5, 5]", out)
        self.assertIn("(max at i=4, j=3, k=2: x=10.000 y=20.000 z=5.000 mm)", out)

    @unittest.skipUnless(TARVOSK, "TARVOSK_BIN not set")
    def test_numpy_reads_what_tarvosk_made(self):
        subprocess.run([TARVOSK, "field", "make", "uniform", "-o", self.path, "--param", "nx=3", "--param", "ny=4",
                        "--param", "nz=5", "--param", "bz_T=2", "--param", "ex_V_per_m=7"],
                       capture_output=True, check=True)
        f = bfld.read(self.path)
        self.assertEqual(f.shape, (3, 4, 5))
        self.assertEqual(f.version, 2)
        np.testing.assert_array_equal(f.by, np.ones((3, 4, 5), np.float32))
        np.testing.assert_array_equal(f.bz, np.full((3, 4, 5), 2, np.float32))
        np.testing.assert_array_equal(f.ex, np.full((3, 4, 5), 7, np.float32))


if __name__ == "__main__":
    unittest.main()
