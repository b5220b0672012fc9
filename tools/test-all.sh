#!/usr/bin/env bash
# The whole test suite, as CI runs it (.ci/run), or the stages named on the command line:
#   man        groff finds nothing to warn about
#   native     build/: Release build of every target, warnings as errors, all tests
#   asan       build-asan/: RelWithDebInfo, AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan       build-tsan/: RelWithDebInfo, ThreadSanitizer
#   win        build-win/: Release, mingw-w64 cross build, tests under Wine, the Windows checks
#   fuzz       every fuzz target for a bounded time (tools/fuzz-ci.sh)
#   packages   the .deb and the Windows .zip, installed, used and purged (tools/package-check.sh)
#
#   tools/test-all.sh                 every stage
#   tools/test-all.sh asan win        these stages only, one after the other
#
# The whole suite runs man and native first; then two lanes side by side, each stage's output in
# a log file of its own (build-logs/<stage>.log, printed whole when the stage fails): asan, then
# fuzz; and beside them the cross build with the Wine checks (which need only build/; one at a
# time, they take longest), then tsan. Each lane thus starts with a build while the other
# builds, and the two lanes take about as long. packages comes last: it
# needs build/ and build-win/ and reconfigures build/ on the way. The suite fails when any stage
# fails. A test layer registered in build/ runs in the native stage, whatever its label (the kernel
# layer among them: a QEMU guest on the kernel's own serial drivers).
#
# The tests wait on devices and timers far more than they compute: ctest runs more of them at a
# time than there are cores (NIVRA_TEST_JOBS, default 4 per core, at least 8 and at most 32). The
# Wine tests share one prefix: they run one at a time among themselves.
# Every folder is configured with the build type and options it needs, whatever it held before.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self=$root/tools/$(basename "$0")
cd "$root"
jobs=$(nproc)
test_jobs=${NIVRA_TEST_JOBS:-$((jobs * 4 < 8 ? 8 : (jobs * 4 > 32 ? 32 : jobs * 4)))}
export WINEPREFIX=${WINEPREFIX:-/tmp/nivra-wine}
logs=$root/build-logs
start=$SECONDS
all_stages=(man native asan tsan win fuzz packages)

say() { echo "=== $* (at $((SECONDS - start)) s)"; }

# Compiler cache, where installed: a second run of the suite rebuilds only what changed. Paths
# are taken relative to the checkout, so another clone of the same sources hits the cache too.
# Without it, a folder that used it before is told to stop.
launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER=)
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

configure() {  # dir, cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DNIVRA_WERROR=ON -DNIVRA_TESTS=ON "${launcher[@]}" "$@" >/dev/null
}

build_and_test() {  # dir, cmake arguments...
  local dir=$1; shift
  configure "$dir" "$@"
  cmake --build "$dir" -j"$jobs"
  # A test that hangs fails after its limit instead of holding up the whole run.
  ctest --test-dir "$dir" -j"$test_jobs" --output-on-failure --timeout 900
}

# The native Release folder, built (its tests are the native stage's): the Wine checks run its
# programs and the packages are made from it. Building it again is how a folder left behind by
# older sources is brought up to date before anything is compared with it.
native_options=(-DCMAKE_BUILD_TYPE=Release -DNIVRA_SANITIZE= -DNIVRA_BENCH=ON
                -DNIVRA_INSTALL_APPDIR=/opt/nivra)
build_native() {
  configure build "${native_options[@]}"
  cmake --build build -j"$jobs"
}

build_win() {
  # A folder first configured without the toolchain file would ignore it now: start it afresh.
  if [ -f build-win/CMakeCache.txt ] &&
     ! grep -q '^CMAKE_TOOLCHAIN_FILE.*mingw-w64' build-win/CMakeCache.txt; then
    rm -rf build-win
  fi
  # The Windows checks compare nivra.exe with the native build's program (NIVRA_NATIVE_BUILD_DIR).
  configure build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DNIVRA_NATIVE_BUILD_DIR="$root/build"
  cmake --build build-win -j"$jobs"
}

stage_man() {
  say "man pages: groff -man -ww"
  local page warnings
  for page in docs/man/*.1; do
    # groff reports warnings on standard error and still ends with status 0.
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || { echo "$warnings" >&2; echo "$page: groff warnings" >&2; return 1; }
  done
}

stage_native() {
  say "native: build/, Release"
  build_and_test build "${native_options[@]}"
}

stage_asan() {
  say "asan: build-asan/, RelWithDebInfo, AddressSanitizer + UndefinedBehaviorSanitizer"
  build_and_test build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIVRA_SANITIZE=address,undefined \
    -DNIVRA_BENCH=OFF
}

stage_tsan() {
  say "tsan: build-tsan/, RelWithDebInfo, ThreadSanitizer"
  # ThreadSanitizer cannot map its shadow memory under every address layout: run without
  # address-space randomisation.
  TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
    setarch "$(uname -m)" -R bash -c "set -euo pipefail; \
    $(declare -f configure build_and_test); jobs=$jobs; test_jobs=$test_jobs; \
    $(declare -p launcher); \
    build_and_test build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIVRA_SANITIZE=thread \
    -DNIVRA_BENCH=OFF"
}

stage_win() {
  say "win: build-win/, Release, mingw-w64, tests under Wine"
  build_native
  build_win
  # Every test of the cross build is in the wine layer: the unit, component and fuzz-replay
  # programs under Wine and the Windows checks (tests/wine/). They share one prefix: one at a time.
  ctest --test-dir build-win -L wine --output-on-failure
}

stage_fuzz() {
  say "fuzz: bounded libFuzzer runs (clang)"
  bash tools/fuzz-ci.sh
}

stage_packages() {
  say "packages: .deb and Windows .zip"
  build_native
  build_win
  bash tools/package-check.sh build build-win
}

# Runs stages one after the other in a process of their own, all output to one log file per
# stage; prints a stage's log when it fails and stops the lane there.
lane() {  # stages...
  local name
  for name in "$@"; do
    local began=$SECONDS
    if bash "$self" "$name" >"$logs/$name.log" 2>&1; then
      echo "=== $name passed in $((SECONDS - began)) s (log: build-logs/$name.log)"
    else
      echo "!!! $name failed after $((SECONDS - began)) s; its log, build-logs/$name.log:"
      cat "$logs/$name.log"
      echo "!!! end of build-logs/$name.log"
      return 1
    fi
  done
}

if [ $# -gt 0 ]; then
  for name in "$@"; do
    case " ${all_stages[*]} " in
      *" $name "*) ;;
      *) echo "unknown stage $name; the stages: ${all_stages[*]}" >&2; exit 2 ;;
    esac
  done
  for name in "$@"; do "stage_$name"; done
  say "$* passed"
  exit 0
fi

mkdir -p "$logs"
stage_man
stage_native
say "lane (asan, fuzz) beside lane (win, tsan)"
lane asan fuzz & first=$!
lane win tsan & second=$!
failed=0
wait "$first" || failed=1
wait "$second" || failed=1
[ "$failed" = 0 ] || { echo "!!! a stage failed: see above ($((SECONDS - start)) s)"; exit 1; }
stage_packages
echo "=== all test runs passed ($((SECONDS - start)) s)"
