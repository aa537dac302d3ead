#!/usr/bin/env bash
# Regenerates the README's gallery: runs every shipped example deck
# (examples/*.toml) with the built tarvosk on the CPU engine, which gives the same
# image on every machine for a deck with a seed, and copies each run's annotated
# figure (images/radiograph_figure.png) to docs/images/<deck name>.png, scaled to
# 560 pixels wide with a 64-colour palette so the repository stays small
# (Debian's python3-pil).
#
#   scripts/gallery.sh [build_dir]      (default: build/release; build it first)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
exe="$build/tarvosk"
if [ ! -x "$exe" ]; then
  echo "gallery: $exe not found; build first: cmake --preset release && cmake --build --preset release" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p docs/images
for deck in examples/*.toml; do
  name=$(basename "$deck" .toml)
  start=$(date +%s%N)
  if ! TARVOSK_LOG=warn "$exe" run "$deck" --backend cpu -o "$work/$name" 2>"$work/$name.log"; then
    cat "$work/$name.log" >&2
    echo "gallery: $deck failed" >&2
    exit 1
  fi
  /usr/bin/python3 - "$work/$name/images/radiograph_figure.png" "docs/images/$name.png" <<'PY'
import sys
from PIL import Image
image = Image.open(sys.argv[1]).convert("RGB")
width = 560
image = image.resize((width, round(image.height * width / image.width)), Image.LANCZOS)
image.quantize(colors=64, method=Image.Quantize.MEDIANCUT).save(sys.argv[2], optimize=True)
PY
  ms=$((($(date +%s%N) - start) / 1000000))
  printf '%-24s %3d.%01d s  -> docs/images/%s.png\n' "$name" $((ms / 1000)) $((ms % 1000 / 100)) "$name"
  # Warnings a deck gives are worth seeing next to its picture.
  grep -h " WARN " "$work/$name.log" | sed 's/^/    /' || true
done

# The viewer's picture, from the screenshot the viewer test keeps.
scripts/viewer-screenshot.sh "$build"
