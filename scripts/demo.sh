#!/usr/bin/env bash
# Installs what is needed, builds tarvosk with the demo field files, and runs the
# shipped z-pinch deck end to end into a fresh run directory under runs/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tarvosk demo_fields

deck=examples/zpinch_parallel.toml
run_dir=runs/demo_$(date +%Y%m%d_%H%M%S)
./build/release/tarvosk run "$deck" -o "$run_dir"

echo
echo "Run directory: $run_dir"
echo "Radiograph:    $run_dir/images/radiograph.png"
