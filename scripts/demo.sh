#!/usr/bin/env bash
# Installs what is needed, builds tarvosk and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target tarvosk

./build/release/tarvosk --help
