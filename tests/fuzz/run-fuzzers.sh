#!/usr/bin/env bash
# Runs the fuzz programs of a PYLO_FUZZ build tree, each for a fixed time.
#
#   tests/fuzz/run-fuzzers.sh BUILD_DIR SECONDS [TARGET...]
#
# TARGET is a target name (mail, ini_file, ...; "mail_fuzzer" works too); all
# targets run when none is named. Each target fuzzes a scratch corpus,
# BUILD_DIR/fuzz-runs/<target>/corpus, into which its seed corpus
# tests/data/fuzz/<target>/ is copied first, so the repository's corpus is
# never changed by a run; what a run adds stays there for the next one. Per
# target the script prints the runs executed and the coverage of libFuzzer's
# final statistics. A crash, leak or timeout keeps its input in
# BUILD_DIR/fuzz-runs/<target>/artifacts/: the script prints that file and
# goes on with the other targets, and its exit status is 1. Exit status 2 for
# a bad command line or a program that is not built.
#
# The programs write their files under $TMPDIR: a directory of their own in
# /dev/shm when that can be written (so the INI and settings round trips do
# not wait for the disk), removed afterwards. Targets run side by side, one
# per core (PYLO_FUZZ_JOBS sets how many), and report in the order named.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
seeds_root=$(cd "$here/../data/fuzz" && pwd)

# Every target with the longest input it is given.
declare -A max_len=(
  [mail]=65536
  [header_differential]=8192
  [ini_file]=16384
  [settings_file]=16384
  [providers_file]=16384
  [provider_locator]=4096
  [imap_store]=16384
  [imap_listing]=16384
  [pop3_store]=16384
  [pop3_dot]=4096
  [token_answer]=65536
  [maildir_names]=4096
  [path]=4096
  [format_resource]=4096
  [resource_table]=65536
  [dkim]=16384
)
all_targets=(mail header_differential ini_file settings_file providers_file provider_locator
  imap_store imap_listing pop3_store pop3_dot token_answer maildir_names path format_resource
  resource_table dkim)

usage() {
  echo "usage: $0 BUILD_DIR SECONDS [TARGET...]" >&2
  echo "targets: ${all_targets[*]}" >&2
  exit 2
}

[ $# -ge 2 ] || usage
build=$(cd "$1" 2>/dev/null && pwd) || { echo "$0: no build directory $1" >&2; exit 2; }
seconds=$2
[[ $seconds =~ ^[1-9][0-9]*$ ]] || usage
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for i in "${!targets[@]}"; do
  targets[$i]=${targets[$i]%_fuzzer}
  [ -n "${max_len[${targets[$i]}]:-}" ] || { echo "$0: unknown target ${targets[$i]}" >&2; usage; }
  if [ ! -x "$build/tests/fuzz/${targets[$i]}_fuzzer" ]; then
    echo "$0: ${targets[$i]}_fuzzer is not built; configure with CC=clang CXX=clang++" \
         "-DPYLO_FUZZ=ON and run cmake --build $build --target fuzzers" >&2
    exit 2
  fi
done

# The last value of a "name: value" field in libFuzzer's status lines. The log
# is read as text (grep -a) even where a report quotes bytes of an input.
field() {
  grep -ao "$1: [0-9a-zA-Z/]*" "$2" | tail -n 1 | cut -d' ' -f2
}

# One target's run: its report goes to $work/summary, its exit status to
# $work/status.
run_target() {
  local target=$1 work=$build/fuzz-runs/$1 tmp log status cov runs corpus seeds artifact
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -p "$seeds_root/$target"/* "$work/corpus/"
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    tmp=$(mktemp -d /dev/shm/pylo-fuzz-run.XXXXXX)
  else
    mkdir -p "$work/tmp"
    tmp=$(mktemp -d "$work/tmp/run.XXXXXX")
  fi
  trap 'rm -rf "$tmp"' EXIT
  log=$work/last-run.log
  status=0
  TMPDIR=$tmp "$build/tests/fuzz/${target}_fuzzer" \
    -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 ||
    status=$?
  rm -rf "$tmp"
  cov=$(field cov "$log")

  # The final statistics; a run cut short by a crash has only its status lines.
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$runs" ] || runs=$(grep -ao '^#[0-9]*' "$log" | tail -n 1 | tr -d '#')
  corpus=$(find "$work/corpus" -type f | wc -l)
  seeds=$(find "$seeds_root/$target" -type f | wc -l)
  {
    echo "==> $target: $seconds s"
    echo "    runs: ${runs:-?}  coverage: ${cov:-?} edges, $(field ft "$log") features" \
         " corpus: $corpus inputs ($seeds seeds)"
    if [ "$status" -ne 0 ]; then
      echo "    FAILED (exit status $status); the end of its report, from $log:"
      grep -aE '^(==[0-9]+==ERROR|SUMMARY|fuzz check failed|.*runtime error)' "$log" | head -n 5 |
        sed 's/^/      /'
      artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
      if [ -n "$artifact" ]; then
        echo "    the input: $artifact"
        echo "    once the fault is fixed, add it to tests/data/fuzz/$target/ as crash-<what it tries>"
      fi
    fi
  } >"$work/summary"
  echo "$status" >"$work/status"
}

# As many targets at once as there are cores (PYLO_FUZZ_JOBS overrides):
# each fuzzes on one core for its time, so the whole takes the time of one
# target per core instead of the sum.
parallel=${PYLO_FUZZ_JOBS:-$(nproc)}
[[ $parallel =~ ^[1-9][0-9]*$ ]] || parallel=1
running=0
for target in "${targets[@]}"; do
  rm -f "$build/fuzz-runs/$target/status"
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=()
for target in "${targets[@]}"; do
  work=$build/fuzz-runs/$target
  cat "$work/summary" 2>/dev/null || echo "==> $target: no report"
  [ "$(cat "$work/status" 2>/dev/null)" = 0 ] || failed+=("$target")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all ${#targets[@]} targets ran ${seconds} s without a crash, leak or timeout"
