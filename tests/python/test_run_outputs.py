"""A real run's outputs read back as a physicist would: radiograph.h5 through
h5py against counts/*.bin, the hit table against tables/hits.csv, the figure,
and the deck's [render] and [output] tables. Needs TARVOSK_BIN and the Vulkan
driver; run with python3 -m unittest."""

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


def run(tmp, name, extra="", args=()):
    deck = os.path.join(tmp, f"{name}.toml")
    with open(deck, "w") as f:
        f.write(DECK.format(field=FIELD, extra=extra))
    out = os.path.join(tmp, name)
    subprocess.run([TARVOSK, "run", deck, "-o", out, *args], check=True, capture_output=True)
    return out


class RunOutputs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.run_dir = run(cls.tmp.name, "with_hits", args=("--hits",))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.run_dir, *parts)

    def test_hdf5_matches_the_count_files_and_has_mm_axes(self):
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

    def test_hit_table_in_csv_and_hdf5(self):
        csv = np.loadtxt(self.path("tables", "hits.csv"), delimiter=",", skiprows=1, ndmin=2)
        with h5py.File(self.path("radiograph.h5"), "r") as f:
            hits = f["hits"][:]
        self.assertEqual(hits.dtype.names, ("y_mm", "z_mm", "ke_MeV", "particle_id"))
        self.assertEqual(len(hits), len(csv))
        np.testing.assert_allclose(hits["y_mm"], csv[:, 0], atol=5e-7)
        np.testing.assert_allclose(hits["z_mm"], csv[:, 1], atol=5e-7)
        np.testing.assert_allclose(hits["ke_MeV"], csv[:, 2], atol=5e-7)
        np.testing.assert_array_equal(hits["particle_id"], csv[:, 3].astype(np.uint32))
        with open(self.path("tables", "hits_meta.json")) as f:
            self.assertEqual(json.load(f)["n_hits"], len(csv))
        # Binning the table by the pixel rule gives the raw image's on-detector count.
        on = (np.abs(hits["y_mm"]) <= 40.0) & (np.abs(hits["z_mm"]) <= 20.0)
        raw = np.fromfile(self.path("counts", "raw_counts.bin"), dtype="<u4")
        self.assertEqual(int(on.sum()), int(raw.sum()))

    def test_figure_and_metadata(self):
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


if __name__ == "__main__":
    unittest.main()
