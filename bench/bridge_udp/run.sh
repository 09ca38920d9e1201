#!/usr/bin/env bash
# The bridge's UDP control server under load: starts OrvoLoader --quiet on a temporary config
# (a free loopback port, no followed clients), runs the load generator against it and the echo
# reference, then closes the driver (Fini) and prints the records it counted.
#   bench/bridge_udp/run.sh [build folder, default build-bench]   (BENCH_SECONDS per point, 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/orvo-ccache}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bridge_udp_load OrvoLoader hostbridge -j "$(nproc)"

tmp=$(mktemp -d)
driver=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then kill "$driver"; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/appdata/Orvo/Client" "$tmp/registry" "$tmp/runtime" "$tmp/cwd"
chmod 700 "$tmp/runtime"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$tmp/appdata/Orvo/Client/loader_config.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<root ver="3.0.0.3">
  <udp_server><ip>127.0.0.1</ip><port>$port</port></udp_server>
  <client>
    <live><id>13938720285497144076</id><exe>OrvoSWFC.exe</exe><swf>tv</swf><follow>false</follow></live>
    <va><id>8359794128141817024</id><exe>OrvoVAClient.exe</exe><swf></swf><follow>false</follow></va>
    <update><id>11467716546798679990</id><exe>OrvoAutoUpdate.exe</exe><swf></swf><follow>true</follow></update>
  </client>
</root>
XML

mkfifo "$tmp/in"
(cd "$tmp/cwd" && ORVO_APPDATA="$tmp/appdata" ORVO_REGISTRY_DIR="$tmp/registry" \
   XDG_RUNTIME_DIR="$tmp/runtime" exec "$build/bin/OrvoLoader" --quiet \
   <"$tmp/in" >"$tmp/out" 2>/dev/null) &
driver=$!
exec 3>"$tmp/in"
for _ in $(seq 100); do
  grep -q '^Init -> done' "$tmp/out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^Init -> done' "$tmp/out" || { echo "OrvoLoader did not start" >&2; exit 1; }

"$build/bin/bridge_udp_load" --bridge-port "$port" --seconds "${BENCH_SECONDS:-3}"

exec 3>&-
for _ in $(seq 100); do kill -0 "$driver" 2>/dev/null || break; sleep 0.1; done
wait "$driver" || true
driver=
grep '^COUNT' "$tmp/out" || true
