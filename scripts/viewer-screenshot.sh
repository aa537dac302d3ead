#!/usr/bin/env bash
# Regenerates the README's picture of the viewer (docs/images/viewer.png): runs
# the viewer test that drives a z-pinch run with the field volume, the proton
# tracks and the radiograph pane (on a virtual X display when there is none) and
# copies the screenshot it keeps. Needs Xvfb (xvfb-run), xdotool and ImageMagick,
# as the viewer tests do. scripts/gallery.sh calls it.
#
#   scripts/viewer-screenshot.sh [build_dir]   (default: build/release; build it first)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
test_exe="$build/tests/viewer_test_viewer_app"
shot="$build/screenshots/viewer_scene.png"
if [ ! -x "$test_exe" ]; then
  echo "viewer-screenshot: $test_exe not found; build first: cmake --build --preset release" >&2
  exit 1
fi
run=()
if [ -z "${DISPLAY:-}" ]; then run=(xvfb-run -a -s "-screen 0 1920x1080x24"); fi
rm -f "$shot"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! TARVOSK_REQUIRE_DISPLAY=1 "${run[@]}" "$test_exe" \
    --gtest_filter='ViewerApp.TranslucentFieldTracksRadiographPaneAndProgressBySteps' >"$log" 2>&1; then
  cat "$log" >&2
  echo "viewer-screenshot: the viewer test failed" >&2
  exit 1
fi
if [ ! -s "$shot" ]; then
  echo "viewer-screenshot: the test kept no $shot (is ImageMagick's import installed?)" >&2
  exit 1
fi
mkdir -p docs/images
cp "$shot" docs/images/viewer.png
echo "viewer test              -> docs/images/viewer.png"
