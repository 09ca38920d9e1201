#!/usr/bin/env bash
# Runs one libFuzzer target for a few seconds over a copy of its seeds (libFuzzer writes new
# inputs into its corpus folder, and the seeds in the tree must stay as they are).
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=${FUZZ_SECONDS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
[ -d "$seeds" ] && cp -r "$seeds"/. "$work/corpus/" 2>/dev/null || true
cd "$work"
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 corpus 2>&1 | tail -n 5
exit "${PIPESTATUS[0]}"
