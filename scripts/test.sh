#!/usr/bin/env bash
# Installs what is needed, builds tarvosk and runs every test: the whole suite
# on the optimised build, then the GPU-free tests again under the address and
# undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset release
cmake --build --preset release
ctest --preset release

cmake --preset asan
cmake --build --preset asan
ctest --preset asan
