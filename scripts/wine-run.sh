#!/usr/bin/env bash
# Runs one Windows program under Wine in the test prefix (set up by scripts/test.sh).
# VARNEL_OWN_WINEPREFIX=NAME runs it in a fresh prefix of its own instead (for tests that
# install services), whose Wine server is ended afterwards.
set -u
here=$(cd "$(dirname "$0")" && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
if [ -n "${VARNEL_OWN_WINEPREFIX:-}" ]; then
  WINEPREFIX=$("$here/wine-prefix.sh" "$VARNEL_OWN_WINEPREFIX") || exit 1
  export WINEPREFIX
  wine "$@"
  rc=$?
  wineserver -k >/dev/null 2>&1 || true
  exit $rc
fi
export WINEPREFIX=${WINEPREFIX:-$here/../build/wineprefix}
exec wine "$@"
