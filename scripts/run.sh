#!/usr/bin/env bash
# The main job: build the Windows deliverables, lay out an installation the way an
# application ships it, and exercise it under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh

echo "== building the Windows deliverables (MinGW-w64)"
cmake --preset win64 >build/win64.configure.log 2>&1 || { cat build/win64.configure.log; exit 1; }
cmake --build build/win64 -j "$(nproc)" --target tunnel_service varnel_vless_windows_plugin varnelctl \
  xray_stub tun2socks_stub wintun_stub >build/win64.build.log 2>&1 || { tail -40 build/win64.build.log; exit 1; }

bin=build/win64/bin
install=build/win64/install
rm -rf "$install"
mkdir -p "$install/xray"
cp "$bin/tunnel_service.exe" "$bin/varnelctl.exe" "$bin/varnel_vless_windows_plugin.dll" "$install/"
# Test stand-ins for the external core, bridge and driver library.
cp "$bin/stubs/xray.exe" "$bin/stubs/tun2socks.exe" "$bin/stubs/wintun.dll" "$install/xray/"
printf 'stub geo data\n' >"$install/xray/geoip.dat"
printf 'stub geo data\n' >"$install/xray/geosite.dat"

echo "== installation folder ($install)"
(cd "$install" && find . -type f | sort | sed 's/^\.\//  /')

WINEPREFIX=$(scripts/wine-prefix.sh)
export WINEPREFIX WINEDEBUG=-all
log="$WINEPREFIX/drive_c/ProgramData/Varnel/logs/tunnel.log"

echo
echo "== varnelctl selfcheck (run from the system folder, as a service would be)"
(cd "$WINEPREFIX/drive_c/windows/system32" && wine "$root/$install/varnelctl.exe" selfcheck) || true

# A client configuration as the application sends it, with its metadata.
cat >"$install/sample-config.json" <<'JSON'
{"__varnel_blocked_apps":["game.exe"],
  "varnelMeta": { "panelHost": "panel.example.org", "bypassSubnets": ["192.168.0.0/16"],
                  "directDomains": ["domain:example.org"], "shareProxyPorts": [10808] },
  "inbounds": [ { "tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks" } ],
  "outbounds": [ { "tag": "proxy", "protocol": "vless",
                   "settings": { "vnext": [ { "address": "vpn.example.com", "port": 443, "users": [] } ] } },
                 { "tag": "direct", "protocol": "freedom" } ]
}
JSON

echo
echo "== varnelctl inspect sample-config.json (what the engines read from it)"
(cd "$install" && wine varnelctl.exe inspect sample-config.json 2>/dev/null) || true

echo
echo "== varnelctl tunnel-config sample-config.json (what a tunnel connect runs Xray with; first lines)"
(cd "$install" && wine varnelctl.exe tunnel-config sample-config.json 2>/dev/null | head -24) || true

echo
echo "== tunnel_service.exe"
(cd "$WINEPREFIX/drive_c/windows/system32" && wine "$root/$install/tunnel_service.exe") || true

echo
echo "== C:\\ProgramData\\Varnel\\logs\\tunnel.log"
if [ -f "$log" ]; then sed 's/\r$//; s/^/  /' "$log"; else echo "  (no log written)"; fi
wineserver -k >/dev/null 2>&1 || true
