#!/bin/bash
# Checks that the Windows build behaves like the native one where no device is involved.
#
#   tests/wine/windows-check.sh NATIVE_BUILD_DIR CROSS_BUILD_DIR
#
# Runs NATIVE_BUILD_DIR/nivra and CROSS_BUILD_DIR/nivra.exe (under Wine), each copied into a
# fresh folder of its own so that its settings file lands there, once without arguments and
# once with INI. Both must end with status 0, print the same bytes on standard output and leave
# the same settings file (nivra.Ini) byte for byte; then --version (the same bytes) and --help,
# -h, /? (status 0, their parts). Exits non-zero with a message on the first
# difference.
set -u

check_name=windows-check
. "$(dirname "$0")/check-prelude.sh" native "$@"
native_exe="$native_dir/nivra"

work=$(mktemp -d "${TMPDIR:-/tmp}/nivra-windows-check.XXXXXX") || fail "no temporary folder"
trap 'rm -rf "$work"' EXIT

# run_in_fresh_folder KIND CASE ARGS... : runs one executable in $work/KIND-CASE; leaves stdout,
# stderr and the exit status beside it.
run_in_fresh_folder() {
  local kind=$1 name=$2
  shift 2
  local dir="$work/$kind-$name"
  mkdir -p "$dir/run" || fail "cannot create $dir"
  local status
  if [ "$kind" = native ]; then
    cp "$native_exe" "$dir/run/" || fail "cannot copy $native_exe"
    (cd "$dir/run" && timeout 120 ./nivra "$@" >"$dir/stdout" 2>"$dir/stderr" </dev/null)
    status=$?
  else
    cp "$windows_exe" "$dir/run/" || fail "cannot copy $windows_exe"
    (cd "$dir/run" &&
      timeout 300 sh "$wine_run" "$wine" ./nivra.exe "$@" >"$dir/stdout" 2>"$dir/stderr" </dev/null)
    status=$?
  fi
  echo "$status" >"$dir/status"
}

show() {
  local file=$1
  if [ -f "$file" ]; then od -c "$file" | head -40; else echo "    (no file)"; fi
}

# check_case CASE ARGS... : runs both executables and compares what they did.
check_case() {
  local name=$1
  shift
  run_in_fresh_folder native "$name" "$@"
  run_in_fresh_folder windows "$name" "$@"
  local n="$work/native-$name" w="$work/windows-$name"
  local label="nivra${*:+ $*}"

  for kind in native windows; do
    local dir="$work/$kind-$name"
    local status
    status=$(cat "$dir/status")
    if [ "$status" != 0 ]; then
      echo "--- standard error of the $kind run:" >&2
      cat "$dir/stderr" >&2
      # nivra names the reason for every status 1; a Wine server that receives SIGINT (as
      # `wineserver -k` sends it) ends every program of its prefix with 1 and nothing written.
      if [ "$kind" = windows ] && [ "$status" = 1 ] && [ ! -s "$dir/stderr" ]; then
        echo "(status 1 and nothing on standard error: the Wine server of ${WINEPREFIX:-/tmp/nivra-wine} was" \
          "probably stopped under the run, by SIGINT or wineserver -k from another user of" \
          "that prefix)" >&2
      fi
      fail "'$label': the $kind executable exited with status $status, expected 0"
    fi
  done

  if ! cmp -s "$n/stdout" "$w/stdout"; then
    echo "--- native standard output:" >&2
    show "$n/stdout" >&2
    echo "--- Windows standard output:" >&2
    show "$w/stdout" >&2
    fail "'$label': standard output differs between native and Windows"
  fi
  # Both could be wrong the same way (nothing printed at all): the usage must be there.
  if ! printf 'KD-7300 Utility NIVRA Ver 1.0\r\n' | cmp -s - <(head -c 31 "$n/stdout"); then
    show "$n/stdout" >&2
    fail "'$label': standard output does not begin with the banner line"
  fi

  local n_ini="$n/run/nivra.Ini" w_ini="$w/run/nivra.Ini"
  if [ -f "$n_ini" ] && [ -f "$w_ini" ]; then
    if ! cmp -s "$n_ini" "$w_ini"; then
      echo "--- native nivra.Ini:" >&2
      show "$n_ini" >&2
      echo "--- Windows nivra.Ini:" >&2
      show "$w_ini" >&2
      fail "'$label': the settings files differ between native and Windows"
    fi
  elif [ -f "$n_ini" ] || [ -f "$w_ini" ]; then
    echo "--- native nivra.Ini:" >&2
    show "$n_ini" >&2
    echo "--- Windows nivra.Ini:" >&2
    show "$w_ini" >&2
    fail "'$label': only one of the two runs left a settings file"
  fi
  echo "windows-check: '$label': same output, same settings file, status 0"
}

check_case usage
check_case ini INI
[ -f "$work/native-ini/run/nivra.Ini" ] || fail "'nivra INI' left no settings file"
[ -f "$work/native-usage/run/nivra.Ini" ] && fail "'nivra' without arguments wrote a settings file"
# --help and --version end with status 0 under Wine too. The version line is the same bytes as
# natively; the help text differs where the systems differ (ports by path, the settings file's
# path), so it is checked for its parts.
run_in_fresh_folder native version --version
run_in_fresh_folder windows version --version
for kind in native windows; do
  [ "$(cat "$work/$kind-version/status")" = 0 ] || fail "--version: the $kind run ended with $(cat "$work/$kind-version/status")"
done
cmp -s "$work/native-version/stdout" "$work/windows-version/stdout" ||
  fail "--version differs: $(od -c "$work/windows-version/stdout" | head -3)"
grep -q '^NIVRA [0-9]' "$work/windows-version/stdout" || fail "--version printed $(cat "$work/windows-version/stdout")"
for option in --help -h '/?'; do
  run_in_fresh_folder windows "help$(printf '%s' "$option" | tr -d '/?-')x" "$option"
  out="$work/windows-help$(printf '%s' "$option" | tr -d '/?-')x"
  [ "$(cat "$out/status")" = 0 ] || fail "$option under Wine ended with $(cat "$out/status")"
  printf 'KD-7300 Utility NIVRA Ver 1.0\r\n' | cmp -s - <(head -c 31 "$out/stdout") ||
    fail "$option under Wine does not begin with the banner"
  grep -q '^nivra PORTS  *list the serial ports of this machine' "$out/stdout" ||
    fail "$option under Wine does not list PORTS"
  grep -q '^  <port>: a number or text holding it (2, COM2), socket://' "$out/stdout" ||
    fail "$option under Wine describes ports by path: $(grep port: "$out/stdout")"
  tr -d '\r' <"$out/stdout" | grep -qx '  130  interrupted by Ctrl+C' ||
    fail "$option under Wine does not give Ctrl+C's status: $(grep '^  1[0-9][0-9]' "$out/stdout")"
  tr -d '\r' <"$out/stdout" | grep -qx '  143  ended by Ctrl+Break or by closing the console window' ||
    fail "$option under Wine does not give Ctrl+Break's status: $(grep '^  1[0-9][0-9]' "$out/stdout")"
  grep -q '^  129\|SIGHUP\|SIGTERM' "$out/stdout" &&
    fail "$option under Wine names POSIX signals: $(grep '^  1[0-9][0-9]' "$out/stdout")"
  grep -q '^Settings file: .*\\nivra\.Ini (not there: the defaults apply)' "$out/stdout" ||
    fail "$option under Wine names no settings file beside nivra.exe: $(grep Settings "$out/stdout")"
done
echo "windows-check: passed"
