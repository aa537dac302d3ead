"""Progress of a run: a tqdm bar (a widget in notebooks that have ipywidgets),
a plain line on standard error without tqdm, or the caller's own callback."""

import sys


def _tqdm():
    try:
        import tqdm.std
    except ImportError:
        return None
    try:
        from IPython import get_ipython

        if get_ipython() is not None and "IPKernelApp" in get_ipython().config:
            import ipywidgets  # noqa: F401  (tqdm.notebook needs it)
            import tqdm.notebook

            return tqdm.notebook.tqdm
    except Exception:
        pass
    return tqdm.std.tqdm


class Bar:
    """Calls as (ended, total, elapsed_s, done); closes itself when done."""

    def __init__(self, label="protons"):
        self._label = label
        self._bar = None
        self._plain_last = -1
        self._tqdm = _tqdm()

    def __call__(self, ended, total, elapsed_s, done):
        if self._tqdm is not None:
            if self._bar is None:
                self._bar = self._tqdm(total=total, unit=" protons", desc="tarvosk", leave=True)
            self._bar.n = min(ended, total)
            self._bar.refresh()
            if done:
                self.close()
            return
        pct = int(100 * ended / total) if total else 100
        if pct != self._plain_last or done:
            self._plain_last = pct
            sys.stderr.write(f"\rtarvosk: {ended}/{total} {self._label} ended ({pct}%) {elapsed_s:.1f} s")
            if done:
                sys.stderr.write("\n")
            sys.stderr.flush()

    def close(self):
        if self._bar is not None:
            self._bar.close()
            self._bar = None


def make(progress):
    """None for no progress; a Bar for True; the callable itself otherwise."""
    if progress is True:
        return Bar()
    if not progress:
        return None
    if callable(progress):
        return progress
    raise TypeError("progress is True, False or a callable (ended, total, elapsed_s, done)")
