#!/usr/bin/env bash
# Bounded fuzzing for CI: builds every fuzz target with clang (libFuzzer, ASan, UBSan) and runs
# each for a fixed time, starting from its seed corpus and saved findings. A finding fails the
# stage: the input is saved under the build folder and shown here, ready to be added to
# fuzz/<target>/regressions/ together with the fix.
#
#   tools/fuzz-ci.sh [SECONDS_PER_TARGET]     (default 30, or NIVRA_FUZZ_SECONDS)
#
# NIVRA_FUZZ_BUILD names the build folder (default build-fuzz).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-${NIVRA_FUZZ_SECONDS:-30}}
build=${NIVRA_FUZZ_BUILD:-build-fuzz}
jobs=${NIVRA_JOBS:-$(nproc)}

echo "=== fuzz: building the fuzz targets with clang"
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build" -G Ninja -DNIVRA_FUZZ=ON \
  -DNIVRA_TESTS=OFF -DNIVRA_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_targets
# The build knows its fuzz targets: fuzz/CMakeLists.txt lists them there.
mapfile -t targets <"$build/fuzz/targets.txt"
[ "${#targets[@]}" -ne 0 ] || { echo "!!! fuzz: the build lists no fuzz targets"; exit 1; }
echo "=== fuzz: targets ${targets[*]}"

failed=()
for name in "${targets[@]}"; do
  work=$build/fuzz-run/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  options=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048
           -print_final_stats=1 -artifact_prefix="$work/findings/")
  [ -f "fuzz/$name/$name.dict" ] && options+=(-dict="fuzz/$name/$name.dict")
  inputs=("$work/corpus" "fuzz/$name/corpus")
  [ -d "fuzz/$name/regressions" ] && inputs+=("fuzz/$name/regressions")
  echo "=== fuzz: $name for ${seconds}s"
  status=0
  "$build/fuzz/fuzz_$name" "${options[@]}" "${inputs[@]}" >"$work/log" 2>&1 || status=$?
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|INFO: Seed)' \
    "$work/log" || true
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/findings")" ]; then
    failed+=("$name")
    echo "!!! fuzz: $name found a failing input (exit status $status); its report:"
    grep -E -A40 'property broken|ERROR: |runtime error' "$work/log" | head -60 || tail -40 "$work/log"
    for finding in "$work/findings"/*; do
      [ -e "$finding" ] || continue
      echo "!!! saved: $root/$finding ($(wc -c <"$finding") bytes), base64:"
      base64 -w 76 "$finding" | head -40
    done
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "=== fuzz: findings in ${failed[*]}: fix them and add each input to fuzz/<target>/regressions/"
  exit 1
fi
echo "=== fuzz: no findings"
