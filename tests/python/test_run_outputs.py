"""A real run's outputs read back as a physicist would: radiograph.h5 through
h5py against counts/*.bin, the hit table against tables/hits.csv, the figure,
and the deck's [render] and [output] tables; the outputs of a run with hits on
each push engine. Needs TARVOSK_BIN and the Vulkan driver; run with python3 -m
unittest."""

import json
import os
import struct
import subprocess
import tempfile
import unittest

import h5py
import numpy as np

TARVOSK = os.environ["TARVOSK_BIN"]
SOURCE = os.environ.get("TARVOSK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FIELD = os.path.abspath(os.path.join(SOURCE, "data", "instabilities", "zpinch.bfld"))

DECK = """name = "h5 check"
[field]
path = "{field}"
[source]
type = "parallel"
direction = [1.0, 0.0, 0.0]
beam_radius_mm = 25.0
source_distance_mm = 80.0
energy_MeV = 14.7
seed = 7
n_particles = 20000
[detector]
center_mm = [150.0, 0.0, 0.0]
width_mm = 80.0
height_mm = 40.0
[numerics]
dt_ps = 2.0
max_steps = 5000
{extra}
"""


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


def run(tmp, name, extra="", args=(), pixels=None):
    deck = os.path.join(tmp, f"{name}.toml")
    text = DECK.format(field=FIELD, extra=extra)
    if pixels is not None:
        text = text.replace("height_mm = 40.0", f"height_mm = 40.0\npixels = {pixels}")
    with open(deck, "w") as f:
        f.write(text)
    out = os.path.join(tmp, name)
    subprocess.run([TARVOSK, "run", deck, "-o", out, *args], check=True, capture_output=True)
    return out


class RunOutputs(unittest.TestCase):
    BACKENDS = ("cpu", "vulkan")

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.runs = {b: run(cls.tmp.name, f"with_hits_{b}", args=("--hits", "--backend", b)) for b in cls.BACKENDS}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def each_engine(self, check):
        """Runs `check` on the run with hits of every engine, each a subtest."""
        for backend in self.BACKENDS:
            with self.subTest(backend=backend):
                self.run_dir = self.runs[backend]
                with open(self.path("metadata.json")) as f:
                    self.assertEqual(json.load(f)["hardware"]["backend"], {"cpu": "CPU", "vulkan": "Vulkan"}[backend])
                check()

    def path(self, *parts):
        return os.path.join(self.run_dir, *parts)

    def test_hdf5_matches_the_count_files_and_has_mm_axes(self):
        self.each_engine(self.check_hdf5_matches_the_count_files_and_has_mm_axes)

    def test_hit_table_in_csv_and_hdf5(self):
        self.each_engine(self.check_hit_table_in_csv_and_hdf5)

    def test_figure_and_metadata(self):
        self.each_engine(self.check_figure_and_metadata)

    def check_hdf5_matches_the_count_files_and_has_mm_axes(self):
        raw = np.fromfile(self.path("counts", "raw_counts.bin"), dtype="<u4").reshape(1024, 1024)
        processed = np.fromfile(self.path("counts", "processed_counts.bin"), dtype="<f4").reshape(1024, 1024)
        with h5py.File(self.path("radiograph.h5"), "r") as f:
            self.assertEqual(f["raw_counts"].dtype, np.uint32)
            self.assertEqual(f["processed_counts"].dtype, np.float32)
            np.testing.assert_array_equal(f["raw_counts"][:], raw)
            np.testing.assert_array_equal(f["processed_counts"][:], processed)
            self.assertGreater(raw.sum(), 0)
            for name in ("raw_counts", "processed_counts"):
                z_axis, y_axis = f[name].dims[0][0], f[name].dims[1][0]
                self.assertEqual((z_axis.name, y_axis.name), ("/z_mm", "/y_mm"))
                self.assertEqual(z_axis.attrs["units"], "mm")
            z, y = f["z_mm"][:], f["y_mm"][:]
            # pixel centres: 40 mm / 1024 rows, 80 mm / 1024 columns, centred on 0
            np.testing.assert_allclose(np.diff(z), 40.0 / 1024, rtol=1e-9)
            np.testing.assert_allclose(np.diff(y), 80.0 / 1024, rtol=1e-9)
            self.assertAlmostEqual(z[0], -20.0 + 20.0 / 1024)
            self.assertAlmostEqual(y[-1], 40.0 - 40.0 / 1024)
            a = f.attrs
            self.assertEqual(a["n_particles"], 20000)
            self.assertEqual(a["seed"], 7)
            self.assertEqual(a["source_type"], "parallel")
            self.assertEqual(a["deck_name"], "h5 check")
            self.assertAlmostEqual(a["energy_MeV"], 14.7)
            self.assertEqual((a["detector_width_mm"], a["detector_height_mm"]), (80.0, 40.0))
            np.testing.assert_allclose(a["detector_center_mm"], [150.0, 0.0, 0.0])
            np.testing.assert_allclose(a["detector_normal"], [1.0, 0.0, 0.0])
            np.testing.assert_allclose(a["detector_up"], [0.0, 1.0, 0.0])
            self.assertEqual(a["tarvosk_version"], "0.1.0")
            self.assertIn("units", a)
            outcomes = [a[f"protons_{k}"] for k in ("on_detector", "off_detector", "left_domain", "out_of_steps", "unfinished")]
            self.assertEqual(a["protons_on_detector"], raw.sum())
            self.assertEqual(sum(outcomes), 20000)
            # I0 on the same grid with both coordinate sets; a parallel beam does not magnify.
            self.assertEqual(f["undeflected_counts"].shape, raw.shape)
            self.assertEqual(f["undeflected_counts"].dims[0][1].name, "/z_object_mm")
            self.assertEqual(a["magnification"], 1.0)
            np.testing.assert_allclose(f["z_object_mm"][:], z, rtol=1e-12)

    def check_hit_table_in_csv_and_hdf5(self):
        csv = np.loadtxt(self.path("tables", "hits.csv"), delimiter=",", skiprows=1, ndmin=2)
        with h5py.File(self.path("radiograph.h5"), "r") as f:
            hits = f["hits"][:]
        self.assertEqual(hits.dtype.names,
                         ("y_mm", "z_mm", "ke_MeV", "particle_id", "on_detector", "dir_x", "dir_y", "dir_z"))
        self.assertEqual(len(hits), len(csv))
        np.testing.assert_allclose(hits["y_mm"], csv[:, 0], atol=5e-7)
        np.testing.assert_allclose(hits["z_mm"], csv[:, 1], atol=5e-7)
        np.testing.assert_allclose(hits["ke_MeV"], csv[:, 2], atol=5e-7)
        np.testing.assert_array_equal(hits["particle_id"], csv[:, 3].astype(np.uint32))
        np.testing.assert_array_equal(hits["on_detector"], csv[:, 4].astype(np.uint8))
        # Every crossing is a row; n_hits counts those on the detector, as the raw image does.
        raw = np.fromfile(self.path("counts", "raw_counts.bin"), dtype="<u4")
        with open(self.path("tables", "hits_meta.json")) as f:
            meta = json.load(f)
        self.assertEqual(meta["n_rows"], len(csv))
        self.assertEqual(meta["n_hits"], int(raw.sum()))
        # The flag agrees with the pixel rule.
        on = (np.abs(hits["y_mm"]) <= 40.0) & (np.abs(hits["z_mm"]) <= 20.0)
        np.testing.assert_array_equal(on, hits["on_detector"] != 0)

    def check_figure_and_metadata(self):
        width, height = png_size(self.path("images", "radiograph_figure.png"))
        self.assertGreater(width, 1024)
        self.assertGreater(height, 1024)
        with open(self.path("metadata.json")) as f:
            outputs = json.load(f)["outputs"]
        self.assertEqual(outputs["radiograph_h5"], "radiograph.h5")
        self.assertEqual(outputs["radiograph_figure_png"], "images/radiograph_figure.png")
        self.assertEqual(outputs["hits_csv"], "tables/hits.csv")

    def test_deck_render_and_output_tables(self):
        extra = ('[render]\ncolormap = "viridis"\nscale = "sqrt"\nexposure = 2.0\n'
                 "[output]\nwrite_png = false\nwrite_hdf5 = false\nwrite_raw_counts = false\nwrite_hits = true\n")
        out = run(self.tmp.name, "switches", extra)
        self.assertFalse(os.path.exists(os.path.join(out, "images", "radiograph.png")))
        self.assertFalse(os.path.exists(os.path.join(out, "radiograph.h5")))
        self.assertFalse(os.path.exists(os.path.join(out, "counts", "raw_counts.bin")))
        self.assertTrue(os.path.exists(os.path.join(out, "counts", "processed_counts.bin")))
        self.assertTrue(os.path.exists(os.path.join(out, "tables", "hits.csv")))
        with open(os.path.join(out, "metadata.json")) as f:
            meta = json.load(f)
        self.assertEqual(meta["render"]["colormap"], "viridis")
        self.assertEqual(meta["render"]["scale"], "sqrt")
        self.assertEqual(meta["render"]["exposure"], 2.0)
        self.assertNotIn("radiograph_png", meta["outputs"])
        self.assertNotIn("raw_counts", meta["outputs"])

    def test_without_tables_todays_files(self):
        out = run(self.tmp.name, "plain")
        for rel in ("counts/raw_counts.bin", "counts/processed_counts.bin", "images/radiograph.png",
                    "radiograph.h5", "images/radiograph_figure.png"):
            self.assertTrue(os.path.exists(os.path.join(out, rel)), rel)
        self.assertEqual(os.listdir(os.path.join(out, "tables")), [])
        with h5py.File(os.path.join(out, "radiograph.h5"), "r") as f:
            self.assertNotIn("hits", f)
        with open(os.path.join(out, "metadata.json")) as f:
            render = json.load(f)["render"]
        self.assertEqual((render["colormap"], render["scale"], render["gamma"], render["exposure"]),
                         ("rcf_film", "log", 0.5, 1.0))


class Binning(unittest.TestCase):
    """detector.pixels sets the count grid of every output; 64 x 32 (columns
    along y, rows along z) so that a swapped axis shows."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.runs = {b: run(cls.tmp.name, f"binned_{b}", args=("--hits", "--backend", b), pixels="[64, 32]")
                    for b in ("cpu", "vulkan")}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_output_follows_the_grid(self):
        for backend, out in self.runs.items():
            with self.subTest(backend=backend):
                raw = np.fromfile(os.path.join(out, "counts", "raw_counts.bin"), dtype="<u4")
                processed = np.fromfile(os.path.join(out, "counts", "processed_counts.bin"), dtype="<f4")
                self.assertEqual((raw.size, processed.size), (64 * 32, 64 * 32))
                raw = raw.reshape(32, 64)
                self.assertEqual(png_size(os.path.join(out, "images", "radiograph.png")), (64, 32))
                with open(os.path.join(out, "metadata.json")) as f:
                    meta = json.load(f)
                self.assertEqual(meta["counts_format"]["raw"]["shape"], [32, 64])
                self.assertEqual(meta["counts_format"]["processed"]["shape"], [32, 64])
                with h5py.File(os.path.join(out, "radiograph.h5"), "r") as f:
                    np.testing.assert_array_equal(f["raw_counts"][:], raw)
                    self.assertEqual(f["y_mm"].shape, (64,))
                    self.assertEqual(f["z_mm"].shape, (32,))
                    np.testing.assert_allclose(np.diff(f["y_mm"][:]), 80.0 / 64, rtol=1e-9)
                    np.testing.assert_allclose(np.diff(f["z_mm"][:]), 40.0 / 32, rtol=1e-9)
                    hits = f["hits"][:]
                # The hit table binned by hand: rows along z, columns along y.
                hand, _, _ = np.histogram2d(hits["z_mm"], hits["y_mm"], bins=(32, 64),
                                            range=((-20.0, 20.0), (-40.0, 40.0)))
                self.assertLessEqual(np.abs(hand - raw).sum(), 4)  # float edges may move a hit or two
                self.assertEqual(int(raw.sum()), meta["outcomes"]["on_detector"])
                # The figure draws the binned data, not a 1024 grid.
                w, h = png_size(os.path.join(out, "images", "radiograph_figure.png"))
                self.assertLess(w, 1024)

    def test_render_analyze_and_merge_read_the_grid(self):
        out = self.runs["cpu"]
        png = os.path.join(self.tmp.name, "again.png")
        r = subprocess.run([TARVOSK, "render", out, "-o", png], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(png_size(png), (64, 32))
        # Re-binned from the raw counts, 4 x 4 pixels into one; 3 divides neither side.
        r = subprocess.run([TARVOSK, "render", out, "--bin", "4", "--figure", "-o", png], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(png_size(png), (16, 8))
        self.assertTrue(os.path.exists(png.replace(".png", "_figure.png")))
        r = subprocess.run([TARVOSK, "render", out, "--bin", "3"], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("A binning of 3 does not divide the 64 × 32 count grid", r.stderr)
        r = subprocess.run([TARVOSK, "analyze", out], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("32×64  (2,048 pixels)", r.stdout)
        other = run(self.tmp.name, "other_grid", args=("--backend", "cpu", "--set", "source.seed=8"))  # 1024 x 1024
        r = subprocess.run([TARVOSK, "merge", out, other, "-o", os.path.join(self.tmp.name, "merged")],
                           capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("their configurations differ in `detector.pixels`", r.stderr)

    def test_square_form_and_refused_grids(self):
        deck = os.path.join(self.tmp.name, "square.toml")
        for pixels, ok in (("48", True), ("[0, 16]", False), ("[16, 20000]", False), ("[16]", False)):
            with self.subTest(pixels=pixels):
                with open(deck, "w") as f:
                    f.write(DECK.format(field=FIELD, extra="").replace("height_mm = 40.0",
                                                                       f"height_mm = 40.0\npixels = {pixels}"))
                r = subprocess.run([TARVOSK, "explain", deck], capture_output=True, text=True)
                self.assertEqual(r.returncode == 0, ok, r.stderr)
                if ok:
                    self.assertIn("Detector pixels       : 48 × 48  (1666.7 × 833.3 µm each)", r.stdout)
                    # 20000 protons over a 25 mm radius, 1.667 x 0.833 mm pixels
                    self.assertIn(f"Protons per pixel     : {20000 / (np.pi * 625) * 80 / 48 * 40 / 48:.1f} expected",
                                  r.stdout)
                else:
                    self.assertIn("pixels", r.stderr)


if __name__ == "__main__":
    unittest.main()
