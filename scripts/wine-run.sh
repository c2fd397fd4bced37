#!/usr/bin/env bash
# Runs one Windows program under Wine in the test prefix (set up by scripts/test.sh).
set -u
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "$0")/.." && pwd)/build/wineprefix}
exec wine "$@"
