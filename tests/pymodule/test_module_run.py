"""tarvosk.run, Radiograph and load_run: the same counts and hits as
`tarvosk run`, the physics of a field given in numpy, run directories, and
Ctrl-C."""

import json
import math
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarvosk
from conftest import BOX_MM, SMALL_DECK, cli, cli_error
from tarvosk import _toml

h5py = pytest.importorskip("h5py")


def cli_hits(run_dir):
    with h5py.File(run_dir / "radiograph.h5", "r") as f:
        return f["hits"][()]


def test_same_deck_and_seed_give_the_command_lines_bytes(tmp_path, deck_files):
    cli("run", deck_files, "-o", tmp_path / "cli", "--backend", "cpu", "--threads", "2",
        "--set", "source.energy_MeV=12")
    cli_counts = (tmp_path / "cli" / "counts" / "raw_counts.bin").read_bytes()

    deck = tarvosk.Deck.load(deck_files).set("source.energy_MeV", 12)
    rg = tarvosk.run(deck, backend="cpu", threads=2, progress=False)
    assert rg.counts.dtype == np.uint32 and rg.counts.shape == (1024, 1024)
    assert rg.counts.tobytes() == cli_counts
    expected = cli_hits(tmp_path / "cli")
    assert len(rg.hits) == len(expected) > 1000
    assert rg.hits["id"].tobytes() == expected["particle_id"].astype("<u4").tobytes()
    for ours, theirs in (("y_mm", "y_mm"), ("z_mm", "z_mm"), ("energy_MeV", "ke_MeV")):
        assert rg.hits[ours].tobytes() == expected[theirs].astype("<f8").tobytes()
    cli_meta = json.loads((tmp_path / "cli" / "metadata.json").read_text())
    assert {k: rg.outcomes[k] for k in cli_meta["outcomes"]} == cli_meta["outcomes"]
    assert rg.metadata["seed_used"] == cli_meta["seed_used"] == 7

    # The same field given from Python instead of the deck's file: the same run.
    same = tarvosk.run(deck, field=tarvosk.Field.load(deck_files.parent / "blob.bfld"), backend="cpu",
                       progress=False)
    assert same.counts.tobytes() == cli_counts
    # And a recorded run writes the command line's count file.
    recorded = tarvosk.run(deck, backend="cpu", progress=False, out=tmp_path / "py")
    assert (tmp_path / "py" / "counts" / "raw_counts.bin").read_bytes() == cli_counts
    assert recorded.metadata["run"]["status"] == "complete"


def test_results_are_views_not_copies(small_field):
    import tracemalloc

    deck = tarvosk.Deck.from_dict(SMALL_DECK)
    tracemalloc.start()
    rg = tarvosk.run(deck, field=small_field, backend="cpu", progress=False)
    counts, hits = rg.counts, rg.hits
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    # Python's heap and numpy's buffers (both traced) held the hit table and
    # little else: the 4 MiB count image was never copied.
    assert peak < hits.nbytes + counts.nbytes // 8, (peak, hits.nbytes)
    assert counts.base is not None and not counts.flags.owndata and not counts.flags.writeable
    assert rg.counts.__array_interface__["data"][0] == counts.__array_interface__["data"][0]
    assert rg.processed.__array_interface__["data"][0] == rg.processed.__array_interface__["data"][0]
    assert rg.hits.dtype.names == ("id", "y_mm", "z_mm", "energy_MeV", "on_detector", "direction")
    assert int(counts.sum()) == rg.outcomes["on_detector"]
    assert sum(rg.outcomes[k] for k in ("on_detector", "off_detector", "left_domain", "out_of_steps")) == 4000
    y0, y1, z0, z1 = rg.extent_mm
    assert (y0, y1, z0, z1) == pytest.approx((-10, 10, -10, 10))


def larmor_offset_mm(energy_MeV, b_T, length_mm, drift_mm):
    """Where a proton crossing a slab of uniform B (length along x) lands, sideways:
    the arc r(1 - cos θ) with sin θ = L / r, then a straight drift at θ."""
    mc2 = 938.272088  # MeV
    p_MeV = math.sqrt(energy_MeV**2 + 2 * energy_MeV * mc2)
    r_mm = p_MeV * 1e6 / (299792458.0 * b_T) * 1e3
    theta = math.asin(length_mm / r_mm)
    return r_mm * (1 - math.cos(theta)) + drift_mm * math.tan(theta)


@pytest.mark.parametrize("dt_ps", [2.0, 0.5])
def test_a_numpy_field_deflects_as_the_lorentz_force_says(dt_ps):
    # B along +z, protons along +x: F = q v × B points to -y.
    B = np.zeros((6, 6, 6, 3), dtype=np.float32)
    B[..., 2] = 1.5
    field = tarvosk.Field(B, bounds_mm=BOX_MM)
    deck = tarvosk.Deck.from_dict(SMALL_DECK).set("numerics.dt_ps", dt_ps).set("source.beam_radius_mm", 1.0)
    rg = tarvosk.run(deck, field=field, backend="cpu", progress=False)
    expected = -larmor_offset_mm(14.7, 1.5, 10.0, 60.0 - 5.0)
    assert rg.hits["y_mm"].mean() == pytest.approx(expected, rel=0.01)
    assert abs(rg.hits["z_mm"].mean()) < 0.05


def test_the_push_lets_other_python_threads_run(small_field):
    import threading

    deck = tarvosk.Deck.from_dict(dict(SMALL_DECK, numerics={"dt_ps": 0.05, "max_steps": 100000}))
    deck.set("source.n_particles", 40000)
    done = threading.Event()
    ticks = 0
    worker = threading.Thread(target=lambda: (tarvosk.run(deck, field=small_field, backend="cpu", threads=1,
                                                          progress=False), done.set()))
    worker.start()
    while not done.is_set() and worker.is_alive():
        ticks += 1
        done.wait(0.001)
    worker.join()
    assert done.is_set()
    assert ticks > 20  # the main thread kept running during the push


def test_progress_callback_and_its_errors(small_field):
    calls = []
    deck = tarvosk.Deck.from_dict(SMALL_DECK)
    tarvosk.run(deck, field=small_field, backend="cpu", progress=lambda *a: calls.append(a))
    assert calls and calls[-1][1] == 4000 and calls[-1][3] is True and calls[-1][0] == 4000

    def broken(*_):
        raise ZeroDivisionError("from the callback")

    with pytest.raises(ZeroDivisionError, match="from the callback"):
        tarvosk.run(deck, field=small_field, backend="cpu", progress=broken)


def test_save_and_load_run_give_back_the_radiograph(tmp_path, small_field, deck_files):
    deck = tarvosk.Deck.from_dict(dict(SMALL_DECK, output={"write_hits": True}))
    rg = tarvosk.run(deck, field=small_field, backend="cpu", progress=False)
    path = rg.save(tmp_path / "saved")
    back = tarvosk.load_run(path)
    assert back.counts.tobytes() == rg.counts.tobytes()
    np.testing.assert_array_equal(back.hits, rg.hits)
    assert back.metadata["run"]["status"] == "complete"
    assert back.metadata["input_files"]["field_path"] == "(in memory)"
    assert {k: back.outcomes[k] for k in back.metadata["outcomes"]} == back.metadata["outcomes"]
    assert back.extent_mm == pytest.approx(rg.extent_mm)
    with pytest.raises(tarvosk.Error):
        rg.save(tmp_path / "saved")  # not empty

    # A run made by the command line.
    cli("run", deck_files, "-o", tmp_path / "cli", "--backend", "cpu")
    from_cli = tarvosk.load_run(tmp_path / "cli")
    assert from_cli.outcomes["on_detector"] == int(from_cli.counts.sum()) > 0
    assert from_cli.processed.dtype == np.float32
    assert len(from_cli.hits) == from_cli.outcomes["on_detector"] + from_cli.outcomes["off_detector"]
    with pytest.raises(tarvosk.Error, match="not a run directory"):
        tarvosk.load_run(tmp_path)
    # A damaged run directory: the message of `render`.
    import shutil

    for name, damage in [("truncated_metadata", lambda d: (d / "metadata.json").write_text("{")),
                         ("no_counts", lambda d: (d / "counts" / "raw_counts.bin").unlink()),
                         ("no_resolved_config", lambda d: (d / "resolved_config.json").unlink())]:
        shutil.copytree(tmp_path / "cli", tmp_path / name)
        damage(tmp_path / name)
        with pytest.raises(tarvosk.Error) as e:
            tarvosk.load_run(tmp_path / name)
        assert str(e.value) == cli_error("render", tmp_path / name, "--quantity", "fluence", "-o",
                                         tmp_path / "x.png"), name


def test_images_bin_lineout_and_plot(small_field):
    import matplotlib

    matplotlib.use("Agg")
    rg = tarvosk.run(tarvosk.Deck.from_dict(SMALL_DECK), field=small_field, backend="cpu", progress=False)
    binned = rg.bin(8)
    assert binned.shape == (128, 128) and binned.sum() == rg.counts.sum()
    y, profile = rg.lineout("y", at_mm=0.0, width_mm=2.0)
    assert y.shape == profile.shape == (1024,) and profile.max() > 0
    with pytest.raises(tarvosk.Error):
        rg.lineout("y", at_mm=50.0)
    ax = rg.plot()
    assert ax.get_xlabel() == "y (mm)" and ax.get_ylabel() == "z (mm)"


def test_sweep_runs_one_point_per_value(tmp_path, small_field):
    scan = tarvosk.sweep(tarvosk.Deck.from_dict(SMALL_DECK), "source.energy_MeV", [8, 16], field=small_field,
                         backend="cpu", progress=False, out=tmp_path / "scan")
    assert scan.key == "source.energy_MeV" and scan.values == [8, 16] and len(scan) == 2
    assert scan.counts.shape == (2, 1024, 1024)
    assert [r.metadata["cli_overrides"] for r in scan] == [[{"key": "source.energy_MeV", "value": "8"}],
                                                           [{"key": "source.energy_MeV", "value": "16"}]]
    # The lower energy is deflected more by the blob: a wider spread of hits.
    assert scan[0].hits["y_mm"].std() > scan[1].hits["y_mm"].std()


INTERRUPTED = textwrap.dedent("""
    import os, signal, sys, threading, time
    sys.path.insert(0, os.environ["TESTS"])
    import tarvosk
    from conftest import SMALL_DECK, blob, BOX_MM
    # Many short steps at dt everywhere: a long run whose single steps are short.
    deck = tarvosk.Deck.from_dict(dict(SMALL_DECK, numerics={"dt_ps": 0.02, "max_steps": 100000,
                                                             "straight_flight": False}))
    deck.set("source.n_particles", 200000)
    field = tarvosk.Field(blob(), bounds_mm=BOX_MM)
    threading.Timer(1.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        tarvosk.run(deck, field=field, backend="cpu", threads=2, progress=False, out=sys.argv[1])
        print("finished")
    except KeyboardInterrupt:
        late = time.monotonic() - start - 1.5
        time.sleep(0.2)
        print("interrupted", round(late, 3), len(os.listdir("/proc/self/task")), threading.active_count())
""")


def test_ctrl_c_raises_keyboard_interrupt_and_leaves_no_thread(tmp_path):
    env = dict(os.environ, TESTS=os.path.dirname(__file__))
    p = subprocess.run([sys.executable, "-c", INTERRUPTED, str(tmp_path / "run")], capture_output=True, text=True,
                       env=env, timeout=120)
    assert p.returncode == 0, p.stderr
    word, late, tasks, python_threads = p.stdout.split()
    assert word == "interrupted"
    print(f"KeyboardInterrupt {float(late):.3f} s after SIGINT")
    assert float(late) < 1.0
    assert int(tasks) == 1 and int(python_threads) == 1
    meta = json.loads((tmp_path / "run" / "metadata.json").read_text())
    assert meta["run"]["status"] == "interrupted"


# A point source 40 mm before the field box's centre and a detector 80 mm after
# it: the object plane through the centre is magnified M = (40 + 80)/40 = 3. The
# 10° cone reaches 21 mm on the detector, so its corners expect no proton (I₀ = 0).
POINT_DECK = dict(SMALL_DECK, source={
    "type": "point", "position_mm": [-40.0, 0.0, 0.0], "aim_at_mm": [0.0, 0.0, 0.0], "cone_half_angle_deg": 10.0,
    "energy_MeV": 14.7, "seed": 3, "n_particles": 20000},
    detector={"center_mm": [80.0, 0.0, 0.0], "width_mm": 50.0, "height_mm": 50.0, "pixels": [256, 128]})


def lineout_csv(csv_path):
    """The columns of `analyze --lineout`'s CSV as float64 arrays (an empty field is NaN)."""
    lines = csv_path.read_text().splitlines()
    rows = [[float(v or "nan") for v in line.split(",")] for line in lines[1:]]
    return dict(zip(lines[0].split(","), np.array(rows).T))


def test_fluence_and_contrast_are_the_command_lines(tmp_path, small_field):
    small_field.save(tmp_path / "blob.bfld")
    (tmp_path / "point.toml").write_text(_toml.dumps(dict(POINT_DECK, field={"path": "blob.bfld"})))
    cli("run", tmp_path / "point.toml", "-o", tmp_path / "cli", "--backend", "cpu")
    rg = tarvosk.run(tarvosk.Deck.load(tmp_path / "point.toml"), backend="cpu", progress=False)
    loaded = tarvosk.load_run(tmp_path / "cli")
    # The deck's 256 × 128 pixels: columns along y, rows along z.
    assert rg.counts.shape == loaded.counts.shape == (128, 256)
    assert rg.counts.tobytes() == loaded.counts.tobytes()

    with h5py.File(tmp_path / "cli" / "radiograph.h5", "r") as f:
        i0 = f["undeflected_counts"][()]
        raw = f["raw_counts"][()]
    expected = np.full(raw.shape, np.nan, np.float32)
    expected[i0 > 0] = raw[i0 > 0] / i0[i0 > 0] - 1.0
    assert 0 < np.isnan(expected).sum() < expected.size / 2
    for radiograph in (rg, loaded):
        contrast = radiograph.contrast()
        assert contrast.dtype == np.float32
        np.testing.assert_array_equal(contrast, expected)  # NaN where I₀ = 0, as the CLI's file says
        for axes in ("detector", "object"):
            np.testing.assert_array_equal(radiograph.fluence(axes), rg.fluence(axes))
        np.testing.assert_array_equal(radiograph.contrast(bin=4), rg.contrast(bin=4))

    # `analyze --lineout`: a one-pixel band is a column of the image, and the
    # lineouts themselves (value and Poisson sigma) are the same numbers.
    cases = [("y=0.1", {}, "fluence", "detector"), ("y=0.1", {}, "fluence", "object"),
             ("z=-3", {}, "contrast", "detector"), ("z=-3", {"width_mm": 2.0}, "counts", "object"),
             ("y=2", {"width_mm": 0.5}, "contrast", "object")]
    for i, (at, kwargs, quantity, axes) in enumerate(cases):
        fixed, mm = at.split("=")
        args = ["--width", f"{kwargs['width_mm']}mm"] if kwargs else []
        cli("analyze", tmp_path / "cli", "--lineout", at, *args, "--quantity", quantity, "--axes", axes, "-o",
            tmp_path / f"line{i}")
        csv = lineout_csv(tmp_path / f"line{i}.csv")
        along = "z" if fixed == "y" else "y"
        for radiograph in (rg, loaded):
            position, value, sigma = radiograph.lineout(along, float(mm), quantity=quantity, axes=axes, sigma=True,
                                                        **kwargs)
            np.testing.assert_array_equal(position, csv[f"{along}_mm"])
            np.testing.assert_array_equal(value, csv[list(csv)[1]])
            np.testing.assert_array_equal(sigma, csv["sigma"])
        if not kwargs and quantity != "counts":
            y0, y1, z0, z1 = rg.extent(axes)
            lo, hi, n = (y0, y1, 256) if fixed == "y" else (z0, z1, 128)
            k = np.argmin(np.abs(lo + (np.arange(n) + 0.5) * (hi - lo) / n - float(mm)))
            image = rg.fluence(axes) if quantity == "fluence" else rg.contrast()
            np.testing.assert_array_equal(csv[list(csv)[1]].astype(np.float32),
                                          image[:, k] if fixed == "y" else image[k])


def test_fluence_counts_protons_per_mm2_in_either_plane():
    field = tarvosk.Field(np.zeros((4, 4, 4, 3)), bounds_mm=BOX_MM)
    rg = tarvosk.run(tarvosk.Deck.from_dict(POINT_DECK), field=field, backend="cpu", progress=False)
    magnification = (40.0 + 80.0) / 40.0
    detector, obj = rg.fluence("detector"), rg.fluence("object")
    pixel_mm2 = (50.0 / 256) * (50.0 / 128)
    assert detector.sum(dtype=np.float64) * pixel_mm2 == pytest.approx(rg.counts.sum(), rel=1e-6)
    np.testing.assert_allclose(obj, detector * magnification**2, rtol=1e-6)
    assert rg.extent("object") == pytest.approx(tuple(e / magnification for e in rg.extent_mm))
    # Binned fluence is the mean of its blocks.
    np.testing.assert_allclose(rg.fluence("detector", bin=8),
                               detector.reshape(16, 8, 32, 8).mean(axis=(1, 3)), rtol=1e-5)


@pytest.mark.parametrize("source", [
    POINT_DECK["source"],
    dict(SMALL_DECK["source"], beam_radius_mm=8.0, n_particles=20000),
])
def test_contrast_of_straight_flight_is_noise_about_zero(source):
    # No field: every pixel's count is Poisson about I₀, so the contrast is
    # zero within √I₀/I₀ everywhere the source sends protons, for the cos³θ/h²
    # law of a point source and the flat disk of a parallel beam alike.
    deck = tarvosk.Deck.from_dict(dict(POINT_DECK, source=source))
    rg = tarvosk.run(deck, field=tarvosk.Field(np.zeros((4, 4, 4, 3)), bounds_mm=BOX_MM), backend="cpu",
                     progress=False)
    counts = rg.bin(16).astype(np.float64)
    contrast = rg.contrast(bin=16)
    i0 = counts / (contrast.astype(np.float64) + 1.0)
    inside = np.isfinite(contrast) & (i0 > 50)
    assert inside.sum() >= 8
    pulls = contrast[inside] * np.sqrt(i0[inside])
    assert np.abs(pulls).max() < 5.0
    assert abs(pulls.mean()) < 4.0 / np.sqrt(inside.sum())


def test_fluence_and_contrast_errors_are_the_command_lines(tmp_path, deck_files):
    pencil = dict(SMALL_DECK, source={"type": "pencil", "position_mm": [-20.0, 0.0, 0.0],
                                      "direction": [1.0, 0.0, 0.0], "energy_MeV": 14.7, "n_particles": 100},
                  field={"path": "blob.bfld"})
    (tmp_path / "pencil.toml").write_text(_toml.dumps(pencil))
    cli("run", tmp_path / "pencil.toml", "-o", tmp_path / "pencil", "--backend", "cpu")
    cli("run", deck_files, "-o", tmp_path / "cli", "--backend", "cpu")
    loaded = tarvosk.load_run(tmp_path / "cli")
    rg = tarvosk.run(tarvosk.Deck.load(deck_files), backend="cpu", progress=False)
    pencil_run = tarvosk.load_run(tmp_path / "pencil")
    png = ("-o", tmp_path / "x.png")
    cases = [
        (pencil_run.contrast, {}, ("render", "pencil", "--quantity", "contrast", *png)),
        (loaded.fluence, {"axes": "sideways"}, ("render", "cli", "--quantity", "fluence", "--axes", "sideways", *png)),
        (rg.fluence, {"axes": "sideways"}, ("render", "cli", "--quantity", "fluence", "--axes", "sideways", *png)),
        (loaded.fluence, {"bin": 3}, ("render", "cli", "--quantity", "fluence", "--bin", "3", *png)),
        (rg.contrast, {"bin": 3}, ("render", "cli", "--quantity", "contrast", "--bin", "3", *png)),
        (rg.plot, {"quantity": "flux"}, ("render", "cli", "--quantity", "flux", *png)),
        (pencil_run.lineout, {"quantity": "contrast"}, ("analyze", "pencil", "--lineout", "z=0", "--quantity",
                                                        "contrast", "-o", tmp_path / "l")),
        (loaded.lineout, {"axis": "z", "at_mm": 10.5}, ("analyze", "cli", "--lineout", "y=10.5", "-o", tmp_path / "l")),
        (rg.lineout, {"quantity": "flux"}, ("analyze", "cli", "--lineout", "z=0", "--quantity", "flux")),
    ]
    for call, kwargs, (command, run_dir, *args) in cases:
        message = cli_error(command, tmp_path / run_dir, *args)
        with pytest.raises(tarvosk.Error) as e:
            call(**kwargs)
        assert str(e.value) == message
    with pytest.raises(tarvosk.Error, match="whole number"):
        rg.contrast(bin=0)


@pytest.mark.parametrize("kwargs, args", [({"backend": "gpu9"}, ["--backend", "gpu9"]),
                                          ({"threads": 0}, ["--threads", "0"])])
def test_a_run_that_cannot_start_records_failed_as_the_command_line(tmp_path, deck_files, kwargs, args):
    message = cli_error("run", deck_files, *args, "-o", tmp_path / "cli")
    with pytest.raises(tarvosk.Error) as e:
        tarvosk.run(tarvosk.Deck.load(deck_files), progress=False, out=tmp_path / "py", **kwargs)
    assert str(e.value) == message
    ours, theirs = (json.loads((tmp_path / d / "metadata.json").read_text())["run"] for d in ("py", "cli"))
    assert ours["status"] == theirs["status"] == "failed"
    assert ours["error"] == theirs["error"]
