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

# --- A session against the service, the way the application's plugin drives it ---
svc_log_mark=0
new_log_lines() {
  [ -f "$log" ] || return 0
  local size
  size=$(stat -c %s "$log")
  if [ "$size" -gt "$svc_log_mark" ]; then
    tail -c +"$((svc_log_mark + 1))" "$log" | sed 's/\r$//; s/^/    log | /'
  fi
  svc_log_mark=$size
}
# step DESCRIPTION COMMAND...: runs one command in the installation folder and shows its
# output, its exit code and the log lines it caused.
step() {
  local what=$1
  shift
  echo
  echo "-- $what"
  echo "   \$ $*"
  local rc=0
  (cd "$install" && "$@") >"$tmp/out" 2>"$tmp/err" || rc=$?
  sed 's/\r$//; s/^/    out | /' "$tmp/out"
  sed 's/\r$//; s/^/    err | /' "$tmp/err"
  echo "    exit code $rc"
  new_log_lines
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Wine ends services once no ordinary program runs; a persistent Wine server keeps the
# service up between the client runs below, as Windows would.
wineserver -k >/dev/null 2>&1 || true
wineserver -p
service_bin=$(winepath -w "$root/$install/tunnel_service.exe")
echo
echo "== the tunnel service under Wine's service control manager"
echo "   (an installer registers it; neither the service nor the plugin does)"
wine sc create VarnelTunnel binPath= "\"$service_bin\"" start= demand >/dev/null
wine sc query VarnelTunnel 2>/dev/null | sed -n 's/^ *STATE *: */   state before start: /p' | sed 's/\r$//'
new_log_lines >/dev/null

step "varnelctl start: the service is stopped, so the client starts it first, then sends the configuration.
   At its start the service removes orphan adapters and opens or creates the persistent Varnel adapter
   through wintun.dll (here the stand-in; the WintunHolder lines)." \
  wine varnelctl.exe start sample-config.json
step "varnelctl ping" wine varnelctl.exe ping
sleep 3
step "varnelctl status, 3 s into the connect (running: the session is on; tunnel: its default route is verified).
   xray and tun2socks (the stand-ins) really run and their output is pumped; Wine has no Wintun, so the
   Varnel adapter never appears and the connect gives up after 20 s, killing both and cleaning up." \
  wine varnelctl.exe status
step "varnelctl stop, while the connect waits for the adapter: both children are killed at once" \
  wine varnelctl.exe stop
step "varnelctl status" wine varnelctl.exe status
step "varnelctl start again, then let the connect run out its 20 s adapter wait" wine varnelctl.exe start sample-config.json
sleep 22
new_log_lines

# --- Proxy mode through the service: the system proxy, a probe through it, the restore ---
settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
proxy_values() {
  wine reg query "$settings" 2>/dev/null | sed 's/\r$//' | grep -E ' (ProxyEnable|ProxyServer) ' |
    sed 's/^ */    reg | /'
}
wine reg add "$settings" /v ProxyServer /t REG_SZ /d corp-proxy:8080 /f >/dev/null 2>&1
wine reg add "$settings" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1
echo
echo "-- the user's own proxy before the proxy-mode session (a manual proxy):"
proxy_values
step "varnelctl start --proxy-only: Xray (the stand-in) with the configuration, the system proxy pointed at
   its SOCKS inbound after the earlier settings were saved (under Wine the service and the user share one
   account; on Windows the service's proxy settings are its own, and its log says so)" \
  wine varnelctl.exe start --proxy-only sample-config.json
sleep 2
echo "-- the proxy settings while it runs, read back from the registry:"
proxy_values
http_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$http_port" --bind 127.0.0.1 --directory "$tmp" >"$tmp/http.log" 2>&1 &
http_pid=$!
sleep 1
step "varnelctl delay --socks 10808: a HEAD through the running proxy's SOCKS inbound to a small local HTTP
   server (the query is not sent)" \
  wine varnelctl.exe delay --socks 10808 "http://127.0.0.1:$http_port/generate_204?session=1"
echo "-- what the HTTP server saw:"
grep -o '"HEAD [^"]*"' "$tmp/http.log" | sed 's/^/    http | /' || true
kill "$http_pid" 2>/dev/null || true
step "varnelctl delay --socks to a port where nothing listens" wine varnelctl.exe delay --socks 9 "http://127.0.0.1:$http_port/"
step "varnelctl stop: Xray ends and the earlier proxy settings come back" wine varnelctl.exe stop
echo "-- the proxy settings after the stop:"
proxy_values
wine reg add "$settings" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null 2>&1
printf 'not a configuration' >"$install/broken.txt"
step "varnelctl start with a text that is not a configuration" wine varnelctl.exe start broken.txt
mkdir -p "$install/elsewhere" && cp "$install/varnelctl.exe" "$install/elsewhere/"
step "a client outside the service's folder is refused without a reply" wine elsewhere/varnelctl.exe status
step "varnelctl stop" wine varnelctl.exe stop

echo
echo "== stopping the service"
wine sc stop VarnelTunnel >/dev/null 2>&1 || true
for _ in $(seq 1 50); do
  wine sc query VarnelTunnel 2>/dev/null | grep -q STOPPED && break
  sleep 0.2
done
wine sc query VarnelTunnel 2>/dev/null | sed -n 's/^ *STATE *: */   state: /p' | sed 's/\r$//'
new_log_lines

# seconds WINE_ARGS...: wall time of one run, in seconds with two decimals.
seconds() {
  local start end
  start=$(date +%s%N)
  (cd "$install" && "$@") >/dev/null 2>&1 || true
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }'
}
step "varnelctl ping to the stopped service: there is no pipe, and the client says so at once" \
  wine varnelctl.exe ping
echo "   the same ping, timed: $(seconds wine varnelctl.exe ping) s; an offline command" \
  "(varnelctl inspect) in the same Wine: $(seconds wine varnelctl.exe inspect sample-config.json) s"
new_log_lines >/dev/null
wine sc delete VarnelTunnel >/dev/null 2>&1 || true
wineserver -k >/dev/null 2>&1 || true

# --- The same engine on the simulated machine, where the network commands take effect ---
echo
echo "== a simulated tunnel session (host build of the engine, tests/sim/scenarios/home_wifi.json)"
cmake --preset host >build/host.configure.log 2>&1 || { cat build/host.configure.log; exit 1; }
cmake --build build/host -j "$(nproc)" --target varnel-sim >build/host.build.log 2>&1 ||
  { tail -40 build/host.build.log; exit 1; }
build/host/bin/varnel-sim tests/sim/scenarios/home_wifi.json 2>/dev/null >"$tmp/sim.json"
python3 - "$tmp/sim.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
print(f"   connected: {report['connected']} at {report['connected_at_ms']} ms (engine clock); "
      f"exit callbacks: {report['exit_callbacks']}")
print("   the commands the engine issued:")
for command in report["commands"]:
    print("    cmd | " + command)
print("   the processes it started:")
for launch in report["launches"]:
    print("    run | " + launch)
print("   residue after the stop (differences from the machine before that are not meant to stay): "
      + (", ".join(report["residue"]) if report["residue"] else "none"))
PY
