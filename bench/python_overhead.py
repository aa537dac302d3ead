"""Whole-run time of the same deck from Python (tarvosk.run) and from the
command line (tarvosk run), both on the CPU engine, best of a few repeats.

    PYTHONPATH=build/release/python python3 bench/python_overhead.py \
        [--bin build/release/tarvosk] [--protons 1000000] [--repeats 3]

The deck is examples/zpinch_parallel.toml with source.n_particles set; the
command line writes its run directory (as a user's run does), Python returns
the arrays (counts and hits) without writing one.
"""

import argparse
import pathlib
import subprocess
import tempfile
import time

import tarvosk

ROOT = pathlib.Path(__file__).resolve().parents[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build" / "release" / "tarvosk"))
    ap.add_argument("--protons", type=int, default=1000000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--deck", default=str(ROOT / "examples" / "zpinch_parallel.toml"))
    args = ap.parse_args()

    deck = tarvosk.Deck.load(args.deck).set("source.n_particles", args.protons).set("source.seed", 1)
    cli_times, py_times, py_out_times = [], [], []
    for _ in range(args.repeats):
        with tempfile.TemporaryDirectory() as tmp:
            start = time.perf_counter()
            subprocess.run([args.bin, "run", args.deck, "-o", f"{tmp}/run", "--backend", "cpu",
                            "--set", f"source.n_particles={args.protons}", "--set", "source.seed=1"],
                           check=True, capture_output=True)
            cli_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        rg = tarvosk.run(deck, backend="cpu", progress=False)
        _ = rg.counts, rg.hits
        py_times.append(time.perf_counter() - start)
        with tempfile.TemporaryDirectory() as tmp:
            start = time.perf_counter()
            tarvosk.run(deck, backend="cpu", progress=False, out=f"{tmp}/run")
            py_out_times.append(time.perf_counter() - start)
    cli, py, py_out = min(cli_times), min(py_times), min(py_out_times)
    print(f"{args.protons} protons, {pathlib.Path(args.deck).name}, CPU engine, best of {args.repeats}")
    print(f"  tarvosk run:  {cli:.3f} s")
    print(f"  tarvosk.run:  {py:.3f} s  ({100 * (py / cli - 1):+.1f} % against the command line; no files)")
    print(f"  tarvosk.run(out=...): {py_out:.3f} s  ({100 * (py_out / cli - 1):+.1f} %; the same run directory)")


if __name__ == "__main__":
    main()
