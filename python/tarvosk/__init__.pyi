"""Type hints of the tarvosk package. Units: lengths in mm (names ending _mm),
B in tesla, E in V/m, energies in MeV, times in seconds (elapsed_s, dt_s)."""

import os
from typing import Any, Callable, Iterable, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from . import field as field
from .field import Field as Field

__version__: str

class Error(ValueError):
    """Bad input (a deck, an override, a field), with the command line's message."""

class RunError(Error, RuntimeError):
    """A run that failed after it started."""

PathLike = Union[str, os.PathLike[str]]
Progress = Union[bool, Callable[[int, int, float, bool], Any]]

class Deck:
    @classmethod
    def load(cls, path: PathLike, *, strict: bool = False) -> Deck:
        """Reads and checks a TOML deck; its field files are found beside it."""
    @classmethod
    def from_dict(cls, tables: dict[str, Any], *, base_dir: Optional[PathLike] = None, strict: bool = False) -> Deck:
        """A deck from its tables (keys as in TOML decks, units in the names)."""
    def set(self, key: str, value: Any) -> Deck:
        """One `--set key=value`, with its checks (source.energy_MeV in MeV, ...)."""
    def copy(self) -> Deck: ...
    @property
    def path(self) -> str: ...
    @property
    def text(self) -> str: ...
    @property
    def overrides(self) -> dict[str, str]: ...
    def to_dict(self) -> dict[str, Any]: ...
    def resolved(self) -> dict[str, Any]:
        """The resolved configuration in SI units (m, s, J)."""
    def explain(self, field: Optional[Field] = None, *, quiet: bool = False) -> dict[str, Any]:
        """Prints and returns what `tarvosk explain` prints."""

class Radiograph:
    counts: npt.NDArray[np.uint32]
    """(rows, cols) protons per pixel (detector.pixels = [cols, rows], default 1024 × 1024); row = detector z
    (row 0 most negative), column = y."""
    hits: Optional[npt.NDArray[np.void]]
    """Structured: id (u4), y_mm, z_mm (f8, mm), energy_MeV (f8, MeV), in particle order."""
    outcomes: dict[str, int]
    """protons, on_detector, off_detector, left_domain, out_of_steps, unfinished."""
    warnings: list[str]
    metadata: dict[str, Any]
    extent_mm: tuple[float, float, float, float]
    """(y_min, y_max, z_min, z_max) of the detector in mm (imshow's extent)."""
    run_dir: Optional[str]
    @property
    def processed(self) -> npt.NDArray[np.float32]:
        """(rows, cols) counts after the detector response (blur, background, noise)."""
    @property
    def pixel_mm(self) -> tuple[float, float]: ...
    def axes_mm(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
    def bin(self, factor: int, processed: bool = False) -> npt.NDArray[Any]: ...
    def lineout(self, axis: str = "y", at_mm: float = 0.0, width_mm: Optional[float] = None,
                processed: bool = False, *, quantity: str = "counts", axes: Optional[str] = None,
                sigma: bool = False) -> tuple[npt.NDArray[np.float64], ...]:
        """(positions in mm, values[, Poisson 1σ]) along `axis` ("y"/"z") through the band at the other
        coordinate = at_mm (mm), width_mm wide (default one pixel); values in protons per pixel, protons/mm²
        ("fluence") or I/I₀ − 1 ("contrast"). As `tarvosk analyze RUN --lineout`."""
    def fluence(self, axes: Optional[str] = None, *, bin: int = 1) -> npt.NDArray[np.float32]:
        """(rows/bin, cols/bin) protons per mm² of the plane of `axes` ("detector" or "object": the plane
        through the field box's centre, where the fluence is M² times the detector's); default the deck's
        [render] axes, else "detector". As `tarvosk render RUN --quantity fluence`."""
    def contrast(self, *, bin: int = 1) -> npt.NDArray[np.float32]:
        """(rows/bin, cols/bin) I/I₀ − 1, dimensionless: raw counts against the undeflected expectation I₀
        of the source; NaN where I₀ = 0. As `tarvosk render RUN --quantity contrast`."""
    def extent(self, axes: str = "detector") -> tuple[float, float, float, float]:
        """(y_min, y_max, z_min, z_max) in mm in the detector or the object plane."""
    def plot(self, ax: Any = None, processed: bool = False, log: bool = False, cmap: Optional[str] = None,
             colorbar: bool = True, *, quantity: str = "counts", axes: Optional[str] = None, bin: int = 1,
             **imshow: Any) -> Any:
        """imshow with axes in mm and a colour bar; quantity "counts", "fluence" (protons/mm²) or
        "contrast" (I/I₀ − 1)."""
    def save(self, run_dir: PathLike, *, overwrite: bool = False) -> str: ...

class Sweep(list[Radiograph]):
    key: str
    values: list[Any]
    @property
    def counts(self) -> npt.NDArray[np.uint32]: ...
    def to_xarray(self, processed: bool = False) -> Any: ...

def run(deck: Union[Deck, dict[str, Any], PathLike], field: Optional[Field] = None, backend: Optional[str] = None,
        threads: Optional[int] = None, progress: Progress = True, out: Optional[PathLike] = None, *,
        overwrite: bool = False) -> Radiograph:
    """Runs a deck on tarvosk's engine as `tarvosk run` does."""

def sweep(deck: Union[Deck, dict[str, Any], PathLike], key: str, values: Iterable[Any], field: Optional[Field] = None,
          *, out: Optional[PathLike] = None, **run_args: Any) -> Sweep:
    """One run per value of a `--set` key."""

def load_run(path: PathLike) -> Radiograph:
    """The Radiograph of a run directory."""
