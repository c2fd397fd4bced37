#!/usr/bin/env bash
# Prints the path of a fresh Wine prefix for one run: a copy of a template made once
# (a new prefix takes seconds to create; a copy takes a moment). An optional NAME gives
# a separate prefix, build/wineprefix-NAME.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)/build
template=$root/wine-template
prefix=$root/wineprefix${1:+-$1}
export WINEDEBUG=-all
if [ ! -f "$template/system.reg" ]; then
  rm -rf "$template"
  WINEPREFIX=$template wineboot -i >/dev/null 2>&1 || true
  WINEPREFIX=$template wineserver -w || true
fi
# Windows without a display: the null graphics driver (the plugin's window tests).
if ! grep -q '"Graphics"="null"' "$template/user.reg" 2>/dev/null; then
  WINEPREFIX=$template wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
  WINEPREFIX=$template wineserver -w || true
fi
WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
rm -rf "$prefix"
cp -a "$template" "$prefix"
echo "$prefix"
