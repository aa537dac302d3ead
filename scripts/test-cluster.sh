#!/usr/bin/env bash
# Runs the tests labelled "cluster" against a single-node Slurm started here
# (scripts/slurm-cluster.sh) and stops the daemons it started afterwards, also
# when a test fails. Expects the release build (scripts/test.sh builds it).
set -euo pipefail
cd "$(dirname "$0")/.."

state="$PWD/build/release/slurm-cluster"
bash scripts/slurm-cluster.sh stop "$state" >/dev/null 2>&1 || true
rm -rf "$state"
trap 'bash scripts/slurm-cluster.sh stop "$state"' EXIT
bash scripts/slurm-cluster.sh start "$state"
SLURM_CONF="$state/slurm.conf" TARVOSK_CLUSTER_TEST=1 ctest --preset release -L cluster --no-tests=error
