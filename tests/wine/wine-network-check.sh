#!/bin/bash
# Checks the Windows build's network ports under Wine against the device simulator's TCP port.
#
#   tests/wine/wine-network-check.sh NATIVE_BUILD_DIR CROSS_BUILD_DIR
#
# Starts NATIVE_BUILD_DIR/nivra-sim --listen 127.0.0.1:0 (the device on a raw TCP port, as a
# serial device server offers it) and runs NATIVE_BUILD_DIR/nivra and CROSS_BUILD_DIR/nivra.exe
# (under Wine) with COM1=socket://127.0.0.1:<port>, each in a fresh folder, for BL, SL, a
# command the device rejects, and a port that nothing listens on; then with the URL as the first
# argument, and with the settings file that NIVRA_INI names. Both must print the same
# bytes, end with the same status and leave the same list file byte for byte; the statuses and
# first lines are checked against what a local port gives. Exits non-zero on the first
# difference.
set -u

check_name=wine-network-check
. "$(dirname "$0")/check-prelude.sh" native "$@"
[ -x "$native_dir/nivra-sim" ] || fail "no simulator in $native_dir"

work=$(mktemp -d "${TMPDIR:-/tmp}/nivra-wine-network.XXXXXX") || fail "no temporary folder"
sim_pid=
hang_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [ -n "$hang_pid" ] && kill "$hang_pid" 2>/dev/null && wait "$hang_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The simulator serves one client after the other until it is stopped.
mkfifo "$work/sim.out" || fail "no fifo"
"$native_dir/nivra-sim" --listen 127.0.0.1:0 --sessions 0 --time-limit 900 --accept ST \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
exec 3<"$work/sim.out"
read -r -t 20 ready <&3 || fail "the simulator did not start: $(cat "$work/sim.err")"
port=${ready##*:}
case "$ready" in "ready 127.0.0.1:"*) ;; *) fail "unexpected simulator line: $ready" ;; esac
# The simulator's further lines are drained so that it never blocks on them.
cat <&3 >"$work/sim.log" &

# run KIND CASE URL ARGS... : one run in $work/KIND-CASE, its outputs beside it.
run() {
  local kind=$1 name=$2 url=$3
  shift 3
  local dir="$work/$kind-$name"
  mkdir -p "$dir/run" || fail "cannot create $dir"
  printf '[SYSTEM]\r\nloop=2\r\nwait=1\r\nerrlog=0\r\nprint=0\r\n%b[RS232C]\r\nbps=9600\r\n[PORTS]\r\nCOM1=%s\r\n' \
    "$system_extra" "$url" >"$dir/run/nivra.Ini"
  # NIVRA_INI, when a case names a settings file of its own: a path each system understands.
  if [ "$kind" = native ]; then
    cp "$native_dir/nivra" "$dir/run/" || fail "cannot copy nivra"
    (cd "$dir/run" && NIVRA_INI="$ini_native" timeout 150 ./nivra "$@" >"$dir/stdout" \
      2>"$dir/stderr" </dev/null)
  else
    cp "$cross_dir/nivra.exe" "$dir/run/" || fail "cannot copy nivra.exe"
    # A UTF-8 locale, so that Wine reads a NIVRA_INI outside the ASCII range as it stands.
    (cd "$dir/run" && env ${ini_windows:+LC_ALL=C.UTF-8} NIVRA_INI="$ini_windows" \
      timeout 300 sh "$wine_run" "$wine" ./nivra.exe "$@" >"$dir/stdout" 2>"$dir/stderr" </dev/null)
  fi
  echo $? >"$dir/status"
}

# check CASE URL STATUS FIRST_LINE LIST ARGS... : both runs end with STATUS, print the same
# bytes beginning with FIRST_LINE, and leave the same LIST file (or none when LIST is -).
check() {
  local name=$1 url=$2 status=$3 first=$4 list=$5
  shift 5
  run native "$name" "$url" "$@"
  run windows "$name" "$url" "$@"
  local n="$work/native-$name" w="$work/windows-$name"
  for kind in native windows; do
    local got
    got=$(cat "$work/$kind-$name/status")
    [ "$got" = "$status" ] ||
      fail "$name: the $kind run ended with $got, expected $status; stderr: $(cat "$work/$kind-$name/stderr")"
  done
  cmp -s "$n/stdout" "$w/stdout" ||
    fail "$name: standard output differs: native $(od -c "$n/stdout" | head -5) windows $(od -c "$w/stdout" | head -5)"
  printf '%s\r\n' "$first" | cmp -s - <(head -c $((${#first} + 2)) "$n/stdout") ||
    fail "$name: standard output does not begin with '$first': $(od -c "$n/stdout" | head -5)"
  if [ "$list" = - ]; then
    [ ! -e "$n/run/blist.txt" ] && [ ! -e "$w/run/blist.txt" ] && [ ! -e "$n/run/slist.txt" ] &&
      [ ! -e "$w/run/slist.txt" ] || fail "$name: a list file was written"
  else
    [ -s "$n/run/$list" ] || fail "$name: the native run wrote no $list"
    cmp -s "$n/run/$list" "$w/run/$list" || fail "$name: $list differs between native and Windows"
  fi
  echo "wine-network-check: $name: same output, same files, status $status"
}

ini_native=
ini_windows=
system_extra=
url="socket://127.0.0.1:$port"
check bl "$url" 0 "KD-7300 Connect" blist.txt 1 0000 BL
check sl "$url" 0 "KD-7300 Connect" slist.txt 1 0000 SL
check cmd-error "$url" 4 "KD-7300 Connect" - 1 0000 XX
# A device that hangs up in the middle of the list, a simulator of its own for each run (a
# hang-up ends it): the end of the stream is seen at once (the line gone, status 5, no list
# file), never left to the watchdog.
system_extra='watchdog=60\r\n'
for kind in native windows; do
  rm -f "$work/hang.out"
  mkfifo "$work/hang.out" || fail "no fifo"
  "$native_dir/nivra-sim" --listen 127.0.0.1:0 --time-limit 900 --hangup-after 120 --lines 50 \
    >"$work/hang.out" 2>"$work/hang.err" &
  hang_pid=$!
  exec 4<"$work/hang.out"
  read -r -t 20 hang_ready <&4 || fail "the hanging simulator did not start: $(cat "$work/hang.err")"
  cat <&4 >"$work/hang-$kind.log" &
  run "$kind" hangup "socket://127.0.0.1:${hang_ready##*:}" 1 0000 BL
  kill "$hang_pid" 2>/dev/null
  wait "$hang_pid" 2>/dev/null
  hang_pid=
  exec 4<&-
  [ "$(cat "$work/$kind-hangup/status")" = 5 ] ||
    fail "hangup: the $kind run ended with $(cat "$work/$kind-hangup/status"), expected 5: $(cat "$work/$kind-hangup/stderr")"
  grep -q "the line to the device is gone" "$work/$kind-hangup/stderr" ||
    fail "hangup: the $kind run did not see the end of the stream: $(cat "$work/$kind-hangup/stderr")"
  [ ! -e "$work/$kind-hangup/run/blist.txt" ] || fail "hangup: the $kind run wrote a list file"
done
system_extra=
cmp -s "$work/native-hangup/stdout" "$work/windows-hangup/stdout" ||
  fail "hangup: standard output differs: $(od -c "$work/windows-hangup/stdout" | head -5)"
echo "wine-network-check: hangup: the line gone in both runs, same output, status 5"
# Nothing listens on the port the simulator had before: refused at once, status 2 at the
# watchdog, as a missing local port.
free_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
check server-down "socket://127.0.0.1:$free_port" 2 "Com Open Error" - 1 0000 BL
grep -q "connection refused" "$work/windows-server-down/stderr" ||
  fail "server-down: the Windows run gives no reason: $(cat "$work/windows-server-down/stderr")"
dead="socket://127.0.0.1:$free_port"
# The URL as the first argument: opened as named, whatever [PORTS] says and whatever digits it
# holds (127 would be COM127).
check url-argument "$dead" 0 "KD-7300 Connect" blist.txt "$url" 0000 BL
system_extra='errorwait=0\r\n'
check url-argument-down "$url" 2 "Com Open Error" - "$dead" 0000 BL
system_extra=
for kind in native windows; do
  head -n 1 "$work/$kind-url-argument-down/stderr" | grep -q "^$dead could not be opened: connection refused" ||
    fail "url-argument-down: the $kind run does not name the URL: $(cat "$work/$kind-url-argument-down/stderr")"
done
# The settings file that NIVRA_INI names, outside the executable's folder; the one beside the
# executable maps COM1 to the port nothing listens on.
mkdir -p "$work/own" || fail "cannot create $work/own"
for kind in native windows; do
  printf '[SYSTEM]\r\nloop=2\r\nwait=1\r\n[PORTS]\r\nCOM1=%s\r\n' "$url" >"$work/own/$kind-Ω.Ini"
done
ini_native="$work/own/native-Ω.Ini"
ini_windows="Z:$(printf '%s' "$work/own/windows-Ω.Ini" | tr / '\\')"
check ini-variable "$dead" 0 "KD-7300 Connect" blist.txt 1 0000 BL
# INI writes the named file (creating it) and leaves the one beside the executable alone.
rm "$work/own/native-Ω.Ini" "$work/own/windows-Ω.Ini"
check ini-variable-ini "$dead" 0 "KD-7300 Utility NIVRA Ver 1.0" - INI
[ -f "$work/own/windows-Ω.Ini" ] || fail "ini-variable-ini: INI under Wine did not write $ini_windows"
cmp -s "$work/own/native-Ω.Ini" "$work/own/windows-Ω.Ini" ||
  fail "ini-variable-ini: the written files differ: $(od -c "$work/own/windows-Ω.Ini" | head -5)"
grep -q "socket" "$work/windows-ini-variable-ini/run/nivra.Ini" ||
  fail "ini-variable-ini: the settings file beside nivra.exe was changed"
ini_native=
ini_windows=
echo "wine-network-check: passed"
