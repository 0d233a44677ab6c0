# Where the server spends its CPU under one kind of load (section profile of bench/run.sh): perf
# samples the server while h2load runs for a few seconds, and the hottest functions are printed (the
# whole report is kept in BUILD/bench-profile/). Loopback only, bounded in time. Settings:
#   QM_BENCH_PROFILE_CALL        get, top_N, over_N, blocks_N or unknown (default get)
#   QM_BENCH_PROFILE_IN_FLIGHT   calls in flight (16)
#   QM_BENCH_PROFILE_SECONDS     how long perf samples (5)
#   QM_BENCH_PROFILE_CALLERS=1   inclusive time per function instead of self time
#   QM_BENCH_PROFILE_SEED        seeder flags in place of the default data's, as the shapes section
#   QM_BENCH_PROFILE_LINES       lines printed (40)
#   QM_BENCH_PROFILE_EVENT       what perf samples in place of the CPU clock, every occurrence: such
#       as a uprobe made beforehand (`perf probe -x LIBC --add malloc`, then probe_libc:malloc),
#       to see who calls it (with QM_BENCH_PROFILE_CALLERS=1)

CALL=${QM_BENCH_PROFILE_CALL:-get}
CONC=${QM_BENCH_PROFILE_IN_FLIGHT:-16}
DURATION=${QM_BENCH_PROFILE_SECONDS:-5}
REDIS_PORT=$((REDIS_PORT_BASE + 3))
GROWTH_SET_SIZES=""

source "$BENCH/lib/harness.sh"

profile_section() {
    [[ -x $SERVER && -x $SEEDER ]] || die "missing $SERVER or $SEEDER (build first)"
    WORK=$BUILD/bench-profile
    rm -rf "$WORK"
    mkdir -p "$WORK"
    trap stop_started EXIT
    start_redis "$REDIS_PORT" "$WORK/profile-redis.log"
    write_server_config "$WORK/profile-server.toml" "$REDIS_PORT"
    start_server "$SERVER" "$WORK/profile-server.toml" "$WORK/profile-server.log"
    # shellcheck disable=SC2086  # the flags are words
    [[ -z ${QM_BENCH_PROFILE_SEED:-} ]] || use_seed_args ${QM_BENCH_PROFILE_SEED}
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
    if [[ -n ${QM_BENCH_PROFILE_CALLERS:-} ]]; then  # inclusive time per function, from DWARF unwinding
        graph=(-F 499 --call-graph dwarf,32768)
        report=(--children)
    fi
    local sampling=(-F 999)
    [[ -z ${QM_BENCH_PROFILE_EVENT:-} ]] || sampling=(-e "$QM_BENCH_PROFILE_EVENT" -c 1)
    # shellcheck disable=SC2054  # perf's option value, not array elements
    [[ -z ${QM_BENCH_PROFILE_EVENT:-} || -z ${QM_BENCH_PROFILE_CALLERS:-} ]] || graph=(--call-graph dwarf,16384)
    perf record "${sampling[@]}" "${graph[@]}" -p "$SERVER_PID" -o "$WORK/perf-$CALL.data" -- sleep "$DURATION" 2> /dev/null &
    local recorder=$!
    timeout $((DURATION + 30)) h2load -c "$connections" -m "$streams" -t 1 -D "$DURATION" \
        "${H2LOAD_HEADERS[@]}" -d "$data" "http://127.0.0.1:20051$path" | grep -E '^(finished|requests)'
    wait "$recorder" || true
    # The whole report first: a head that stops reading early would end the pipeline with SIGPIPE.
    # Cut before sed: perf pads some lines with a long run of spaces, on which a trailing-space
    # pattern takes time quadratic in the run.
    perf report -i "$WORK/perf-$CALL.data" --stdio "${report[@]}" -g none --sort dso,symbol 2> /dev/null \
        | cut -c1-220 | sed -E '/^#/d; /^[[:space:]]*$/d; s/[[:space:]]+-[[:space:]]+-[[:space:]]*$//; s/[[:space:]]+$//' \
        > "$WORK/profile-$CALL.txt"
    [[ -s $WORK/profile-$CALL.txt ]] || die "perf recorded nothing, see $WORK/perf-$CALL.data"
    head -n "${QM_BENCH_PROFILE_LINES:-40}" "$WORK/profile-$CALL.txt"
}
