#!/usr/bin/env bash
# Installs what is needed, builds tarvosk and runs every test: the whole suite
# on the optimised build, then the GPU-free tests again under the address and
# undefined-behaviour sanitizers in a build without the Vulkan engine.
#
# Nothing may pass by not running: every ctest call fails when it selects no
# test, the release build must register every group of tests (the configure step
# fails otherwise), and the tools the tests drive must be present.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Without these the Python tests would not be registered and the viewer tests could not run.
for tool in /usr/bin/python3 xdotool Xvfb; do
  if ! command -v "$tool" >/dev/null; then echo "CI needs $tool (scripts/install-deps.sh)" >&2; exit 1; fi
done

# The optimised build with warnings as errors (the same build, no second one),
# with the GPU, viewer and Python tests all required.
cmake --preset release -DTARVOSK_WERROR=ON -DTARVOSK_REQUIRE_ALL_TESTS=ON
cmake --build --preset release
# The GPU tests run once, below, under the validation layer.
ctest --preset release -LE 'viewer|gpu' --no-tests=error

# A sweep through a real (single-node) Slurm.
bash scripts/test-cluster.sh

# The GPU tests once more with the Vulkan validation layer on; any message fails
# the run. First the proof that the layer runs and logs where we look: one
# deliberate mistake (tests/gpu/test_context.cpp) must reach the log. In the runs
# themselves ValidationLayer.LoadsWhenRequested fails unless the layer is loaded.
vk_log="$PWD/build/release/validation.log"
printf 'khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\nkhronos_validation.report_flags = error,warn,perf\nkhronos_validation.log_filename = %s\n' \
  "$vk_log" > build/release/vk_layer_settings.txt
export VK_LAYER_SETTINGS_PATH="$PWD/build/release/vk_layer_settings.txt"
rm -f "$vk_log"
VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation TARVOSK_EXPECT_VALIDATION_LAYER=1 TARVOSK_VALIDATION_MARKER=1 \
  build/release/tests/gpu_test_context --gtest_filter='ValidationLayer.*'
if ! grep -q 'VUID-VkBufferCreateInfo-usage-requiredbitmask' "$vk_log" 2>/dev/null; then
  echo "The Vulkan validation layer did not log the deliberate mistake to $vk_log: it is not running" >&2
  exit 1
fi
rm -f "$vk_log"
VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation TARVOSK_EXPECT_VALIDATION_LAYER=1 \
  ctest --preset release -L gpu --no-tests=error
if [ -s "$vk_log" ]; then cat "$vk_log" >&2; echo "Vulkan validation layer reported messages" >&2; exit 1; fi

# The viewer tests open a real window on a virtual X display, with the validation
# layer on; their screenshots are kept in build/release/screenshots.
display_file="$PWD/build/release/xvfb.display"
rm -f "$display_file"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" 2>build/release/xvfb.log &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
if [ ! -s "$display_file" ]; then cat build/release/xvfb.log >&2; echo "Xvfb did not start" >&2; exit 1; fi
DISPLAY=":$(cat "$display_file")" TARVOSK_REQUIRE_DISPLAY=1 \
  VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation ctest --preset release -L viewer -j 1 --no-tests=error
kill "$xvfb_pid" 2>/dev/null || true
trap - EXIT
if [ -s "$vk_log" ]; then cat "$vk_log" >&2; echo "Vulkan validation layer reported messages" >&2; exit 1; fi

# The GPU-free tests under the address and undefined-behaviour sanitizers, in a
# build without the Vulkan engine: `run` pushes on the CPU engine there (a small
# beam keeps it quick) and records that in metadata.json. The longest numerical
# end-to-end tests (instruction sets, the inversion round trip, the demo, the
# field models' box faces, the shipped decks' explain) ran in the optimised build
# above and are left out here (the asan test preset excludes them).
cmake --preset asan
cmake --build --preset asan
ctest --preset asan --no-tests=error
rm -rf build/asan/run_check
./build/asan/tarvosk run examples/zpinch_parallel.toml -o build/asan/run_check --set source.n_particles=2000 \
  2>build/asan/run_check.err
grep -q '"backend": "CPU"' build/asan/run_check/metadata.json
grep -q '"status": "complete"' build/asan/run_check/metadata.json
grep -q "Push engine: CPU" build/asan/run_check.err

# The readers under libFuzzer (clang 16, sanitizers): a bounded run per target; any crash fails.
bash scripts/fuzz.sh 15
