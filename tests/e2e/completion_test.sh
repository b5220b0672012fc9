#!/bin/bash
# The bash completion (packaging/nivra.bash-completion) sourced into bash and asked as bash
# asks it: COMP_WORDS split at blanks, = and : as bash splits them, COMPREPLY checked.
#   completion_test.sh COMPLETION_FILE NIVRA
set -u
completion=$(realpath "$1")
nivra=$(realpath "$2")
# The expected words are split, never globbed (*NIGHT.TXT is a word, not a pattern).
set -f
work=$(mktemp -d "${TMPDIR:-/tmp}/nivra-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The ports of [PORTS]: a device path and a network port; PORTS opens neither.
touch "$work/ttyFAKE"
printf '[PORTS]\r\nCOM3=%s\r\nCOM7=socket://127.0.0.1:4001\r\n' "$work/ttyFAKE" >"$work/nivra.Ini"
export NIVRA_INI=$work/nivra.Ini
touch "$work/NIGHT.TXT" "$work/NOON.TXT"
cd "$work" || exit 1
# shellcheck source=/dev/null
source "$completion"
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'

failures=0
# check "<line as typed, the cursor at its end>" "<expected COMPREPLY, one blank between>"
check() {
  local line=$1 expected=$2
  # Split as bash does: at blanks, and = and : as words of their own.
  local spaced=${line//=/ = }
  spaced=${spaced//:/ : }
  read -r -a COMP_WORDS <<<"$spaced"
  COMP_WORDS[0]=$nivra
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _nivra
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  local want
  want=$(printf '%s\n' $expected | sort | tr '\n' ' ')
  if [[ $got != "$want" ]]; then
    echo "FAILED: '$line' completes to [$got], expected [$want]"
    failures=$((failures + 1))
  else
    echo "ok: '$line' -> [$got]"
  fi
}

check "nivra I" "INI"
check "nivra P" "PCOFF PORTS"
check "nivra --" "--set --help --version"
check "nivra --set " "loop= wait= errlog= print= bps= watchdog= errorwait= trace= archive= keep= runlog= metrics="
check "nivra --set wa" "wait= watchdog="
check "nivra --set err" "errlog= errorwait="
check "nivra --set errlog=" "0 1"
check "nivra --set watchdog=1" ""
# The ports PORTS lists: the COM names, the device path, the network port (after its last :).
check "nivra --set watchdog=150 COM" "COM1 COM3 COM7"
check "nivra --set bps=19200 --set watchdog=150 COM3 " "-"
check "nivra $work/tty" "$work/ttyFAKE"
check "nivra socket://127.0.0.1:4" "4001"
check "nivra COM7 - " "BL SL"
check "nivra COM7 - S" "SL"
check "nivra COM7 - *N" "*NIGHT.TXT *NOON.TXT"
check "nivra COM7 - *NI" "*NIGHT.TXT"
check "nivra COM7 secret BL " ""
check "nivra PCOFF " ""
check "nivra INI " ""
if ((failures)); then
  echo "$failures completion checks failed"
  exit 1
fi
echo "all completion checks passed"
