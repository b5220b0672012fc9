#!/bin/sh
# Runs a cross-built Windows program under Wine: wine-run.sh WINE PROGRAM [ARGUMENTS...]
# The prefix is a private one (WINEPREFIX, /tmp/nivra-wine unless set) and is set up on first
# use; Wine's own diagnostics stay quiet unless WINEDEBUG asks for them.
wine=$1
shift
: "${WINEPREFIX:=/tmp/nivra-wine}"
: "${WINEDEBUG:=-all}"
export WINEPREFIX WINEDEBUG
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX" || exit 1
  # Several runs may start together: one of them sets the prefix up, the others wait for it.
  # mscoree and mshtml stay off so that the set-up never asks to install anything.
  # shellcheck disable=SC2016 # expanded by the inner shell, from the exported variable
  flock "$WINEPREFIX/.nivra-setup.lock" sh -c \
    'test -f "$WINEPREFIX/system.reg" || WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i' \
    >/dev/null 2>&1
fi
exec "$wine" "$@"
