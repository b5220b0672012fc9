#!/usr/bin/env bash
# Whole-process figures of the utility modes: median wall time (hyperfine) and peak resident
# memory (GNU time) of a usage run and an INI run of the built executable.
# Usage: bench/process.sh [build-dir]
set -euo pipefail
build=${1:-build}
exe=$(cd "$build" && pwd)/nivra
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/nivra"
cd "$work"
hyperfine --warmup 20 --runs 300 -N --export-json times.json \
  './nivra' './nivra INI' >/dev/null
python3 - <<'PY'
import json
for r in json.load(open("times.json"))["results"]:
    print(f"{r['command']:<14} median {r['median']*1000:.2f} ms  mean {r['mean']*1000:.2f} ms")
PY
for args in "" "INI"; do
  kb=$(/usr/bin/time -f %M ./nivra $args 2>&1 >/dev/null | tail -1)
  printf '%-14s peak RSS %s KiB\n' "./nivra $args" "$kb"
done
