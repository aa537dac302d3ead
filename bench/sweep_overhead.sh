#!/usr/bin/env bash
# Overhead per sweep point beyond the run itself, for 20 small points: the wall
# time of the whole sweep minus the runs' own total_runtime_s, over 20. Local
# always; on Slurm too when sbatch is on PATH (start a test cluster with
# scripts/slurm-cluster.sh and export its SLURM_CONF first).
#   bench/sweep_overhead.sh [path/to/tarvosk]
set -euo pipefail
bin=$(realpath "${1:-build/release/tarvosk}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
import struct
n = 8
header = b"BFLD" + struct.pack("<4I", 1, n, n, n) + struct.pack("<6f", -0.01, 0.01, -0.01, 0.01, -0.01, 0.01)
header += b"\0" * (64 - len(header))
open("field.bfld", "wb").write(header + struct.pack("<3f", 0, 0.2, 0) * n ** 3)
open("deck.toml", "w").write(
    'name = "overhead"\n[field]\npath = "field.bfld"\n[source]\ntype = "parallel"\nbeam_radius_mm = 8.0\n'
    'source_distance_mm = 15.0\nenergy_MeV = 14.7\nseed = 1\nn_particles = 2000\n'
    '[detector]\ncenter_mm = [30.0, 0.0, 0.0]\nwidth_mm = 40.0\nheight_mm = 40.0\n'
    '[numerics]\ndt_ps = 2.0\nmax_steps = 2000\n')
PY

runtime_sum() {  # total_runtime_s of every point
  python3 -c 'import json,sys,glob; print(sum(json.load(open(f))["performance"]["total_runtime_s"] for f in glob.glob(sys.argv[1]+"/*/metadata.json")))' "$1"
}
report() {  # name wall_seconds sweep_dir
  local runs
  runs=$(runtime_sum "$3")
  python3 -c "import sys; w,r=float(sys.argv[2]),float(sys.argv[3]); print(f'{sys.argv[1]:6s} wall {w:6.2f} s  runs {r:6.2f} s  overhead per point {(w-r)/20*1000:7.1f} ms')" "$1" "$2" "$runs"
}

start=$(date +%s.%N)
"$bin" sweep deck.toml --replicas 20 -o local >/dev/null 2>&1
end=$(date +%s.%N)
report local "$(python3 -c "import sys; print(float(sys.argv[2])-float(sys.argv[1]))" "$start" "$end")" local

if command -v sbatch >/dev/null; then
  start=$(date +%s.%N)
  "$bin" sweep deck.toml --replicas 20 --executor slurm -o slurm >/dev/null 2>&1
  until "$bin" sweep status slurm 2>/dev/null | grep -q '^Done: *[0-9]'; do sleep 0.2; done
  end=$(date +%s.%N)
  report slurm "$(python3 -c "import sys; print(float(sys.argv[2])-float(sys.argv[1]))" "$start" "$end")" slurm
fi
