#!/usr/bin/env bash
# Builds the plugin package the way a Flutter application's Windows build includes it
# (tests/package stands in for the application) and checks what lands beside the
# executable. Prints one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build/package-check
rm -rf "$build/install"
if ! cmake -S tests/package -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/mingw-w64-x86_64.cmake" >"$build.log" 2>&1 ||
   ! cmake --build "$build" -j "${JOBS:-$(nproc)}" >>"$build.log" 2>&1 ||
   ! cmake --install "$build" --prefix "$build/install" >>"$build.log" 2>&1; then
  grep -E 'error|Error' -A3 "$build.log" | head -40
  echo "package: 0 passed, 1 failed (build)"
  exit 1
fi
missing=0
for file in app.exe varnel_vless_windows_plugin.dll tunnel_service.exe varnelctl.exe; do
  [ -f "$build/install/$file" ] || { echo "missing beside the application: $file"; missing=1; }
done
exports=$(x86_64-w64-mingw32-objdump -p "$build/install/varnel_vless_windows_plugin.dll")
if ! grep -q '\] StrellanPluginRegisterWithRegistrar$' <<<"$exports"; then
  echo "StrellanPluginRegisterWithRegistrar is not exported"; missing=1
fi
if [ $missing -eq 0 ]; then echo "package: 1 passed, 0 failed"; else echo "package: 0 passed, 1 failed"; exit 1; fi
