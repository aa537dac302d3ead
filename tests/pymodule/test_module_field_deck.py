"""tarvosk.Field and tarvosk.Deck: round trips, the field file's checks, and
the command line's messages for bad input."""

import numpy as np
import pytest

import tarvosk
from conftest import BOX_MM, SMALL_DECK, blob, cli, cli_error


def test_field_round_trips_through_a_file_in_either_precision(tmp_path):
    rng = np.random.default_rng(1)
    B = rng.normal(size=(5, 4, 3, 3))
    E = rng.normal(size=(5, 4, 3, 3)) * 1e6
    for dtype in (np.float32, np.float64):
        f = tarvosk.Field(B.astype(dtype), E.astype(dtype), bounds_mm=BOX_MM)
        f.save(tmp_path / "f.bfld")
        g = tarvosk.Field.load(tmp_path / "f.bfld")
        assert g.shape == (5, 4, 3)
        np.testing.assert_array_equal(g.B, B.astype(np.float32))
        np.testing.assert_array_equal(g.E, E.astype(np.float32))
        np.testing.assert_allclose(g.bounds_mm, BOX_MM, rtol=1e-6)
    # A transposed (non-contiguous) array is read by its indices, not its memory order.
    Bt = np.ascontiguousarray(B.transpose(2, 1, 0, 3)).transpose(2, 1, 0, 3)
    np.testing.assert_array_equal(tarvosk.Field(Bt, bounds_mm=BOX_MM).B, B.astype(np.float32))
    assert tarvosk.Field(B, bounds_mm=BOX_MM).E is None


def test_field_views_share_the_model_grid_order():
    # The z-pinch's B circles the z axis: on the +x axis it points along ±y only.
    f = tarvosk.field.make("zpinch", nx=21, ny=21, nz=5, half_x_mm=5, half_y_mm=5, half_z_mm=5, radius_mm=1,
                           taper_mm=0)
    B = f.B
    assert B.shape == (21, 21, 5, 3) and B.dtype == np.float32 and not B.flags.writeable
    on_x_axis = B[15, 10, 2]
    assert abs(on_x_axis[1]) > 1.0 and abs(on_x_axis[0]) < 1e-3 * abs(on_x_axis[1])
    on_y_axis = B[10, 15, 2]
    assert abs(on_y_axis[0]) > 1.0 and abs(on_y_axis[1]) < 1e-3 * abs(on_y_axis[0])


BAD_FIELDS = [
    (dict(B=np.zeros((4, 4, 4))), "B must have shape (nx, ny, nz, 3), got (4, 4, 4)"),
    (dict(B=np.zeros((4, 4, 4, 2))), "B must have shape (nx, ny, nz, 3), got (4, 4, 4, 2)"),
    (dict(B=np.zeros((4, 4, 4, 3), dtype=np.int64)), "B must be an array of float32 or float64, got int64"),
    (dict(B=np.zeros((4, 4, 4, 3)), E=np.zeros((4, 4, 5, 3))),
     "E has shape (4, 4, 5, 3) but B has (4, 4, 4, 3): both sample the same grid"),
    (dict(B=np.zeros((0, 4, 4, 3))), "Field has zero voxels (nx=0, ny=4, nz=4)"),
    (dict(B=np.zeros((4, 4, 4, 3)), bounds_mm=(1, -1, -1, 1, -1, 1)),
     "Invalid field bounds on the x axis: [0.001, -0.001] (both must be finite, with min < max)"),
    (dict(B=np.zeros((4, 4, 4, 3)), bounds_mm=(-1, 1, -1, 1, -1, float("nan"))),
     "Invalid field bounds on the z axis: [-0.001, NaN] (both must be finite, with min < max)"),
    (dict(B=np.zeros((4, 4, 4, 3)), bounds_mm=(-1, 1)),
     "bounds_mm must hold six numbers: (x_min, x_max, y_min, y_max, z_min, z_max) in millimetres"),
]


@pytest.mark.parametrize("kwargs,message", BAD_FIELDS)
def test_bad_field_arrays_are_refused(kwargs, message):
    kwargs = dict(kwargs)
    kwargs.setdefault("bounds_mm", BOX_MM)
    with pytest.raises(tarvosk.Error) as e:
        tarvosk.Field(**kwargs)
    assert str(e.value) == message
    assert isinstance(e.value, ValueError)


def test_non_finite_samples_give_the_field_file_message(tmp_path):
    B = np.zeros((4, 3, 2, 3))
    B[1, 2, 1, 2] = np.nan
    B[3, 0, 0, 0] = np.inf
    with pytest.raises(tarvosk.Error) as e:
        tarvosk.Field(B, bounds_mm=BOX_MM)
    # The same file from the command line: its message names the file instead.
    path = tmp_path / "nan.bfld"
    header = np.zeros(16, dtype="<u4")
    header[0] = int.from_bytes(b"BFLD", "little")
    header[1:5] = (1, 4, 3, 2)
    header[5:11] = (np.array(BOX_MM, dtype="<f4") / 1000).astype("<f4").view("<u4")
    with open(path, "wb") as fh:
        fh.write(header.tobytes())
        fh.write(np.ascontiguousarray(B.transpose(2, 1, 0, 3), dtype="<f4").tobytes())
    expected = cli_error("field", "info", path).replace(f'Field file "{path}"', "Field")
    assert str(e.value) == expected
    assert "holds 2 non-finite sample values" in expected and "grid point i=3, j=0, k=0, component x" in expected


def test_field_models_take_the_command_line_parameters():
    assert "uniform" in tarvosk.field.models()
    f = tarvosk.field.make("uniform", nx=3, ny=4, nz=5, bx_T=0.5, by_T=0.0)
    assert f.shape == (3, 4, 5)
    np.testing.assert_array_equal(f.B[..., 0], 0.5)
    with pytest.raises(tarvosk.Error) as e:
        tarvosk.field.make("uniform", colour=3)
    assert str(e.value) == cli_error("field", "make", "uniform", "-o", "/dev/null", "--param", "colour=3")
    with pytest.raises(tarvosk.Error) as e:
        tarvosk.field.make("nosuchmodel")
    assert str(e.value) == cli_error("field", "make", "nosuchmodel", "-o", "/dev/null")


def test_deck_round_trips_through_dicts_and_files(deck_files):
    d = tarvosk.Deck.load(deck_files)
    again = tarvosk.Deck.from_dict(d.to_dict(), base_dir=deck_files.parent)
    assert again.to_dict() == d.to_dict()
    assert again.resolved() == d.resolved()
    assert d.resolved()["source"]["n_particles"] == SMALL_DECK["source"]["n_particles"]
    # A deck without a field file gets its field at run time.
    no_field = tarvosk.Deck.from_dict(SMALL_DECK)
    assert no_field.to_dict() == SMALL_DECK
    with pytest.raises(tarvosk.Error, match="names no field file"):
        tarvosk.run(no_field, progress=False)


def test_set_checks_like_the_command_line(deck_files):
    deck = tarvosk.Deck.load(deck_files)
    deck.set("source.energy_MeV", 10).set("detector.width_mm", np.float64(30.0))
    assert deck.overrides == {"source.energy_MeV": "10", "detector.width_mm": "30.0"}
    assert deck.resolved()["detector"]["width_m"] == pytest.approx(0.03)
    deck.set("source.energy_MeV", 12.5)  # a later value replaces the earlier one
    assert deck.overrides["source.energy_MeV"] == "12.5"
    assert deck.resolved()["source"]["particle_energy_mev"] == pytest.approx(12.5)

    bad = [("source.energy_MeV", "ten"), ("source.energy_mev", -3), ("source.colour", 1),
           ("source.n_particles", 1.5), ("detector.center_mm", [70, 0, 0])]
    for key, value in bad:
        text = tarvosk._value_text(value)
        with pytest.raises(tarvosk.Error) as e:
            deck.copy().set(key, value)
        assert str(e.value) == cli_error("explain", deck_files, "--set", f"{key}={text}"), key
    # A refused value leaves the deck as it was.
    assert deck.overrides["source.energy_MeV"] == "12.5"


BAD_DECKS = [
    ("unknown key near a known one", {"source": {"cone_half_angle": 3.0}}),
    ("wrong type", {"source": {"energy_MeV": "fast"}}),
    ("missing required key", {"detector": {"width_mm": None}}),
    ("bad enumerated value", {"source": {"type": "laser"}}),
]


@pytest.mark.parametrize("what,change", BAD_DECKS, ids=[b[0] for b in BAD_DECKS])
def test_bad_decks_give_the_command_line_messages(tmp_path, what, change):
    d = {k: dict(v) if isinstance(v, dict) else v for k, v in SMALL_DECK.items()}
    d["field"] = {"path": "blob.bfld"}
    for table, entries in change.items():
        for k, v in entries.items():
            if v is None:
                d[table].pop(k)
            else:
                d[table][k] = v
    from tarvosk import _toml

    path = tmp_path / "bad.toml"
    path.write_text(_toml.dumps(d))
    expected = cli_error("explain", path)
    with pytest.raises(tarvosk.Error) as e:
        tarvosk.Deck.load(path)
    assert str(e.value) == expected
    # The same tables as a dict: the same reader and message.
    with pytest.raises(tarvosk.Error) as e:
        tarvosk.Deck.from_dict(d, base_dir=tmp_path)
    assert str(e.value).splitlines()[-1] == expected.splitlines()[-1]


def test_explain_prints_and_returns_the_summary(deck_files, small_field, capsys):
    info = tarvosk.Deck.load(deck_files).explain()
    out = capsys.readouterr().out
    for line in info["summary"]:
        assert line in out
    cli_out = __import__("conftest").cli("explain", deck_files).stdout
    assert info["summary"] == cli_out.splitlines()[2:2 + len(info["summary"])]
    assert info["items"]  # "label: value" lines as a dict
    # A deck without a field file is explained with the Field it will get.
    in_memory = tarvosk.Deck.from_dict(SMALL_DECK).explain(small_field, quiet=True)
    assert in_memory["summary"] == info["summary"]


def test_line_integral_of_a_uniform_field_along_oblique_rays(tmp_path):
    # B uniform in a box 10 mm long along x: a ray from a point source crosses it
    # on a chord of 10 mm / cos θ, so ∫B dl = B·10/cos θ along every ray; the
    # command line's file holds the same numbers.
    B = np.zeros((6, 5, 5, 3))
    B[..., 1], B[..., 2] = 0.3, -0.5
    f = tarvosk.Field(B, bounds_mm=BOX_MM)
    got = f.line_integral("point:-50,0,0", center_mm=(0, 0, 0), normal=(1, 0, 0), extent_mm=(3, 2),
                          bins=(12, 8))
    assert got["int_B_y"].shape == (8, 12) and got["int_B_y"].dtype == np.float64
    y, z = np.meshgrid(got["y_mm"], got["z_mm"])
    chord = 10.0 * np.sqrt(50.0**2 + y**2 + z**2) / 50.0
    np.testing.assert_allclose(got["int_B_y"], 0.3 * chord, rtol=1e-4)
    np.testing.assert_allclose(got["int_B_z"], -0.5 * chord, rtol=1e-4)
    np.testing.assert_allclose(got["int_B_magnitude"], np.hypot(0.3, 0.5) * chord, rtol=1e-4)
    np.testing.assert_allclose(got["y_mm"], np.linspace(-2.75, 2.75, 12))

    h5py = pytest.importorskip("h5py")
    f.save(tmp_path / "u.bfld")
    cli("field", "line-integral", tmp_path / "u.bfld", "--source", "point:-50,0,0", "--center-mm", "0,0,0",
        "--normal", "1,0,0", "--extent-mm", "3,2", "--bins", "12,8", "-o", tmp_path / "u.h5")
    with h5py.File(tmp_path / "u.h5") as h:
        for key in ("int_B_y", "int_B_z", "int_B_magnitude", "y_mm", "z_mm"):
            np.testing.assert_array_equal(got[key], h[key][:])
    # An inversion's file gives the rays, the grid and the field scale.
    like = f.line_integral(like=tmp_path / "u.h5", scale_B=2.0)
    np.testing.assert_allclose(like["int_B_y"], 2.0 * got["int_B_y"], rtol=1e-12)


@pytest.mark.parametrize("args, kwargs, message", [
    (("line:1,2,3",), {}, "source expects point:X,Y,Z or parallel:DX,DY,DZ, got \"line:1,2,3\""),
    (("point:1,2",), {}, "source expects point:X,Y,Z or parallel:DX,DY,DZ, got \"point:1,2\""),
    (("parallel:0,0,0",), {}, "source parallel: the direction is zero"),
    (("point:0,0,0",), {}, "source point: the source is at the plane's centre"),
    (("parallel:1,0,0",), {"bins": 1}, "bins expects whole numbers from 2 to 4096, got 1"),
    (("parallel:1,0,0",), {"up": (1, 0, 0)}, "the up direction is zero or parallel to the plane's normal"),
    (("parallel:1,0,0",), {"extent_mm": (1, -1)}, "the extent needs positive half sizes"),
    ((), {}, "line_integral needs a source (point:X,Y,Z or parallel:DX,DY,DZ) or like="),
    ((), {"like": "inversion.h5", "bins": 64},
     "like takes the rays and the grid from the inversion; it cannot be combined with source, center_mm, "
     "normal, up, extent_mm or bins"),
])
def test_line_integral_refuses_bad_rays(args, kwargs, message):
    f = tarvosk.Field(blob(), bounds_mm=BOX_MM)
    with pytest.raises(tarvosk.Error) as e:
        f.line_integral(*args, **kwargs)
    assert str(e.value) == message
