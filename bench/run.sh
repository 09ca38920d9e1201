#!/usr/bin/env bash
# Builds the benchmarks in their own optimised folder (build-bench) and runs them in a network
# namespace of their own where only lo is up (testing/isolated.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. testing/isolated.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/orvo-ccache}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF >/dev/null
cmake --build build-bench --target benchmarks -j "$(nproc)"

run_benchmarks() {
  set -euo pipefail
  for bench in tcp_copy datavault_bench engine_heartbeat live_meters cache_io upnp_xml; do
    echo "== $bench"
    build-bench/bin/$bench
  done
  for bench in control_port engine_fetch rtmp_fanout stream_serve live_segment_fetch live_peer_serve \
               accel_e2e upload upnp_mapping nat_traversal self_update updater_fetch p2p_fetch; do
    echo "== $bench"
    /usr/bin/python3 bench/$bench.py build-bench/bin
  done
  echo "== p2p_fetch --seeders 2 --loopback"
  /usr/bin/python3 bench/p2p_fetch.py --seeders 2 --loopback build-bench/bin
}
isolated bash -c "$(declare -f run_benchmarks); run_benchmarks"
