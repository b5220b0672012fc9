#!/usr/bin/env bash
# Whole-process figures of the utility modes: median wall time (hyperfine) and peak resident
# memory (GNU time) of a usage run and of INI runs of the built executable: one that creates the
# settings file, one that finds it in normal form already, and one that rewrites all five keys.
# Usage: bench/process.sh [build-dir]
set -euo pipefail
build=${1:-build}
exe=$(cd "$build" && pwd)/nivra
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/nivra"
cd "$work"
printf '[SYSTEM]\r\nloop=0x2\r\nwait=$3\r\nerrlog=00\r\nprint=+0\r\n[RS232C]\r\nbps= 9600\r\n' >odd.Ini
printf '[SYSTEM]\r\nloop=2\r\nwait=3\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\nbps=9600\r\n' >normal.Ini
hyperfine --warmup 20 --runs 300 -N --export-json times.json \
  --prepare 'true' --prepare 'rm -f nivra.Ini' --prepare 'cp normal.Ini nivra.Ini' \
  --prepare 'cp odd.Ini nivra.Ini' \
  -n usage './nivra' -n 'INI new file' './nivra INI' -n 'INI unchanged' './nivra INI' \
  -n 'INI rewrite' './nivra INI' >/dev/null
python3 - <<'PY'
import json
for r in json.load(open("times.json"))["results"]:
    print(f"{r['command']:<16} median {r['median']*1000:.2f} ms  mean {r['mean']*1000:.2f} ms")
PY
for args in "" "INI"; do
  kb=$(/usr/bin/time -f %M ./nivra $args 2>&1 >/dev/null | tail -1)
  printf '%-14s peak RSS %s KiB\n' "./nivra $args" "$kb"
done
