#!/usr/bin/env bash
# Where the server spends its CPU under one kind of load: perf samples the server while h2load runs
# for a few seconds, and the hottest functions are printed (and kept in build-release/bench-run/).
# Uses the binaries that bench/run.sh built. Loopback only, bounded in time.
#
#   bash bench/profile.sh [get|top_10|over_50|blocks_24|unknown] [CALLS_IN_FLIGHT] [SECONDS]
#   QM_PROFILE_CALLERS=1 bash bench/profile.sh ...   (inclusive time per function instead of self time)
#   QM_PROFILE_SEED="--urls 30 --user-agents 2 --vhosts 5" bash bench/profile.sh ...   (other seeder flags)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
BUILD=${QM_BENCH_BUILD_DIR:-$ROOT/build-release}
CALL=${1:-get}
CONC=${2:-16}
DURATION=${3:-5}
REDIS_PORT=${QM_BENCH_REDIS_PORT:-6390}
GROWTH_SET_SIZES=""

source "$BENCH/lib/harness.sh"

SERVER=$BUILD/api/quillmarsh-api-server
SEEDER=$BUILD/tools/quillmarsh-seed

profile() {
    [[ ${QM_BENCH_IN_NETNS:-} == 1 ]] && ip link set lo up
    [[ -x $SERVER && -x $SEEDER ]] || die "build first: bash bench/run.sh"
    WORK=$BUILD/bench-run
    mkdir -p "$WORK"
    trap stop_started EXIT
    start_redis "$REDIS_PORT" "$WORK/profile-redis.log"
    write_server_config "$WORK/profile-server.toml" "$REDIS_PORT"
    start_server "$SERVER" "$WORK/profile-server.toml" "$WORK/profile-server.log"
    # shellcheck disable=SC2086  # the flags are words
    [[ -z ${QM_PROFILE_SEED:-} ]] || use_seed_args ${QM_PROFILE_SEED}
    fresh_data
    local data="$WORK/profile-$CALL.bin" path="$CALL_PATH/${CALL%_*}" status=0
    case $CALL in
        get) get_frame "$data" "$(typical_client)" ;;
        top_*) top_frame "$data" "${CALL#top_}" ;;
        over_*) over_frame "$data" "${CALL#over_}" ;;
        blocks_*) blocks_frame "$data" "${CALL#blocks_}" ;;
        unknown) get_frame "$data" 192.0.2.1; status=12 ;;
        *) die "unknown call $CALL" ;;
    esac
    probe 20051 "$path" "$data" "$status"
    local connections streams
    read -r connections streams < <(h2load_layout "$CONC")
    local graph=() report=(--no-children)
    if [[ -n ${QM_PROFILE_CALLERS:-} ]]; then  # inclusive time per function, from DWARF unwinding
        graph=(-F 499 --call-graph dwarf,32768)
        report=(--children)
    fi
    perf record -F 999 "${graph[@]}" -p "$SERVER_PID" -o "$WORK/perf-$CALL.data" -- sleep "$DURATION" 2> /dev/null &
    local recorder=$!
    timeout $((DURATION + 30)) h2load -c "$connections" -m "$streams" -t 1 -D "$DURATION" \
        "${H2LOAD_HEADERS[@]}" -d "$data" "http://127.0.0.1:20051$path" | grep -E '^(finished|requests)'
    wait "$recorder" || true
    perf report -i "$WORK/perf-$CALL.data" --stdio "${report[@]}" -g none --sort dso,symbol 2> /dev/null \
        | grep -v '^#' | grep -v '^$' | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//; s/[[:space:]]+$//' \
        | cut -c1-220 | head -"${QM_PROFILE_LINES:-40}" | tee "$WORK/profile-$CALL.txt"
}

if [[ ${QM_BENCH_IN_NETNS:-} != 1 ]] && unshare -n true 2> /dev/null; then
    exec unshare -n env QM_BENCH_IN_NETNS=1 bash "${BASH_SOURCE[0]}" "$@"
fi
profile
