#!/bin/bash
# Checks the Windows build's text and paths under Wine, as users in other languages meet them:
#
#   tests/wine/windows-text-check.sh CROSS_BUILD_DIR
#
# - nivra.exe in a folder named in Japanese, in an English locale (whose ANSI code page cannot
#   hold the name): `nivra.exe INI` writes nivra.Ini in that folder, and a second run reads it
#   back (a value edited by hand survives);
# - a message with Japanese text through a pipe: in a Japanese locale it arrives whole in the
#   ANSI code page, Shift JIS, with the script's Japanese name as typed; in an English locale in
#   that code page, the characters it lacks as "?"; the English line after it arrives whole in
#   both. The lines on standard output are ASCII;
# - the same message on a console: started on a terminal, Wine gives nivra.exe a console, which
#   shows the message's characters in both locales (Wine turns the console's UTF-16 into the
#   terminal's UTF-8).
# The two locales are compiled into a folder of their own (LOCPATH): the machine needs only the
# locale sources (Debian's locales package), none of its locales generated.
set -u

check_name=windows-text-check
. "$(dirname "$0")/check-prelude.sh" cross "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/nivra-text-check.XXXXXX") || fail "no temporary folder"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/locales"
for locale in ja_JP en_US; do
  localedef -i "$locale" -f UTF-8 "$work/locales/$locale.UTF-8" 2>/dev/null ||
    fail "cannot compile the locale $locale.UTF-8 (Debian: the locales package)"
done
export LOCPATH="$work/locales"

# run LOCALE FOLDER NAME ARGS...: runs nivra.exe from FOLDER with the working folder FOLDER;
# leaves NAME.out, NAME.err and NAME.status in $work.
run() {
  local locale=$1 folder=$2 name=$3
  shift 3
  (cd "$folder" && LANG=$locale LC_ALL=$locale timeout 300 sh "$wine_run" "$wine" ./nivra.exe "$@" \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null)
  echo $? >"$work/$name.status"
}

expect_status() {
  local name=$1 wanted=$2
  local status
  status=$(cat "$work/$name.status")
  if [ "$status" != "$wanted" ]; then
    echo "--- standard error:" >&2
    od -c "$work/$name.err" | head -20 >&2
    fail "$name: exit status $status, expected $wanted"
  fi
}

expect_bytes() {  # NAME FILE EXPECTED-FILE
  if ! cmp -s "$2" "$3"; then
    echo "--- got:" >&2
    od -c "$2" | head -20 >&2
    echo "--- expected:" >&2
    od -c "$3" | head -20 >&2
    fail "$1: $(basename "$2") differs"
  fi
}

# The message cases end at once after the failed start-up (errorwait=0), side by side.
mkdir -p "$work/ja" "$work/en"
cp "$windows_exe" "$work/ja/" && cp "$windows_exe" "$work/en/" || fail "cannot copy nivra.exe"
printf '[SYSTEM]\r\nerrorwait=0\r\n' >"$work/ja/nivra.Ini"
cp "$work/ja/nivra.Ini" "$work/en/nivra.Ini" || fail "cannot write nivra.Ini"
run ja_JP.UTF-8 "$work/ja" message-ja 1 pw '*日本.txt' &
run en_US.UTF-8 "$work/en" message-en 1 pw '*missing.txt' &
# On a terminal: what the console shows, escape sequences and all.
on_terminal() {
  local locale=$1 folder=$2 name=$3
  shift 3
  (cd "$folder" && LANG=$locale LC_ALL=$locale python3 - "$wine_run" "$wine" "$@" \
    >"$work/$name.shown" 2>"$work/$name.err" <<'PY'
import os, pty, select, sys
pid, fd = pty.fork()
if pid == 0:
    os.execvp("sh", ["sh", sys.argv[1], sys.argv[2], "./nivra.exe", *sys.argv[3:]])
shown = b""
while True:
    ready, _, _ = select.select([fd], [], [], 300)
    if not ready:
        break
    try:
        data = os.read(fd, 4096)
    except OSError:  # the terminal's other side has gone
        break
    if not data:
        break
    shown += data
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(shown)
sys.exit(os.waitstatus_to_exitcode(status))
PY
  )
  echo $? >"$work/$name.status"
}
on_terminal ja_JP.UTF-8 "$work/ja" console-ja 1 pw '*日本.txt' &
on_terminal en_US.UTF-8 "$work/en" console-en 1 pw '*missing.txt' &

# A folder whose name the English ANSI code page (1252) cannot hold.
folder="$work/日本-Müller"
mkdir -p "$folder" && cp "$windows_exe" "$folder/" || fail "cannot set up $folder"
run en_US.UTF-8 "$folder" ini-write INI
expect_status ini-write 0
[ -f "$folder/nivra.Ini" ] || fail "nivra INI in $folder left no nivra.Ini there"
printf '[SYSTEM]\r\nloop=2\r\nwait=3\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\nbps=9600\r\n' >"$work/ini-default"
expect_bytes "nivra INI in a Japanese folder" "$folder/nivra.Ini" "$work/ini-default"
# Edited by hand: a run that reads the file keeps the value, one that cannot falls back to 2.
sed -i 's/^loop=2\r$/loop=5\r/' "$folder/nivra.Ini"
run en_US.UTF-8 "$folder" ini-read INI
expect_status ini-read 0
sed 's/^loop=2\r$/loop=5\r/' "$work/ini-default" >"$work/ini-edited"
expect_bytes "nivra INI reading its file in a Japanese folder" "$folder/nivra.Ini" "$work/ini-edited"
echo "windows-text-check: a Japanese folder name in an English locale: settings written and read"

wait
# The script does not exist: status 7 and the program's message, its name upper-cased, then the
# English line after the port, which an English code page shows whole.
not_found="could not be opened: there is no such file in the working folder"
printf 'ﾌｧｲﾙ 日本.TXT は開けません\r\nCOM1: the script file 日本.TXT %s\r\n' "$not_found" |
  iconv -f UTF-8 -t CP932 >"$work/expected-ja" || fail "iconv cannot write Shift JIS"
expect_status message-ja 7
expect_bytes "the message in a Japanese locale" "$work/message-ja.err" "$work/expected-ja"
printf '???? MISSING.TXT ??????\r\nCOM1: the script file MISSING.TXT %s\r\n' "$not_found" \
  >"$work/expected-en"
expect_status message-en 7
expect_bytes "the message in an English locale" "$work/message-en.err" "$work/expected-en"
for name in message-ja message-en; do
  if LC_ALL=C grep -q '[^[:print:][:space:]]' "$work/$name.out"; then
    fail "$name: standard output is not ASCII"
  fi
done
echo "windows-text-check: messages through pipes in a Japanese and an English locale"
for locale in ja en; do
  expect_status console-$locale 7
  case $locale in
    ja) wanted=('ﾌｧｲﾙ 日本.TXT は開けません' "COM1: the script file 日本.TXT $not_found") ;;
    en) wanted=('ﾌｧｲﾙ MISSING.TXT は開けません' "COM1: the script file MISSING.TXT $not_found") ;;
  esac
  # The console wraps a line at its width: the text is looked for with the line ends and the
  # terminal's control sequences taken out.
  tr -d '\r\n' <"$work/console-$locale.shown" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' \
    >"$work/console-$locale.text"
  for line in "${wanted[@]}"; do
    if ! grep -qF "$line" "$work/console-$locale.text"; then
      od -c "$work/console-$locale.shown" | head -20 >&2
      fail "the console in the $locale locale does not show: $line"
    fi
  done
done
echo "windows-text-check: messages on a console in a Japanese and an English locale"
echo "windows-text-check: passed"
