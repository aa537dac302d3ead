#!/usr/bin/python3
"""Accuracy and speed of `tarvosk invert` on fields with a known ∫B dl.

For each field (a Gaussian magnetic blob, a toroidal ring field, a z-pinch seen
end-on in a slab; all made by `tarvosk field make`), the amplitude is set so that
the true map has the wanted contrast parameter mu (1 - the smallest eigenvalue
of the proton map's Jacobian; caustics form at mu >= 1), the radiograph is
simulated by `tarvosk run` with about 1000 protons per inversion bin, and both
methods invert it. The error is the relative L2 error of ∫B⊥ dl over the
interior (a 10% border excluded) against `tarvosk field line-integral`. The
Monge–Ampère inversions are checked by the round trip (--check). A folded map
(mu = 2.5) must be flagged, and a 512 x 512 Monge–Ampère inversion is timed.

    /usr/bin/python3 bench/inversion_accuracy.py build/release/tarvosk /tmp/inversion-bench

Options: --protons N (per run, default 30000000), --quick (fewer cases, fewer
protons), --cases A,B (only the named cases, e.g. blob_0.6,torus_0.9; the
512 x 512 timing needs blob_0.6), --figures DIR (copy the figures of the blob at mu = 0.6 there),
--lock CMD (the machine-wide lock each simulation and inversion is run under,
default `tlock` when it is on PATH; "" for none).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import h5py
import numpy as np

SOURCE_OBJECT_MM = 50.0
OBJECT_DETECTOR_MM = 150.0
MAGNIFICATION = (SOURCE_OBJECT_MM + OBJECT_DETECTOR_MM) / SOURCE_OBJECT_MM
BRHO_TMM = 556.2  # 14.7 MeV protons, T·mm
HALF_FOV_MM = 10.0  # object plane
BINS = 128

FIELDS = {
    "blob": ["blob", "--param", "radius_mm=2", "--param", "y0_mm=0.6", "--param", "z0_mm=-0.4",
             "--param", "nx=49", "--param", "half_x_mm=6"],
    "torus": ["torus", "--param", "major_radius_mm=4", "--param", "minor_radius_mm=1.2", "--param", "y0_mm=-0.5",
              "--param", "z0_mm=0.3", "--param", "nx=33", "--param", "half_x_mm=4"],
    "pinch_slab": ["pinch_slab", "--param", "current_kA=1", "--param", "radius_mm=1.5", "--param", "return_mm=6",
                   "--param", "return_width_mm=0.8", "--param", "half_width_mm=2", "--param", "edge_mm=0.5",
                   "--param", "y0_mm=0.4", "--param", "z0_mm=0.5", "--param", "nx=33", "--param", "half_x_mm=4"],
}
GRID = ["--param", "ny=161", "--param", "nz=161", "--param", "half_y_mm=10", "--param", "half_z_mm=10"]


def deck(field, protons, parallel=False):
    if parallel:
        source = ('type = "parallel"\ncenter_mm = [-50.0, 0.0, 0.0]\ndirection = [1.0, 0.0, 0.0]\n'
                  'beam_radius_mm = 15.0\n')
        detector = 2.0 * HALF_FOV_MM
    else:
        source = 'type = "point"\nposition_mm = [-50.0, 0.0, 0.0]\ncone_half_angle_deg = 16.5\n'
        detector = 2.0 * HALF_FOV_MM * MAGNIFICATION
    return (f'name = "bench"\n[field]\npath = "{field}"\n[source]\n{source}energy_MeV = 14.7\n'
            f'n_particles = {protons}\n[detector]\ncenter_mm = [150.0, 0.0, 0.0]\n'
            f'width_mm = {detector}\nheight_mm = {detector}\n')


LOCK = []


def run(cmd, log):
    cmd = LOCK + cmd
    with open(log, "w") as out:
        started = time.time()
        code = subprocess.call(cmd, stdout=out, stderr=subprocess.STDOUT)
    if code != 0:
        sys.exit(f"failed ({code}): {' '.join(cmd)}; see {log}")
    return time.time() - started


def load(path):
    with h5py.File(path) as f:
        return {k: f[k][:] for k in ("int_B_y", "int_B_z", "y_mm", "z_mm")}


def contrast(jy, jz, h, magnification):
    """mu of the map x = xi + (l_d/M)·alpha, alpha = (-J_z, J_y)/Brho."""
    k = OBJECT_DETECTOR_MM / magnification / BRHO_TMM
    dy, dz = -jz * k, jy * k
    a11 = 1 + np.gradient(dy, h, axis=1)
    a22 = 1 + np.gradient(dz, h, axis=0)
    a12 = 0.5 * (np.gradient(dy, h, axis=0) + np.gradient(dz, h, axis=1))
    lam = 0.5 * (a11 + a22) - np.sqrt(0.25 * (a11 - a22) ** 2 + a12 ** 2)
    return 1.0 - lam.min()


def rel_l2(inv, truth):
    n, m = inv["int_B_y"].shape
    s = (slice(n // 10, n - n // 10), slice(m // 10, m - m // 10))
    num = ((inv["int_B_y"] - truth["int_B_y"])[s] ** 2 + (inv["int_B_z"] - truth["int_B_z"])[s] ** 2).sum()
    den = (truth["int_B_y"][s] ** 2 + truth["int_B_z"][s] ** 2).sum()
    return float(np.sqrt(num / den))


def metadata(out):
    with open(os.path.join(out, "metadata.json")) as f:
        return json.load(f)["inversion"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("tarvosk")
    p.add_argument("work")
    p.add_argument("--protons", type=int, default=30_000_000)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--figures")
    p.add_argument("--cases", help="comma-separated case names to run (blob_0.6, torus_0.9, blob_0.6_parallel, ...)")
    p.add_argument("--lock", default="tlock" if shutil.which("tlock") else "")
    a = p.parse_args()
    LOCK[:] = a.lock.split()
    exe = os.path.abspath(a.tarvosk)
    os.makedirs(a.work, exist_ok=True)
    os.chdir(a.work)
    protons = a.protons // 10 if a.quick else a.protons
    cases = [("blob", 0.6, False), ("blob", 0.9, False), ("torus", 0.6, False), ("torus", 0.9, False),
             ("pinch_slab", 0.6, False), ("pinch_slab", 0.9, False), ("blob", 0.6, True), ("blob", 2.5, False)]
    if a.quick:
        cases = [("blob", 0.6, False), ("blob", 2.5, False)]
    if a.cases:
        wanted = a.cases.split(",")
        cases = [c for c in cases if f"{c[0]}_{c[1]}{'_parallel' if c[2] else ''}" in wanted]
        if not cases:
            sys.exit(f"no case matches --cases {a.cases}")
    results = []
    for name, mu, parallel in cases:
        tag = f"{name}_{mu}{'_parallel' if parallel else ''}"
        field = f"{name}.bfld"
        if not os.path.exists(field):
            run([exe, "field", "make", *FIELDS[name], *GRID, "-o", field], f"{name}_make.log")
        magnification = 1.0 if parallel else MAGNIFICATION
        # The unit field's contrast fixes the amplitude.
        unit = f"{name}_unit{'_parallel' if parallel else ''}.h5"
        source = "parallel:1,0,0" if parallel else "point:-50,0,0"
        run([exe, "field", "line-integral", field, "--source", source, "--normal", "1,0,0", "--center-mm", "0,0,0",
             "--extent-mm", f"{HALF_FOV_MM},{HALF_FOV_MM}", "--bins", str(BINS), "-o", unit], f"{tag}_unit.log")
        t = load(unit)
        h = t["y_mm"][1] - t["y_mm"][0]
        scale = mu / contrast(t["int_B_y"], t["int_B_z"], h, magnification)
        with open(f"{tag}.toml", "w") as f:
            f.write(deck(field, protons, parallel))
        run_dir = f"{tag}_run"
        run([exe, "run", f"{tag}.toml", "-o", run_dir, "--overwrite", "--backend", "cpu", "--set",
                     f"field.scale_B={scale!r}"], f"{tag}_run.log")
        row = {"case": tag, "mu": mu, "scale_B": scale}
        folded = mu >= 1.0
        for method in ("monge-ampere", "linear"):
            out = f"{tag}_{method}"
            cmd = [exe, "invert", run_dir, "-o", out, "--overwrite", "--method", method, "--bin", "8"]
            if method == "monge-ampere" and not folded:
                cmd.append("--check")
            run(cmd, f"{out}.log")
            meta = metadata(out)
            truth = f"{out}_truth.h5"
            run([exe, "field", "line-integral", field, "--like", f"{out}/inversion.h5", "-o", truth], f"{out}_truth.log")
            inv, tr = load(f"{out}/inversion.h5"), load(truth)
            row[method] = {
                "rel_l2": round(rel_l2(inv, tr), 4),
                "counts_per_bin": round(meta["counts_per_bin"]["mean"], 1),
                "mu_recovered": round(meta["result"]["contrast_parameter"], 3),
                "fold_share": meta["result"]["fold_share"],
                "solve_s": round(meta["timings_s"]["solve"], 3),
            }
            if "check" in meta:
                row[method]["check_chi2_per_dof"] = round(meta["check"]["chi2_per_dof"], 3)
                row[method]["check_limit"] = round(meta["check"]["chi2_limit"], 3)
                row[method]["check_verdict"] = meta["check"]["verdict"]
        if not folded:
            h_truth = load(f"{tag}_monge-ampere_truth.h5")
            row["mu_true"] = round(contrast(h_truth["int_B_y"], h_truth["int_B_z"], h, magnification), 3)
        results.append(row)
        print(json.dumps(row), flush=True)
        if a.figures and tag == "blob_0.6":
            os.makedirs(a.figures, exist_ok=True)
            shutil.copy(f"{run_dir}/images/radiograph_figure.png", os.path.join(a.figures, "invert_radiograph.png"))
            shutil.copy(f"{tag}_monge-ampere/images/inversion.png", os.path.join(a.figures, "invert_field.png"))
            shutil.copy(f"{tag}_monge-ampere/images/check_difference.png", os.path.join(a.figures, "invert_check.png"))

    # 512 x 512 bins: the blob's run binned 2 x 2, timed with its peak memory.
    speed = None
    if os.path.isdir("blob_0.6_run"):
        run(["/usr/bin/time", "-f", "%e %M", exe, "invert", "blob_0.6_run", "-o", "blob_512", "--overwrite", "--bin", "2"],
            "blob_512.log")
        with open("blob_512.log") as f:
            wall, rss_kib = f.read().strip().splitlines()[-1].split()
        meta = metadata("blob_512")
        speed = {"bins": f"{meta['grid']['cols']}x{meta['grid']['rows']}", "wall_s": float(wall),
                 "solve_s": round(meta["timings_s"]["solve"], 2), "peak_rss_MiB": round(int(rss_kib) / 1024, 1),
                 "newton_iterations": meta["solver"]["total_iterations"], "gmres": meta["solver"]["krylov_iterations"]}
        print(json.dumps({"speed_512": speed}), flush=True)
    with open("results.json", "w") as f:
        json.dump({"cases": results, "speed_512": speed}, f, indent=2)

    print("\n| case | mu true | MA rel. L2 | linear rel. L2 | MA mu | fold share | check chi2/dof (limit) |")
    print("|---|---|---|---|---|---|---|")
    for r in results:
        ma, lin = r["monge-ampere"], r["linear"]
        check = f"{ma['check_chi2_per_dof']} ({ma['check_limit']}) {ma['check_verdict']}" if "check_chi2_per_dof" in ma else "—"
        print(f"| {r['case']} | {r.get('mu_true', r['mu'])} | {ma['rel_l2']:.3f} | {lin['rel_l2']:.3f} | "
              f"{ma['mu_recovered']} | {ma['fold_share']:.4f} | {check} |")
    if speed:
        print(f"\n512x512 Monge–Ampère: {speed['wall_s']} s wall ({speed['solve_s']} s solve), "
              f"peak RSS {speed['peak_rss_MiB']} MiB")


if __name__ == "__main__":
    main()
