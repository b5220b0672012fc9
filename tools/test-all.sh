#!/usr/bin/env bash
# The whole test suite: native, AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer,
# and the Windows cross build with its tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

build_and_test() {  # name, extra cmake arguments...
  local dir=$1; shift
  echo "=== $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure
}

build_and_test build
build_and_test build-asan -DNIVRA_SANITIZE=address,undefined -DNIVRA_BENCH=OFF
# ThreadSanitizer cannot map its shadow memory under every address layout: run without
# address-space randomisation.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
  setarch "$(uname -m)" -R bash -c "$(declare -f build_and_test); jobs=$jobs; \
  build_and_test build-tsan -DNIVRA_SANITIZE=thread -DNIVRA_BENCH=OFF"

echo "=== build-win (mingw-w64, tests under Wine)"
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build build-win -j"$jobs"
ctest --test-dir build-win --output-on-failure
bash tools/windows-check.sh build build-win
# The Windows serial driver on a COM port that Wine maps to a pseudo-terminal.
WINEPREFIX=${WINEPREFIX:-/tmp/nivra-wine} python3 tools/wine_port_test.py build-win/nivra_wine_port_test.exe
echo "=== all test runs passed"
