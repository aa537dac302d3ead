#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each for a bounded
# time on a seed corpus made from the repository's own examples; any crash,
# sanitizer report, leak or time-out fails the script. Findings are kept in
# build/fuzz/findings/. Usage: scripts/fuzz.sh [seconds per target, default 45]
#
# Debian 12's clang 16 does not announce the C++20 concepts level libstdc++ 12
# asks for before it offers <expected>; the "fuzz" preset passes that level
# explicitly (-D__cpp_concepts=202002L), and clang 16 handles what the header uses.
set -euo pipefail
# A seed pattern that matches nothing is an error, not a file named by the pattern.
shopt -s failglob
cd "$(dirname "$0")/.."

seconds="${1:-45}"
targets=(fuzz_deck fuzz_legacy_json fuzz_field fuzz_hit_table fuzz_set)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

build="$PWD/build/fuzz"
corpus="$build/corpus"
findings="$build/findings"
rm -rf "$corpus"
mkdir -p "$findings" "$corpus"/{fuzz_deck,fuzz_legacy_json,fuzz_field,fuzz_hit_table,fuzz_set}
# Every seed copied, every corpus non-empty: a fuzzer without its seeds would
# still run, and pass, on inputs it makes up.
cp examples/*.toml tests/fixtures/decks/*.toml "$corpus/fuzz_deck/"
cp data/*/*.json tests/fixtures/legacy/*.json "$corpus/fuzz_legacy_json/"
cp fuzz/seeds/field/* "$corpus/fuzz_field/"
cp fuzz/seeds/hit_table/* "$corpus/fuzz_hit_table/"
cp fuzz/seeds/set/* "$corpus/fuzz_set/"
for t in "${targets[@]}"; do
  if [ -z "$(ls -A "$corpus/$t")" ]; then echo "fuzz: the seed corpus of $t is empty" >&2; exit 1; fi
done

status=0
for t in "${targets[@]}"; do
  log="$findings/$t.log"
  echo "== $t: ${seconds} s"
  # -rss_limit_mb: a small input must never need much memory (unbounded reads).
  if "$build/fuzz/$t" "$corpus/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=65536 -artifact_prefix="$findings/$t-" -print_final_stats=1 >"$log" 2>&1; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "   ok: $runs executions, no crash"
  else
    status=1
    echo "   FAILED: see $log" >&2
    tail -n 40 "$log" >&2
  fi
done
exit "$status"
