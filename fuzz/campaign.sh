#!/usr/bin/env bash
# The long fuzz run of every libFuzzer target the clang build makes (not for CI): builds them as
# ./test does, runs each in turn for a set time with -fork on the given cores, keeps a corpus per
# target in fuzz/corpus/<name>/ (the seeds of fuzz/seeds/<name>/ are read, never written), and
# prints one row per target. Inputs that crash, hang, leak or run out of memory are written to
# fuzz/findings/<name>/; each mended one belongs in fuzz/seeds/<name>/, where ./test replays it.
#
#   fuzz/campaign.sh [--minutes N] [--jobs N] [--only NAME]...
#
# --minutes: per target (default 10). --jobs: cores, the -fork width (default all). --only: run
# just the named target; may be given more than once. Exits 1 when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

minutes=10
jobs=$(nproc)
only=()
usage() {
  sed -n '8,11s/^# \{0,1\}//p' "$0" >&2
  exit "${1:-2}"
}
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) [ $# -ge 2 ] || usage; minutes=$2; shift 2 ;;
    --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    --only) [ $# -ge 2 ] || usage; only+=("$2"); shift 2 ;;
    -h|--help) usage 0 ;;
    *) echo "campaign.sh: unknown argument '$1'" >&2; usage ;;
  esac
done
[[ $minutes =~ ^[1-9][0-9]*$ ]] || { echo "campaign.sh: --minutes wants a whole number" >&2; exit 2; }
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "campaign.sh: --jobs wants a whole number" >&2; exit 2; }

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/orvo-ccache}
build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVO_FUZZ=ON -DORVO_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzzers -j "$jobs" >/dev/null

# The build's own list, so that targets added by any subsystem are run without naming them here.
mapfile -t built <"$build/fuzz/targets.txt"
targets=()
if [ ${#only[@]} -eq 0 ]; then
  targets=("${built[@]}")
else
  for name in "${only[@]}"; do
    if ! printf '%s\n' "${built[@]}" | grep -qxF -- "$name"; then
      echo "campaign.sh: no fuzz target '$name' in this build" >&2
      exit 2
    fi
    targets+=("$name")
  done
fi

# The dictionaries listed for a target in fuzz/dicts/use.txt, joined into one file.
dict_for() {
  local name=$1 out=$2 files
  files=$(awk -v t="$name" '$1 == t { $1 = ""; print }' "$root/fuzz/dicts/use.txt")
  [ -n "$files" ] || return 1
  : >"$out"
  for f in $files; do cat "$root/fuzz/dicts/$f" >>"$out"; done
}

logs=$build/campaign
mkdir -p "$logs"
# The targets run from a copy of the build's programs and libraries (they find their libraries
# at $ORIGIN/../bin), so that a rebuild while the campaign runs cannot pull one from under it.
snapshot=$(mktemp -d "$logs/run.XXXXXX")
trap 'rm -rf "$snapshot"' EXIT
mkdir "$snapshot/fuzz"
cp -r "$build/bin" "$snapshot/bin"
rows=()
found=0
for name in "${targets[@]}"; do
  corpus=$root/fuzz/corpus/$name
  findings=$root/fuzz/findings/$name
  seeds=$root/fuzz/seeds/$name
  log=$logs/$name.log
  # Some targets write files into their current folder: each runs in a scratch folder.
  work=$logs/$name.work
  rm -rf "$work"
  mkdir -p "$corpus" "$findings" "$work"
  args=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1
        -max_total_time=$((minutes * 60)) -timeout=10 -rss_limit_mb=2048
        -artifact_prefix="$findings/" -print_final_stats=1)
  dict_for "$name" "$logs/$name.dict" && args+=(-dict="$logs/$name.dict")
  dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  before=$(find "$findings" -type f | wc -l)
  echo "== $name: $minutes min on $jobs cores" >&2
  cp "$build/fuzz/$name" "$snapshot/fuzz/$name"
  start=$(date +%s)
  (cd "$work" && "$snapshot/fuzz/$name" "${args[@]}" "${dirs[@]}") >"$log" 2>&1 || true
  took=$(( $(date +%s) - start ))
  after=$(find "$findings" -type f | wc -l)
  # The fork driver's last progress line: "#RUNS: cov: C ft: F corp: N exec/s E
  # oom/timeout/crash: O/T/X time: Ss job: J ...".
  last=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n 1 || true)
  if [ -z "$last" ]; then
    rows+=("$(printf '%-24s %5s %14s %9s %7s %8s %7s %6s %8s %5s  %s' "$name" "$(awk -v s="$took" 'BEGIN{printf "%.1f", s/60}')" - - - - - - - - "no progress line, see $log")")
    found=1
    continue
  fi
  read -r runs cov ft corp oom timeouts crashes secs < <(sed -E \
    's|^#([0-9]+): cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+) exec/s [0-9]+ oom/timeout/crash: ([0-9]+)/([0-9]+)/([0-9]+) time: ([0-9]+)s.*|\1 \2 \3 \4 \5 \6 \7 \8|' <<<"$last")
  # The line's own rate is the last job's; the campaign's is every run over the time so far.
  rate=$(( runs / (secs > 0 ? secs : 1) ))
  note=""
  if [ "$after" -gt "$before" ]; then
    note="inputs in fuzz/findings/$name/"
    found=1
  elif [ $((oom + timeouts + crashes)) -gt 0 ]; then
    note="no input kept, see $log"
    found=1
  fi
  rows+=("$(printf '%-24s %5s %14s %9s %7s %8s %7s %6s %8s %5s  %s' "$name" \
    "$(awk -v s="$took" 'BEGIN{printf "%.1f", s/60}')" "$runs" "$rate" "$cov" "$ft" "$corp" \
    "$crashes" "$timeouts" "$oom" "$note")")
done

{
  printf '%-24s %5s %14s %9s %7s %8s %7s %6s %8s %5s\n' target min executions exec/s cov features \
    corpus crash timeout oom
  printf '%s\n' "${rows[@]}"
} | tee "$logs/summary.txt"
exit "$found"
