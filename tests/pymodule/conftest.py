"""Shared pieces of the Python module's tests: a small deck and field, and the
command-line binary to compare with. PYTHONPATH points at the build tree's
python/ directory (CTest sets it)."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

import tarvosk

BIN = os.environ.get("TARVOSK_BIN", "tarvosk")
SOURCE_DIR = pathlib.Path(os.environ.get("TARVOSK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))

# A 4 mm parallel beam of 14.7 MeV protons along +x through a 10 mm field box,
# a 20 mm detector 60 mm downstream of the box centre.
SMALL_DECK = {
    "name": "pytest",
    "source": {
        "type": "parallel",
        "direction": [1.0, 0.0, 0.0],
        "beam_radius_mm": 3.0,
        "source_distance_mm": 20.0,
        "energy_MeV": 14.7,
        "seed": 7,
        "n_particles": 4000,
    },
    "detector": {"center_mm": [60.0, 0.0, 0.0], "width_mm": 20.0, "height_mm": 20.0},
    "numerics": {"dt_ps": 1.0, "max_steps": 4000},
}
BOX_MM = (-5.0, 5.0, -5.0, 5.0, -5.0, 5.0)


def blob(n=12, b0_T=2.0, width_mm=2.0):
    """An azimuthal magnetic blob about the z axis: B = b0 (r/w) exp(-r²/w²) θ̂."""
    x = np.linspace(BOX_MM[0], BOX_MM[1], n)
    X, Y, Z = np.meshgrid(x, x, x, indexing="ij")
    r2 = X**2 + Y**2
    amp = b0_T * np.exp(-(r2 + Z**2) / width_mm**2) / width_mm
    B = np.zeros((n, n, n, 3))
    B[..., 0] = -Y * amp
    B[..., 1] = X * amp
    return B


def cli(*args, check=True):
    """Runs the command-line binary; returns the completed process."""
    p = subprocess.run([BIN, *map(str, args)], capture_output=True, text=True)
    if check and p.returncode != 0:
        raise AssertionError(f"tarvosk {' '.join(map(str, args))} failed:\n{p.stderr}")
    return p


def cli_error(*args):
    """The message after "Error: " of a failing command."""
    p = cli(*args, check=False)
    assert p.returncode != 0, p.stdout
    lines = p.stderr.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("Error: "))
    return "\n".join(lines[start:])[len("Error: "):]


@pytest.fixture
def small_field():
    return tarvosk.Field(blob(), bounds_mm=BOX_MM)


@pytest.fixture
def deck_files(tmp_path, small_field):
    """The small deck as a TOML file beside its field file."""
    small_field.save(tmp_path / "blob.bfld")
    d = dict(SMALL_DECK, field={"path": "blob.bfld"}, output={"write_hits": True})
    from tarvosk import _toml

    path = tmp_path / "small.toml"
    path.write_text(_toml.dumps(d))
    return path
