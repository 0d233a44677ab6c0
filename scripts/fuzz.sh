#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (ASan+UBSan) in their own build directory and runs
# each for SECONDS (default 180), one after another; prints executions, coverage and findings.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 60 request_decoders
# QM_FUZZ_RUNS=N also stops a target after N executions (whichever comes first).
# New inputs go to BUILD/fuzz-work/TARGET/corpus, crashes to BUILD/fuzz-work/TARGET/findings; the
# seed corpora and dictionaries stay in tests/fuzz. Exits 1 if any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
shift || true
build=${QM_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${QM_JOBS:-$(nproc)}
all_targets=(request_decoders response_encoders header_values redis_replies configuration deframer http2_requests urls)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQM_FUZZ=ON -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
found=0
# A Markdown table, ready for tests/fuzz/RESULTS.md.
row() { printf '| %-18s | %11s | %7s | %6s | %8s | %-15s | %8s | %7s |\n' "$@"; }
row target executions seconds edges features "corpus (n/size)" findings exec/s
row ------------------ ----------- ------- ------ -------- --------------- -------- -------
for target in "${targets[@]}"; do
  work=$build/fuzz-work/$target
  mkdir -p "$work/corpus" "$work/findings"
  dict=()
  [[ -f tests/fuzz/dict/$target.dict ]] && dict=(-dict="tests/fuzz/dict/$target.dict")
  # -timeout: an input that takes seconds is a hang; -rss_limit_mb: a peer must not make us hold 2 GB.
  started=$SECONDS
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -runs="${QM_FUZZ_RUNS:--1}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/findings/" "${dict[@]}" \
    "$work/corpus" "tests/fuzz/corpus/$target" >"$work/log" 2>&1 || true
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$work/log" | tail -1 || true)
  edges=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
  findings=$(find "$work/findings" -type f | wc -l)
  took=$((SECONDS - started))
  (( findings == 0 )) || found=1
  row "$target" "${executions:-?}" "$took" "${edges:-?}" "${features:-?}" "${corpus:-?}" "$findings" \
    "$(( ${executions:-0} / (took > 0 ? took : 1) ))"
  if (( findings > 0 )); then
    find "$work/findings" -type f | sed 's/^/    /'
    grep -m3 -E 'ERROR|fuzz check failed|runtime error' "$work/log" | sed 's/^/    /' || true
  fi
done
exit "$found"
