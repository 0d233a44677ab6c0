# One measurement ("cell") of one engine: h2load against a server, or the Redis replay, each making
# a fixed number of calls (all of them counted: rate = calls / wall time), under a time-out. Each
# appends one row to $RAW:
#   section cell engine round concurrency calls_per_s p50_us p99_us cpu_us_per_call
#   redis_cpu_us_per_call peak_rss_kb calls failed answer_size
# answer_size is the mean response body in bytes for h2load and the mean answer entries for the replay.

RAW_HEADER=$'section\tcell\tengine\tround\tconcurrency\tcalls_per_s\tp50_us\tp99_us\tcpu_us_per_call\tredis_cpu_us_per_call\tpeak_rss_kb\tcalls\tfailed\tanswer_size'

# h2load connections and streams per connection for a number of calls in flight: a few
# multiplexed connections, as gRPC clients keep them.
h2load_layout() {
    local conc=$1 connections
    if ((conc < 4)); then connections=$conc
    elif ((conc >= 400)); then connections=10
    else connections=4; fi
    echo "$connections $((conc / connections))"
}

# The number of calls that makes a cell last about CELL_SECONDS, from a one-second trial (which also
# warms the engine up); at least two per call in flight.
calls_for_rate() {
    awk -v r="${1:-0}" -v s="$CELL_SECONDS" -v c="$2" 'BEGIN { n = int(r * s + 0.5); if (n < 2 * c) n = 2 * c; print n }'
}

h2load_calls() {  # CONC PORT PATH DATA
    local connections streams rate
    read -r connections streams < <(h2load_layout "$1")
    rate=$(timeout 20 h2load -c "$connections" -m "$streams" -t 1 -D 1 "${H2LOAD_HEADERS[@]}" -d "$4" \
        "http://127.0.0.1:$2$3" 2>/dev/null | awk '/^finished in/ { print $4 }') || true
    calls_for_rate "$rate" "$1"
}

replay_calls() {  # CONC REPLAY_ARGS...
    local conc=$1 rate
    shift
    rate=$("$REPLAY" --port "$REDIS_PORT" --concurrency "$conc" --seconds 1 --requests 100000000 "$@" 2>/dev/null \
        | sed -n 's/.*calls_per_s=\([^ ]*\).*/\1/p') || true
    calls_for_rate "$rate" "$conc"
}

# h2load_cell SECTION CELL ENGINE ROUND CONC PORT PATH DATA PID CALLS
# With LATENCY_APART=1 the rate, CPU and peak come from a run without h2load's latency log, and the
# percentiles from a second run with it: the log costs h2load about 2 µs a call, which caps h2load's
# single thread below a server that answers in a few µs (the unknown path: about 160,000 calls/s
# with the log, 250,000 without).
h2load_cell() {
    local section=$1 cell=$2 engine=$3 round=$4 conc=$5 port=$6 path=$7 data=$8 pid=$9 calls=${10}
    local connections streams
    read -r connections streams < <(h2load_layout "$conc")
    local out="$WORK/h2load-$section-$cell-$engine-$round.txt" latencies="$WORK/latencies.tsv"
    local target="http://127.0.0.1:$port$path" latency_log=(--log-file "$latencies")
    ((${LATENCY_APART:-0})) && latency_log=()
    rm -f "$latencies"
    reset_peak "$pid"
    local cpu_before redis_before cpu_after redis_after peak
    cpu_before=$(cpu_ticks "$pid")
    redis_before=$(cpu_ticks "$REDIS_PID")
    timeout "$CELL_TIMEOUT" h2load -c "$connections" -m "$streams" -t 1 -n "$calls" "${H2LOAD_HEADERS[@]}" \
        -d "$data" "${latency_log[@]}" "$target" > "$out" 2>&1 || log "h2load did not finish cleanly, see $out"
    cpu_after=$(cpu_ticks "$pid")
    redis_after=$(cpu_ticks "$REDIS_PID")
    peak=$(status_kb "$pid" VmHWM)
    if ((${LATENCY_APART:-0})); then
        timeout "$CELL_TIMEOUT" h2load -c "$connections" -m "$streams" -t 1 -n "$calls" "${H2LOAD_HEADERS[@]}" \
            -d "$data" --log-file "$latencies" "$target" > "$out.latency" 2>&1 \
            || log "h2load did not finish cleanly, see $out.latency"
    fi
    local rps ok failed bytes p50 p99 answer
    rps=$(awk '/^finished in/ { print $4 }' "$out")
    ok=$(awk '/^requests:/ { print $8 }' "$out")
    failed=$(awk '/^requests:/ { print $10 }' "$out")
    bytes=$(sed -n 's/^traffic:.*(\([0-9]*\)) data.*/\1/p' "$out")
    p50=$(awk -F'\t' '$2 == 200 { print $3 }' "$latencies" | percentile 0.50)
    p99=$(awk -F'\t' '$2 == 200 { print $3 }' "$latencies" | percentile 0.99)
    answer=$(awk -v b="${bytes:-0}" -v n="${ok:-0}" 'BEGIN { if (n > 0) printf "%.0f", b / n; else print 0 }')
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$section" "$cell" "$engine" "$round" \
        "$conc" "$rps" "$p50" "$p99" "$(us_per_call "$cpu_before" "$cpu_after" "$ok")" \
        "$(us_per_call "$redis_before" "$redis_after" "$ok")" "$peak" "$ok" "$failed" \
        "$answer" >> "$RAW"
    log "$section $cell $engine r$round c$conc: $rps calls/s, p50 ${p50}us, p99 ${p99}us, failed $failed"
}

# replay_cell SECTION CELL ROUND CONC CALLS REPLAY_ARGS...
replay_cell() {
    local section=$1 cell=$2 round=$3 conc=$4 requests=$5
    shift 5
    local out="$WORK/replay-$section-$cell-$round.txt" redis_before redis_after
    redis_before=$(cpu_ticks "$REDIS_PID")
    "$REPLAY" --port "$REDIS_PORT" --concurrency "$conc" --seconds "$CELL_TIMEOUT" --requests "$requests" "$@" \
        > "$out" 2>&1 || log "replay reported failures, see $out"
    redis_after=$(cpu_ticks "$REDIS_PID")
    field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" "$out" | head -1; }
    local calls
    calls=$(field calls)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$section" "$cell" replay "$round" \
        "$conc" "$(field calls_per_s)" "$(field p50_us)" "$(field p99_us)" "$(field cpu_us_per_call)" \
        "$(us_per_call "$redis_before" "$redis_after" "${calls:-0}")" "$(field peak_rss_kb)" "$calls" \
        "$(field failed)" "$(field entries_per_call)" >> "$RAW"
    log "$section $cell replay r$round c$conc: $(field calls_per_s) calls/s, p50 $(field p50_us)us, p99 $(field p99_us)us"
}
