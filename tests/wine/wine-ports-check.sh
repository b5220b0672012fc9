#!/bin/bash
# Checks `nivra.exe PORTS` under Wine: the COM ports that the Wine prefix maps are listed, by
# number, with their holders unknown (Windows cannot tell them without opening the port), beside
# the network ports of the settings' [PORTS]; the exit status is 0.
#
#   tests/wine/wine-ports-check.sh CROSS_BUILD_DIR
#
# A port is mapped the way Wine documents it, in HKLM\Software\Wine\Ports, to a device that the
# list must not open (/dev/null). The prefix is shared with the other Wine checks: the mapping is
# removed again at the end.
set -u

check_name=wine-ports-check
. "$(dirname "$0")/check-prelude.sh" cross "$@"
: "${WINEPREFIX:=/tmp/nivra-wine}"
: "${WINEDEBUG:=-all}"
export WINEPREFIX WINEDEBUG
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

work=$(mktemp -d "${TMPDIR:-/tmp}/nivra-ports-check.XXXXXX") || fail "no temporary folder"
port=COM201
unmap() {
  timeout 120 sh "$wine_run" "$wine" reg delete 'HKLM\Software\Wine\Ports' /v "$port" /f \
    >/dev/null 2>&1
  rm -f "$WINEPREFIX/dosdevices/$(echo "$port" | tr 'A-Z' 'a-z')"
  # The next Wine program starts with the prefix's own ports again.
  timeout 120 "$wineserver" -w
  rm -rf "$work"
}
trap unmap EXIT

cp "$windows_exe" "$work/nivra.exe" || fail "cannot copy nivra.exe"
printf '[PORTS]\r\nCOM12=socket://127.0.0.1:4000\r\n' >"$work/nivra.Ini"

timeout 120 sh "$wine_run" "$wine" reg add 'HKLM\Software\Wine\Ports' /v "$port" /d /dev/null /f \
  >/dev/null 2>&1 || fail "cannot map $port"
# Wine takes a port mapping in when it starts: wait until this prefix's server has ended.
timeout 120 "$wineserver" -w || fail "the Wine server did not end"

out=$(cd "$work" && timeout 120 sh "$wine_run" "$wine" ./nivra.exe PORTS)
status=$?
[ "$status" -eq 0 ] || fail "exit status $status, output: $out"
printf '%s\n' "$out" | grep -qxF "$port com=$port open=unknown"$'\r' ||
  fail "no line for $port in: $out"
printf '%s\n' "$out" | grep -qxF "socket://127.0.0.1:4000 com=COM12 network"$'\r' ||
  fail "no line for the network port in: $out"
# One line per port and nothing else: no banner.
bad=$(printf '%s\n' "$out" | grep -v -E '^(COM[0-9]+ com=|socket://|rfc2217://)')
[ -z "$bad" ] || fail "unexpected lines: $bad"
echo "wine-ports-check: passed"
