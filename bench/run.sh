#!/usr/bin/env bash
# Builds the benchmarks in their own optimised folder (build-bench) and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/orvo-ccache}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF >/dev/null
cmake --build build-bench --target benchmarks -j "$(nproc)"
for bench in tcp_copy datavault_bench engine_heartbeat live_meters cache_io; do
  echo "== $bench"
  build-bench/bin/$bench
done
echo "== control_port"
/usr/bin/python3 bench/control_port.py build-bench/bin
echo "== engine_fetch"
/usr/bin/python3 bench/engine_fetch.py build-bench/bin
echo "== rtmp_fanout"
/usr/bin/python3 bench/rtmp_fanout.py build-bench/bin
echo "== stream_serve"
/usr/bin/python3 bench/stream_serve.py build-bench/bin
echo "== live_segment_fetch"
/usr/bin/python3 bench/live_segment_fetch.py build-bench/bin
echo "== accel_e2e"
/usr/bin/python3 bench/accel_e2e.py build-bench/bin
