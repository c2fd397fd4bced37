#!/usr/bin/env bash
# Builds the plugin package the way a Flutter application's Windows build includes it
# (tests/package stands in for the generated application: UNICODE everywhere, C++17,
# the template's CMake floor, the wrapper as a static library with only its public
# headers) and checks what lands beside the executable. Prints one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build/package-check
failed=0
fail() { echo "$1"; failed=1; }

# Our wrapper stand-in offers exactly the public headers of Flutter 3.38's client wrapper
# and the engine's C headers beside them: a plugin source that includes anything else
# builds here and breaks in an application.
wrapper_headers="basic_message_channel.h binary_messenger.h byte_streams.h encodable_value.h engine_method_result.h
event_channel.h event_sink.h event_stream_handler.h event_stream_handler_functions.h flutter_view.h message_codec.h
method_call.h method_channel.h method_codec.h method_result.h method_result_functions.h plugin_registrar.h
plugin_registrar_windows.h plugin_registry.h standard_codec_serializer.h standard_message_codec.h
standard_method_codec.h texture_registrar.h"
engine_headers="flutter_export.h flutter_messenger.h flutter_plugin_registrar.h flutter_texture_registrar.h flutter_windows.h"
listing() { (cd "$1" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' '); }
expected() { tr ' \n' '\n\n' <<<"$1" | sed '/^$/d' | sort | tr '\n' ' '; }
[ "$(listing plugin/flutter/include)" = "$(expected "$(sed 's|\([a-z_]*\.h\)|flutter/\1|g' <<<"$wrapper_headers")")" ] ||
  fail "plugin/flutter/include differs from Flutter's wrapper headers: $(listing plugin/flutter/include)"
[ "$(listing plugin/flutter/engine_api)" = "$(expected "$engine_headers")" ] ||
  fail "plugin/flutter/engine_api differs from the engine's C headers: $(listing plugin/flutter/engine_api)"

scripts/aw-name-check.py || fail "identifiers collide with Windows A/W macro names"

rm -rf "$build" && mkdir -p build
if ! cmake -S tests/package -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/mingw-w64-x86_64.cmake" >"$build.log" 2>&1 ||
   ! cmake --build "$build" -j "${JOBS:-$(nproc)}" -- -k 0 >>"$build.log" 2>&1 ||
   ! cmake --install "$build" --prefix "$build/install" >>"$build.log" 2>&1; then
  grep -E 'error|Error' -A3 "$build.log" | head -40
  echo "package: 0 passed, 1 failed (build)"
  exit 1
fi

# Every CMakeLists.txt of ours that the application's build reads accepts the
# template's floor, CMake 3.14 (the CMake of Visual Studio 2019 is 3.20).
tree=$(pwd)
for file in $(sed -n 's/^build build.ninja: RERUN_CMAKE | //p' "$build/build.ninja" | tr ' ' '\n' |
              grep -E '(CMakeLists\.txt|\.cmake)$' | grep "^$tree/" | grep -v "^$tree/build/"); do
  floor=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9]*\.[0-9]*\).*/\1/p' "$file" | head -1)
  if [ -n "$floor" ] && [ "$(printf '%s\n3.14\n' "$floor" | sort -V | tail -1)" != "3.14" ]; then
    fail "${file#$tree/} requires CMake $floor; a Flutter application's build allows 3.14"
  fi
done

for file in app.exe varnel_vless_windows_plugin.dll tunnel_service.exe varnelctl.exe; do
  [ -f "$build/install/$file" ] || fail "missing beside the application: $file"
done
dll="$build/install/varnel_vless_windows_plugin.dll"
if [ -f "$dll" ]; then
  dump=$(x86_64-w64-mingw32-objdump -p "$dll")
  grep -q '\] StrellanPluginRegisterWithRegistrar$' <<<"$dump" || fail "StrellanPluginRegisterWithRegistrar is not exported"
  # The engine's functions come from flutter_windows.dll, as in an application.
  imports=$(awk '/DLL Name: flutter_windows.dll/{on=1; next} /DLL Name:|^$/{on=0} on && $3 ~ /^Flutter/{print $3}' <<<"$dump")
  [ -n "$imports" ] || fail "the plugin imports nothing from flutter_windows.dll"
  for name in $imports; do
    grep -q "\b$name(" plugin/flutter/engine_api/*.h || fail "the plugin imports $name, which the embedding does not declare"
  done
fi
if [ $failed -eq 0 ]; then echo "package: 1 passed, 0 failed"; else echo "package: 0 passed, 1 failed"; exit 1; fi
