# The beginning that the Windows checks share, sourced by each after it has set `check_name`:
#
#   check_name=windows-check
#   . "$(dirname "$0")/check-prelude.sh" native "$@"    # NATIVE_BUILD_DIR CROSS_BUILD_DIR
#   . "$(dirname "$0")/check-prelude.sh" cross "$@"     # CROSS_BUILD_DIR
#
# It gives `fail` (the message, the check's runs still going stopped, status 1) and the folders
# and programs: native_dir (with "native"), cross_dir, windows_exe, repo, wine_run, wine; and it
# stops with status 2 on a wrong call and with 1 when one of them is missing.

check_builds=$1
shift
fail() {
  echo "$check_name: FAILED: $*" >&2
  # The runs still going report nothing more.
  kill $(jobs -p) 2>/dev/null
  exit 1
}
if [ "$check_builds" = native ]; then
  if [ $# -ne 2 ]; then
    echo "usage: $0 NATIVE_BUILD_DIR CROSS_BUILD_DIR" >&2
    exit 2
  fi
  native_dir=$(cd "$1" 2>/dev/null && pwd) || fail "no build folder $1"
  [ -x "$native_dir/nivra" ] || fail "no native executable in $native_dir"
  shift
elif [ $# -ne 1 ]; then
  echo "usage: $0 CROSS_BUILD_DIR" >&2
  exit 2
fi
cross_dir=$(cd "$1" 2>/dev/null && pwd) || fail "no build folder $1"
windows_exe="$cross_dir/nivra.exe"
repo=$(cd "$(dirname "$0")/../.." && pwd)
wine_run="$repo/cmake/wine-run.sh"
wine=$(command -v wine || command -v wine64 || true)
[ -f "$windows_exe" ] || fail "no Windows executable at $windows_exe"
[ -n "$wine" ] || fail "wine is not installed"
[ -f "$wine_run" ] || fail "missing $wine_run"
