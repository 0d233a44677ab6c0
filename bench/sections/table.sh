# The default table's sections (limit, shapes, front, growth, memory, streams): the server against
# the Redis replay (the limit), other data shapes, the front against a minimal official-gRPC
# server, growth, memory; one Markdown table to bench/results/latest.md (raw rows beside it in
# latest.tsv). Sourced by bench/run.sh, which has built the binaries and entered the network
# namespace; every load is bounded in time. Settings: see bench/README.md.

CELL_SECONDS=${QM_BENCH_SECONDS:-3}
CELL_TIMEOUT=$((CELL_SECONDS * 10 + 30))
ROUNDS=${QM_BENCH_ROUNDS:-3}
CONCURRENCY_LEVELS=${QM_BENCH_CONCURRENCY:-1 16 64}
LIMIT_CALLS=${QM_BENCH_CALLS:-get top_10 over_50 blocks_24}
FRONT_CONCURRENCY_LEVELS=${QM_BENCH_FRONT_CONCURRENCY:-16 64}
FRONT_TARGET_CONCURRENCY=64
MEMORY_CONCURRENCY=1000
MEMORY_SETTLE_SECONDS=3
MEMORY_WAVES=3
GROWTH_SET_SIZES=${QM_BENCH_GROWTH_SETS:-10 1000 100000}
GROWTH_TOP_SIZES=${QM_BENCH_GROWTH_TOP-1 10 100}
GROWTH_BLOCK_HOURS=${QM_BENCH_GROWTH_HOURS-2 24 168}
REDIS_PORT=$REDIS_PORT_BASE
BASELINE_PORT=20052
RESULTS=${QM_BENCH_RESULTS:-$BENCH/results/latest.md}
MEMORY_IDLE_KB=""
MEMORY_AFTER_KB=""
MEMORY_TRIMMED_KB=""
STREAMS_IDLE_KB=""
STREAMS_REQUESTS=200000
# Section 1b's data shapes, NAME=SEEDER FLAGS separated by ';': the flags replace the default's.
DATA_SHAPES=${QM_BENCH_SHAPES:-mid=--urls 30 --user-agents 2 --vhosts 5;wide=--urls 300 --user-agents 2 --vhosts 5}
declare -A SHAPE_FLAGS=() SHAPE_ANSWER=()
TRACE_NOTE=""
# A diagnostic preload for every server start (bench/diagnostics), for before/after comparisons.
SERVER_PRELOAD=${QM_BENCH_SERVER_PRELOAD:-}
# The metrics listener for every server start (HOST:PORT, as QUILLMARSH_METRICS_LISTEN), to measure
# what counting costs; unset: the server runs without it, whatever the caller's environment says.
SERVER_METRICS=${QM_BENCH_SERVER_METRICS:-}
if [[ -n $SERVER_METRICS ]]; then
    export QUILLMARSH_METRICS_LISTEN=$SERVER_METRICS
else
    unset QUILLMARSH_METRICS_LISTEN
fi

source "$BENCH/lib/harness.sh"
source "$BENCH/lib/table.sh"

# trace OUT COMMAND...: the Redis commands (MONITOR) that one run of COMMAND causes, normalised
# (temporary key and Unix seconds masked), one per line; the first line counts the connections used.
trace() {
    local out=$1 monitor
    shift
    redis-cli -p "$REDIS_PORT" monitor > "$out.raw" &
    monitor=$!
    sleep 0.3
    "$@" > /dev/null 2>&1 || true
    sleep 0.3
    kill "$monitor"
    wait "$monitor" 2> /dev/null || true
    {
        echo "connections $(grep -o '\[0 [^]]*\]' "$out.raw" | sort -u | wc -l)"
        grep '^[0-9]' "$out.raw" | sed -E 's/^[0-9.]+ \[[^]]*\] //; s/temp_[0-9a-f-]{36}/temp_X/g; s/"[0-9]{10}"/"T"/g'
    } > "$out"
}

# Checks that the replay does the server's Redis work: one call of each kind through both, their
# command traces compared (in order; as sets for the ranked lists, whose candidate order is a hash
# map's). Fills TRACE_NOTE for the report.
trace_check() {
    local call attempt verdict replay_args notes=()
    for call in get top_10 over_50 blocks_24; do
        replay_args_for "$call" "$(typical_client)"
        replay_args=("${REPLAY_ARGS[@]}")
        verdict=differ
        for attempt in 1 2; do  # a call pair straddling a minute reads different keys: try again
            fresh_data
            trace "$WORK/trace-$call-server.txt" nghttp "${H2LOAD_HEADERS[@]}" -d "$WORK/$call.bin" \
                "http://127.0.0.1:20051$CALL_PATH/${call%_*}"
            trace "$WORK/trace-$call-replay.txt" "$REPLAY" --port "$REDIS_PORT" --requests 1 "${replay_args[@]}"
            if [[ $call == get || $call == blocks_24 ]]; then
                cmp -s "$WORK/trace-$call-server.txt" "$WORK/trace-$call-replay.txt" && verdict=same
            else
                cmp -s <(sort "$WORK/trace-$call-server.txt") <(sort "$WORK/trace-$call-replay.txt") && verdict=same
            fi
            [[ $verdict == same ]] && break
        done
        notes+=("${call/_/ }: $verdict ($(($(wc -l < "$WORK/trace-$call-server.txt") - 1)) commands over $(head -1 "$WORK/trace-$call-server.txt" | cut -d' ' -f2) connections)")
        [[ $verdict == same ]] || log "the Redis work of $call differs between server and replay: see $WORK/trace-$call-*.txt"
    done
    TRACE_NOTE="Redis command traces of one call, server vs replay: $(IFS=';'; echo "${notes[*]}" | sed 's/;/; /g')."
}

# The replay's arguments for one kind of call of section 1 (CLIENT for get), in REPLAY_ARGS.
replay_args_for() {  # CALL CLIENT
    case $1 in
        get) REPLAY_ARGS=(--call get --client "$2") ;;
        top_10) REPLAY_ARGS=(--call top --limit 10) ;;
        over_50) REPLAY_ARGS=(--call over --limit 50) ;;
        blocks_24) REPLAY_ARGS=(--call blocks --hours 24) ;;
        *) die "unknown call $1" ;;
    esac
}

# ours_vs_replay SECTION CELL CONC PATH DATA REPLAY_ARGS...: each engine's call count sized from a
# trial, then ROUNDS rounds of the server and the replay alternated, the data rewritten before each
# cell when a new minute has begun.
ours_vs_replay() {
    local section=$1 cell=$2 conc=$3 path=$4 data=$5 round server_count replay_count
    shift 5
    fresh_data
    server_count=$(h2load_calls "$conc" 20051 "$path" "$data")
    replay_count=$(replay_calls "$conc" "$@")
    for round in $(seq "$ROUNDS"); do
        fresh_data
        h2load_cell "$section" "$cell" server "$round" "$conc" 20051 "$path" "$data" "$SERVER_PID" "$server_count"
        fresh_data
        replay_cell "$section" "$cell" "$round" "$conc" "$replay_count" "$@"
    done
}

# ---- sections ----------------------------------------------------------------------------------

limit_section() {
    local client
    fresh_data
    client=$(typical_client)
    [[ -n $client ]] || die "the seeder listed no heavy hitter"
    get_frame "$WORK/get.bin" "$client"
    top_frame "$WORK/top_10.bin" 10
    over_frame "$WORK/over_50.bin" 50
    blocks_frame "$WORK/blocks_24.bin" 24
    local call
    for call in get top_10 over_50 blocks_24; do
        probe 20051 "$CALL_PATH/${call%_*}" "$WORK/$call.bin" 0
    done
    trace_check
    log "$TRACE_NOTE"
    log "section 1: the limit (get client $client)"
    local conc
    for call in $LIMIT_CALLS; do
        replay_args_for "$call" "$client"
        for conc in $CONCURRENCY_LEVELS; do
            ours_vs_replay limit "$call@$conc" "$conc" "$CALL_PATH/${call%_*}" "$WORK/$call.bin" "${REPLAY_ARGS[@]}"
        done
    done
}

# What one answer to `get` (request DATA) holds, counted from its fields: URLs (3), virtual hosts (4)
# and user agents (5) of the report. Needs protoc to decode it.
answer_shape() {  # DATA
    command -v protoc > /dev/null || { echo "answer not decoded (no protoc)"; return 0; }
    nghttp "${H2LOAD_HEADERS[@]}" -d "$1" "http://127.0.0.1:20051$CALL_PATH/get" 2> /dev/null | tail -c +6 \
        | protoc --decode_raw > "$WORK/answer.txt" 2> /dev/null || true
    echo "$(grep -c '^3 {' "$WORK/answer.txt") URLs, $(grep -c '^5 {' "$WORK/answer.txt") user agents," \
        "$(grep -c '^4[ :]' "$WORK/answer.txt") virtual hosts"
}

# Section 1b: `get` on other data shapes (how many URLs, user agents and virtual hosts a client
# has), measured as in section 1; the default data is written back for the sections after it.
shapes_section() {
    local shapes entry name flags client conc
    IFS=';' read -ra shapes <<< "$DATA_SHAPES"
    for entry in "${shapes[@]}"; do
        name=${entry%%=*} flags=${entry#*=}
        [[ $name != "$entry" && -n $name && $name != *[@\ ]* ]] || die "a data shape reads NAME=SEEDER FLAGS, not '$entry'"
        SHAPE_FLAGS[$name]=$flags
        # shellcheck disable=SC2086  # the flags are words
        use_seed_args $flags
        fresh_data
        client=$(typical_client)
        [[ -n $client ]] || die "the seeder listed no heavy hitter for shape $name"
        get_frame "$WORK/shape-$name-get.bin" "$client"
        probe 20051 "$CALL_PATH/get" "$WORK/shape-$name-get.bin" 0
        SHAPE_ANSWER[$name]="client $client: $(answer_shape "$WORK/shape-$name-get.bin")"
        log "section 1b: get on shape $name ($flags), ${SHAPE_ANSWER[$name]}"
        for conc in $CONCURRENCY_LEVELS; do
            ours_vs_replay shapes "$name@$conc" "$conc" "$CALL_PATH/get" "$WORK/shape-$name-get.bin" \
                --call get --client "$client"
        done
    done
    use_seed_args
    fresh_data
}

front_section() {
    log "section 2: the front against the official gRPC library"
    start_baseline "$BASELINE" "$BASELINE_PORT" "$WORK/baseline.log"
    get_frame "$WORK/unknown.bin" 192.0.2.1
    probe 20051 "$CALL_PATH/unknown" "$WORK/unknown.bin" 12
    probe "$BASELINE_PORT" "$CALL_PATH/unknown" "$WORK/unknown.bin" 12
    local conc round ours_calls baseline_calls LATENCY_APART=1
    for conc in $FRONT_CONCURRENCY_LEVELS; do
        ours_calls=$(h2load_calls "$conc" 20051 "$CALL_PATH/unknown" "$WORK/unknown.bin")
        baseline_calls=$(h2load_calls "$conc" "$BASELINE_PORT" "$CALL_PATH/unknown" "$WORK/unknown.bin")
        for round in $(seq "$ROUNDS"); do
            h2load_cell front "unknown@$conc" server "$round" "$conc" 20051 "$CALL_PATH/unknown" \
                "$WORK/unknown.bin" "$SERVER_PID" "$ours_calls"
            h2load_cell front "unknown@$conc" grpcpp "$round" "$conc" "$BASELINE_PORT" "$CALL_PATH/unknown" \
                "$WORK/unknown.bin" "$BASELINE_PID" "$baseline_calls"
        done
    done
}

# growth_cell CELL PATH DATA REPLAY_ARGS...: one call in flight, server and replay alternated.
growth_cell() {
    local cell=$1 path=$2 data=$3
    shift 3
    ours_vs_replay growth "$cell" 1 "$path" "$data" "$@"
}

growth_section() {
    log "section 3: growth"
    GROWTH_DATA=1
    SEED_MINUTE=""
    fresh_data
    local size client
    for size in $GROWTH_SET_SIZES; do
        client=$(growth_client "$size")
        get_frame "$WORK/growth-get-$size.bin" "$client"
        probe 20051 "$CALL_PATH/get" "$WORK/growth-get-$size.bin" 0
        growth_cell "get_set_members=$size" "$CALL_PATH/get" "$WORK/growth-get-$size.bin" --call get --client "$client"
    done
    for size in $GROWTH_TOP_SIZES; do
        top_frame "$WORK/growth-top-$size.bin" "$size"
        growth_cell "top_listed=$size" "$CALL_PATH/top" "$WORK/growth-top-$size.bin" --call top --limit "$size"
    done
    for size in $GROWTH_BLOCK_HOURS; do
        blocks_frame "$WORK/growth-blocks-$size.bin" "$size"
        growth_cell "blocks_hours=$size" "$CALL_PATH/blocks" "$WORK/growth-blocks-$size.bin" --call blocks --hours "$size"
    done
    GROWTH_DATA=0
    SEED_MINUTE=""
}

memory_section() {
    log "section 4: memory at $MEMORY_CONCURRENCY concurrent calls, on a freshly started server"
    stop_process "$SERVER_PID"
    start_server "$SERVER" "$WORK/server.toml" "$WORK/server-memory.log" "$SERVER_PRELOAD"
    fresh_data
    get_frame "$WORK/get.bin" "$(typical_client)"
    probe 20051 "$CALL_PATH/get" "$WORK/get.bin" 0  # the first call loads the configuration
    sleep 1
    MEMORY_IDLE_KB=$(status_kb "$SERVER_PID" VmRSS)
    h2load_cell memory get server 1 "$MEMORY_CONCURRENCY" 20051 "$CALL_PATH/get" "$WORK/get.bin" "$SERVER_PID" \
        $((MEMORY_CONCURRENCY * MEMORY_WAVES))
    sleep "$MEMORY_SETTLE_SECONDS"
    MEMORY_AFTER_KB=$(status_kb "$SERVER_PID" VmRSS)
    # How much of what stays is memory the allocator holds free rather than memory still in use.
    if command -v gdb > /dev/null; then
        gdb -p "$SERVER_PID" -batch -ex 'call (int) malloc_trim(0)' > "$WORK/malloc-trim.log" 2>&1 || true
        MEMORY_TRIMMED_KB=$(status_kb "$SERVER_PID" VmRSS)
    fi
}

# Memory over one connection's life: many short calls (the unknown method) on 4 connections of a
# freshly started server; the session keeps no closed streams, so the peak stays near idle.
streams_section() {
    log "section 5: memory over the life of a connection"
    get_frame "$WORK/unknown.bin" 192.0.2.1
    stop_process "$SERVER_PID"
    start_server "$SERVER" "$WORK/server.toml" "$WORK/server-streams.log" "$SERVER_PRELOAD"
    probe 20051 "$CALL_PATH/unknown" "$WORK/unknown.bin" 12
    STREAMS_IDLE_KB=$(status_kb "$SERVER_PID" VmRSS)
    h2load_cell streams unknown server 1 64 20051 "$CALL_PATH/unknown" "$WORK/unknown.bin" "$SERVER_PID" \
        "$STREAMS_REQUESTS"
}

# ---- report ------------------------------------------------------------------------------------

report() {
    {
        echo "# Benchmark results"
        echo
        echo "Run $(date -u '+%Y-%m-%d %H:%M UTC') on commit $(git -C "$ROOT" rev-parse --short HEAD)$(source_state) ($(nproc) cores,"\
            "$(uname -r)); load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)."
        echo "Each cell makes a fixed number of calls sized from a one-second trial to last about ${CELL_SECONDS} s"\
            "(all calls counted: calls/s = calls / wall time); ${ROUNDS} rounds with the engines alternated"\
            "(A B A B ...), medians quoted."
        echo "h2load -t 1, calls in flight spread over up to 4 connections (10 at $MEMORY_CONCURRENCY);"\
            "the replay runs the calls in flight as coroutines on one thread per core. Data: quillmarsh-seed ${SEED_ARGS[*]}; \`get\` asks"\
            "for a typical heavy hitter ($(typical_client)). CPU per call: user+system time of the process from"\
            "/proc/PID/stat; peak RSS: VmHWM, reset before each cell. $NETWORK_NOTE"
        echo
        [[ -z $TRACE_NOTE ]] || echo "$TRACE_NOTE"
        [[ -z $SERVER_PRELOAD ]] || echo "**The server ran with the diagnostic preloads:"\
            "$(tr ':' '\n' <<< "$SERVER_PRELOAD" | xargs -n1 basename | paste -sd' ').**"
        [[ -z $SERVER_METRICS ]] || echo "**The server ran with its metrics listener on $SERVER_METRICS.**"
        echo
        if has_rows limit; then limit_table; fi
        if has_rows shapes; then shapes_table; fi
        if has_rows front; then front_table; fi
        if has_rows growth; then growth_table; fi
        if has_rows memory; then memory_table; fi
        if has_rows streams; then streams_table; fi
        targets_table
    } > "$WORK/latest.md"
    mkdir -p "$(dirname "$RESULTS")"
    cp "$WORK/latest.md" "$RESULTS"
    cp "$RAW" "${RESULTS%.md}.tsv"
    cat "$RESULTS"
}

# run_table SECTION...: one private Redis and one server for the sections named, then the table.
run_table() {
    if ((IN_NETNS)); then
        NETWORK_NOTE="Run inside a private network namespace (loopback only)."
    else
        NETWORK_NOTE="Run on the host's loopback."
    fi
    for binary in "$SERVER" "$SEEDER" "$REPLAY" "$GROWTH_SEED" "$BASELINE"; do
        [[ -x $binary ]] || die "missing $binary (build first)"
    done
    WORK=$BUILD/bench-run
    rm -rf "$WORK"
    mkdir -p "$WORK"
    RAW=$WORK/raw.tsv
    echo "$RAW_HEADER" > "$RAW"
    LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
    trap stop_started EXIT
    start_redis "$REDIS_PORT" "$WORK/redis.log"
    write_server_config "$WORK/server.toml" "$REDIS_PORT"
    start_server "$SERVER" "$WORK/server.toml" "$WORK/server.log" "$SERVER_PRELOAD"
    local section
    for section in "$@"; do
        "${section}_section"
    done
    report
}
