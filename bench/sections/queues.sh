# What the queue structure does to `get` at 16 in flight (section queues of bench/run.sh): the server
# under h2load, the replay with one io_context that both threads run (the table's limit), and the
# replay with one io_context per thread and each call staying on one (as the server keeps a call on
# its worker), run back to back in each round. Prints one row per engine and round, then the medians
# of the paired ratios; the rows stay in BUILD/bench-queues/queues.tsv. Settings:
#   QM_BENCH_QUEUES_STARTS (6) starts of Redis and the server, QM_BENCH_QUEUES_ROUNDS (2) rounds per
#   start, QM_BENCH_QUEUES_CALLS (8000) calls per engine and round, QM_BENCH_QUEUES_IN_FLIGHT (16).

STARTS=${QM_BENCH_QUEUES_STARTS:-6}
ROUNDS=${QM_BENCH_QUEUES_ROUNDS:-2}
CALLS=${QM_BENCH_QUEUES_CALLS:-8000}
CONC=${QM_BENCH_QUEUES_IN_FLIGHT:-16}
REDIS_PORT=$((REDIS_PORT_BASE + 4))
CELL_TIMEOUT=120
GROWTH_SET_SIZES=""

source "$BENCH/lib/harness.sh"

server_row() {  # ROUND DATA
    local connections streams latencies="$WORK/queues-latencies.tsv" before after
    read -r connections streams < <(h2load_layout "$CONC")
    rm -f "$latencies"
    before=$(cpu_ticks "$SERVER_PID")
    h2load -c "$connections" -m "$streams" -t 1 -n "$CALLS" "${H2LOAD_HEADERS[@]}" -d "$2" \
        --log-file "$latencies" "http://127.0.0.1:20051$CALL_PATH/get" > "$WORK/queues-h2load.txt"
    after=$(cpu_ticks "$SERVER_PID")
    printf 'server\t%s\t%s\t%s\t%s\t%s\n' "$1" "$(awk '/^finished in/ { print $4 }' "$WORK/queues-h2load.txt")" \
        "$(awk -F'\t' '$2 == 200 { print $3 }' "$latencies" | percentile 0.50)" \
        "$(awk -F'\t' '$2 == 200 { print $3 }' "$latencies" | percentile 0.99)" "$(us_per_call "$before" "$after" "$CALLS")"
}

replay_row() {  # ENGINE ROUND CLIENT [REPLAY FLAGS...]
    local engine=$1 round=$2 client=$3 out
    shift 3
    out=$("$REPLAY" --port "$REDIS_PORT" --concurrency "$CONC" --seconds "$CELL_TIMEOUT" --requests "$CALLS" \
        --call get --client "$client" "$@")
    field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<< "$out" | head -1; }
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$engine" "$round" "$(field calls_per_s)" "$(field p50_us)" "$(field p99_us)" \
        "$(field cpu_us_per_call)"
}

summary() {  # ROWS
    awk -F'\t' '
        function median(list, n,   i, j, t) {
            for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
            return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
        }
        NR > 1 { rate[$1, $2] = $3; p50[$1, $2] = $4; p99[$1, $2] = $5; cpu[$1, $2] = $6; if ($1 == "server") rounds[++n] = $2 }
        END {
            split("server replay-per-thread server", a, " "); split("replay-shared replay-shared replay-per-thread", b, " ")
            for (k = 1; k <= 3; k++) {
                for (i = 1; i <= n; i++) {
                    r = rounds[i]
                    x1[i] = rate[a[k], r] / rate[b[k], r]; x2[i] = p50[a[k], r] / p50[b[k], r]
                    x3[i] = p99[a[k], r] / p99[b[k], r]; x4[i] = cpu[a[k], r] / cpu[b[k], r]
                }
                printf "%s / %s, median of %d paired rounds: calls/s %.2f, p50 %.2f, p99 %.2f, CPU per call %.2f\n",
                    a[k], b[k], n, median(x1, n), median(x2, n), median(x3, n), median(x4, n)
            }
        }' "$1"
}

queues_section() {
    [[ -x $SERVER && -x $REPLAY && -x $SEEDER ]] || die "missing the server, the replay or the seeder (build first)"
    WORK=$BUILD/bench-queues
    rm -rf "$WORK"
    mkdir -p "$WORK"
    trap stop_started EXIT
    local rows="$WORK/queues.tsv" start round client
    printf 'engine\tround\tcalls_per_s\tp50_us\tp99_us\tcpu_us_per_call\n' > "$rows"
    for start in $(seq "$STARTS"); do
        start_redis "$REDIS_PORT" "$WORK/queues-redis.log"
        write_server_config "$WORK/queues-server.toml" "$REDIS_PORT"
        start_server "$SERVER" "$WORK/queues-server.toml" "$WORK/queues-server.log"
        fresh_data
        client=$(typical_client)
        get_frame "$WORK/queues-get.bin" "$client"
        probe 20051 "$CALL_PATH/get" "$WORK/queues-get.bin" 0
        for round in $(seq "$ROUNDS"); do
            fresh_data
            server_row "$start.$round" "$WORK/queues-get.bin" >> "$rows"
            fresh_data
            replay_row replay-shared "$start.$round" "$client" >> "$rows"
            fresh_data
            replay_row replay-per-thread "$start.$round" "$client" --context-per-thread >> "$rows"
            log "start $start round $round done"
        done
        stop_started
    done
    cat "$rows"
    summary "$rows"
}
