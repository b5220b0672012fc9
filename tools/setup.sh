#!/usr/bin/env bash
# Installs what NIVRA needs on a Debian machine (run as root).
#
#   tools/setup.sh           what the demo needs: a compiler, CMake and Ninja
#   tools/setup.sh --tests   also what the test suite needs: the test and benchmark libraries,
#                            the Windows cross compiler and Wine, the simulator's and the
#                            packages' tools, clang for the fuzz targets, and QEMU and
#                            busybox for the kernel layer's guest
set -euo pipefail
packages=(g++ cmake ninja-build)
case "${1:-}" in
  "") ;;
  --tests)
    packages+=(
      libgtest-dev libgmock-dev googletest libbenchmark-dev  # tests, benchmarks
      g++-mingw-w64-x86-64 wine wine64                       # Windows cross build, tests under Wine
      locales                                                # locales for the Windows text checks
      socat python3 python3-serial                           # pseudo-terminal and COM port tests
      ser2net                                                # network ports (run by the tests only)
      prometheus jq                                          # promtool for the metrics, jq for the run log
      hyperfine time                                         # whole-process benchmarks
      ccache                                                 # compiler cache for the suite's builds
      clang libclang-rt-14-dev                               # fuzz targets (libFuzzer)
      dpkg-dev fakeroot file lintian man-db groff systemd    # packages, man pages, unit files
      procps                                                 # ps: what the process list shows
      strace                                                 # the opens of a run, counted (e2e)
      qemu-system-x86 busybox-static cpio                    # the kernel layer's guest
    )
    ;;
  *)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac
missing=()
for p in "${packages[@]}"; do
  # Installed, not merely known (a removed package keeps its configuration files and its record).
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # ser2net is for the tests, which run it in the foreground on 127.0.0.1 only, and prometheus
  # only for its promtool: their packages must not start the system services (which listen on
  # the network) nor enable them for the next boot.
  new_ser2net=0
  [[ " ${missing[*]} " == *" ser2net "* || " ${missing[*]} " == *" prometheus "* ]] && new_ser2net=1
  policy=/usr/sbin/policy-rc.d
  held_policy=0
  if ((new_ser2net)) && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    held_policy=1
  fi
  apt-get update -qq
  status=0
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  ((held_policy)) && rm -f "$policy"
  ((status == 0)) || exit "$status"
  if ((new_ser2net)) && command -v systemctl >/dev/null; then
    systemctl disable --now ser2net.service prometheus.service >/dev/null 2>&1 || true
  fi
fi
