#!/usr/bin/env bash
# The main job: builds nivra and shows its utility modes in a temporary folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target nivra >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/build/nivra" "$work/nivra"
cd "$work"
show() {
  echo "\$ nivra $*"
  set +e
  ./nivra "$@" | sed 's/\r$//'
  local status=${PIPESTATUS[0]}
  set -e
  echo "(exit status $status)"
  echo
}
show
show INI
echo "--- nivra.Ini written beside the executable:"
sed 's/\r$//' nivra.Ini
