"""Type hints of tarvosk's extension module; the package tarvosk is its face
(see help(tarvosk)). Units: lengths in mm where a name says _mm, fields in tesla
(B) and V/m (E), energies in MeV, times in seconds."""

from typing import Any, Callable, Optional, Sequence

import numpy as np
import numpy.typing as npt

__version__: str

class Error(ValueError):
    """Bad input: a deck, an override, a field. The message is the command line's."""

class RunError(Error, RuntimeError):
    """A run that failed after it started (an engine step, writing its files)."""

class Field:
    def __init__(self, B: npt.NDArray[np.floating[Any]], E: Optional[npt.NDArray[np.floating[Any]]] = None, *,
                 bounds_mm: Sequence[float]) -> None:
        """B (tesla) and E (V/m) of shape (nx, ny, nz, 3), float32 or float64;
        bounds_mm (x_min, x_max, y_min, y_max, z_min, z_max) in mm."""
    @staticmethod
    def load(path: str) -> Field:
        """A BFLD field file or openPMD output."""
    def save(self, path: str) -> None:
        """Writes a BFLD field file."""
    @property
    def B(self) -> npt.NDArray[np.float32]:
        """B in tesla, (nx, ny, nz, 3), a read-only view."""
    @property
    def E(self) -> Optional[npt.NDArray[np.float32]]:
        """E in V/m, (nx, ny, nz, 3), a read-only view; None without E."""
    @property
    def shape(self) -> tuple[int, int, int]:
        """(nx, ny, nz) grid points."""
    @property
    def bounds_mm(self) -> tuple[float, float, float, float, float, float]:
        """The box in mm: (x_min, x_max, y_min, y_max, z_min, z_max)."""
    @property
    def B_range_T(self) -> tuple[float, float]:
        """(min, max) of |B| in tesla."""
    def line_integral(self, source: Optional[str], *, like: Optional[str], center_mm: Optional[Sequence[float]],
                      normal: Optional[Sequence[float]], up: Optional[Sequence[float]],
                      extent_mm: Optional[Sequence[float]], bins_y: int, bins_z: int,
                      scale_B: Optional[float]) -> dict[str, Any]:
        """∫B⊥ dl (T·mm, [z, y]) along straight rays with the axes y_mm, z_mm."""

def make_field(model: str, params: Sequence[tuple[str, str]]) -> Field:
    """An analytic model of `tarvosk field make`; params as (name, value text)."""

def field_models() -> list[tuple[str, str, dict[str, float]]]:
    """(name, summary, {parameter: default}) of every model; lengths in mm, currents in kA."""

class Deck:
    @staticmethod
    def load(path: str, strict: bool = False) -> Deck:
        """Reads and checks a TOML deck."""
    @staticmethod
    def from_text(text: str, path: str, strict: bool = False) -> Deck:
        """A deck from TOML text; `path` names it and the directory its files are in."""
    def set(self, key: str, value: str) -> None:
        """One `--set key=value`, checked as the command line checks it."""
    def copy(self) -> Deck: ...
    @property
    def path(self) -> str: ...
    @property
    def strict(self) -> bool: ...
    @property
    def text(self) -> str:
        """The TOML text (without the overrides)."""
    @property
    def overrides(self) -> list[tuple[str, str]]:
        """(canonical key, value text) of the overrides."""
    def resolved_config_json(self) -> str:
        """The resolved configuration (SI units: m, s, T) as JSON text."""
    def explain(self, field: Optional[Field] = None) -> dict[str, Any]:
        """config, field, summary (lines), warnings, notes, resolved_config (JSON text)."""

def supported_keys() -> str:
    """The keys `--set` takes, as its help lists them."""

class RunOutput:
    @property
    def counts(self) -> npt.NDArray[np.uint32]:
        """(rows, cols) protons per pixel, row = detector z, column = y; a read-only view."""
    @property
    def processed(self) -> npt.NDArray[np.float32]:
        """(rows, cols) after the detector response; computed once."""
    @property
    def hits(self) -> npt.NDArray[np.void]:
        """(id u4, y_mm f8, z_mm f8, energy_MeV f8, on_detector bool, direction f8[3]) per crossing of the
        detector plane, in particle order; id is the proton's generation index."""
    @property
    def outcomes(self) -> dict[str, int]:
        """protons, on_detector, off_detector, left_domain, out_of_steps, unfinished, hits_recorded."""
    @property
    def warnings(self) -> list[str]: ...
    @property
    def metadata(self) -> dict[str, Any]:
        """seed_used, n_particles, dt_s (s), max_steps, backend, device, threads, elapsed_s (s), ..."""
    @property
    def summary(self) -> list[str]: ...
    @property
    def run_dir(self) -> Optional[str]: ...
    @property
    def extent_mm(self) -> tuple[float, float, float, float]:
        """(y_min, y_max, z_min, z_max) of the detector in mm."""
    def save(self, root: str, overwrite: bool = False, argv: Sequence[str] = ...) -> str:
        """Writes a run directory; returns its path."""
    def quantity(self, quantity: str, axes: Optional[str], bin: int) -> dict[str, Any]:
        """quantity "counts", "fluence" (protons/mm²) or "contrast" (I/I₀ − 1) of the raw counts: values
        (float32 [rows, cols]), extent_mm, axes, label, y_label, z_label, magnification, limit (contrast)."""

    def lineout(self, along: str, at_mm: float, width_mm: Optional[float], quantity: str,
                axes: Optional[str]) -> dict[str, Any]:
        """`analyze --lineout` of the raw counts: position_mm, value, sigma, protons, undeflected (float64
        arrays), band_lo_mm, band_hi_mm, band_pixels, label, x_label."""

def run_dir_grid(path: str) -> dict[str, Any]:
    """A run directory's count grid (rows, cols) and detector (width_mm, height_mm), read and checked as
    `tarvosk render` reads them."""

def run_dir_quantity(path: str, quantity: str, axes: Optional[str], bin: int) -> dict[str, Any]:
    """RunOutput.quantity of a run directory, read as `tarvosk render` reads it."""

def run_dir_lineout(path: str, along: str, at_mm: float, width_mm: Optional[float], quantity: str,
                    axes: Optional[str]) -> dict[str, Any]:
    """RunOutput.lineout of a run directory, read as `tarvosk analyze` reads it."""

def run(deck: Deck, field: Optional[Field], backend: Optional[str], threads: Optional[int],
        progress: Optional[Callable[[int, int, float, bool], None]], out: Optional[str], overwrite: bool,
        argv: Sequence[str]) -> RunOutput:
    """One run on engine::Run without the GIL; progress gets (ended, total, elapsed_s, done)."""
