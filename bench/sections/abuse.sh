# The hostile-client replay (section abuse of bench/run.sh, which has built the binaries and entered
# the network namespace): a private redis-server, and for each row a freshly started server on
# loopback against one hostile client of bench/abuse (qm-bench-abuse): per row the server's peak
# resident memory and whether a `get` from another connection kept answering. Every case is
# bounded in count and time and stops by itself. Writes its table to bench/results/abuse-LABEL.md.

REDIS_PORT=$((REDIS_PORT_BASE + 1))
RESULTS=$BENCH/results/abuse-$LABEL.md
# The server may not take more than this much address space: a safety net for the shared machine
# should a case make it grow without bound (the row then says the server died).
SERVER_MEMORY_CAP_KB=${QM_BENCH_ABUSE_MEMORY_CAP_KB:-8388608}
SERVER_DESCRIPTORS_LOW=64

source "$BENCH/lib/processes.sh"
source "$BENCH/lib/frames.sh"

# The client whose `get` answer is about 0.5 MB; also a candidate of `top`.
BIG_CLIENT=192.0.2.50

# Small ordinary traffic (20 candidates of `top`), and one client with large URL and user-agent sets.
seed() {
    redis-cli -p "$REDIS_PORT" flushall > /dev/null
    "$SEEDER" --port "$REDIS_PORT" --clients 200 --heavy 20 --user-agents 4 --urls 16 --vhosts 60 --hours 0 \
        --block-members 0 --ttl 0 > "$WORK/seed.txt" || die "seeder failed"
    "$SEEDER" --port "$REDIS_PORT" --client "$BIG_CLIENT" --hits 30 --user-agents 4000 --urls 7000 --vhosts 60 \
        --hours 0 --block-members 0 --ttl 0 > "$WORK/seed-big.txt" || die "seeder failed"
    PROBE_CLIENT=$(awk '/^ *CLIENT/ { on = 1; next } on && NF == 3 { list[++n] = $1 } END { print list[int((n + 1) / 2)] }' \
        "$WORK/seed.txt")
    [[ -n $PROBE_CLIENT ]] || die "the seeder listed no heavy hitter"
}

# start_fresh_server [DESCRIPTOR_LIMIT]: a new server process for a row, its memory capped.
start_fresh_server() {
    [[ -z ${SERVER_PID:-} ]] || stop_process "$SERVER_PID"
    port_free 20051 || die "port 20051 is taken"
    if [[ -n ${1:-} ]]; then
        (ulimit -v "$SERVER_MEMORY_CAP_KB"; exec prlimit --nofile="$1:$1" "$SERVER" -c "$WORK/server.toml") \
            > "$WORK/server-$ROW.log" 2>&1 &
    else
        (ulimit -v "$SERVER_MEMORY_CAP_KB"; exec "$SERVER" -c "$WORK/server.toml") > "$WORK/server-$ROW.log" 2>&1 &
    fi
    SERVER_PID=$!
    STARTED_PIDS+=("$SERVER_PID")
    wait_port 20051 "$SERVER_PID"
}

# Waits until the process has used almost no CPU for a second (work the hostile client left behind
# is done), 2 s at least and QUIET_LIMIT s at most.
QUIET_LIMIT=60
wait_quiet() {
    local pid=$1 before after i
    sleep 1
    for ((i = 0; i < QUIET_LIMIT; i++)); do
        before=$(cpu_ticks "$pid") || return 0
        sleep 1
        after=$(cpu_ticks "$pid") || return 0
        ((after - before > 2)) || return 0
    done
}

mib_of_kb() { awk -v k="$1" 'BEGIN { if (k == "") print "-"; else printf "%.0f", k / 1024 }'; }

# row NAME "WHAT THE CLIENT DID" [DESCRIPTOR_LIMIT] -- ABUSE_ARGS...
row() {
    ROW=$1
    local what=$2 descriptors="" idle_kb peak_kb after_kb alive findings
    shift 2
    if [[ $1 != -- ]]; then
        descriptors=$1
        shift
    fi
    shift
    seed
    start_fresh_server "$descriptors"
    sleep 0.5
    idle_kb=$(status_kb "$SERVER_PID" VmRSS)
    reset_peak "$SERVER_PID"
    log "row $ROW: $what"
    findings=$WORK/findings-$ROW.tsv
    timeout 300 "$ABUSE" "$@" --probe-client "$PROBE_CLIENT" > "$findings" 2> "$WORK/abuse-$ROW.log" \
        || echo "client ended with status $?	(see abuse-$ROW.log)" >> "$findings"
    if kill -0 "$SERVER_PID" 2> /dev/null; then
        wait_quiet "$SERVER_PID"
        peak_kb=$(status_kb "$SERVER_PID" VmHWM)
        after_kb=$(status_kb "$SERVER_PID" VmRSS)
        alive=yes
    else
        peak_kb=""
        after_kb=""
        alive="no (see server-$ROW.log)"
    fi
    {
        printf '| %s | %s | %s | %s | %s | %s | %s | %s |' "$ROW" "$what" "$(mib_of_kb "$idle_kb")" \
            "$(mib_of_kb "$peak_kb")" "$(mib_of_kb "$after_kb")" \
            "$(awk -F'\t' '$1 ~ /^get during/ { print $2 }' "$findings")" \
            "$(awk -F'\t' '$1 ~ /^get after/ { print $2 }' "$findings")" "$alive"
        awk -F'\t' '$1 !~ /^get / { printf " %s: %s;", $1, $2 }' "$findings" | sed 's/;$//'
        echo " |"
    } >> "$WORK/rows.md"
    log "row $ROW: peak $(mib_of_kb "$peak_kb") MiB"
}

report() {
    {
        echo "# Hostile clients: $LABEL"
        echo
        echo "Run $(date -u '+%Y-%m-%d %H:%M UTC') on commit $(git -C "$ROOT" rev-parse --short HEAD)$(source_state)"\
            "($(nproc) cores, load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)); $NETWORK_NOTE"
        echo "Each row starts a fresh server (\`bash bench/run.sh abuse\`, client \`qm-bench-abuse\`). Peak RSS: VmHWM of the"\
            "server, reset when the row starts, read once the client has finished (it holds its connections until then) and"\
            "the server has gone quiet (under 0.03 s of CPU in a second, $QUIET_LIMIT s at most), so growth after the"\
            "client left counts; after: VmRSS at that moment. The well-behaved \`get\` (client $PROBE_CLIENT) is asked on a"\
            "connection opened before the attack, once the attack is in place (during), and on a new connection"\
            "after the hostile client left (after); status 0 is an answer, \"none\" means no answer within 10 s."
        echo "Data: 200 clients (20 candidates of \`top\`) and $BIG_CLIENT with 4,000 user agents and 7,000 URLs"\
            "(its \`get\` answer: $BIG_ANSWER_BYTES bytes; \`top -1\` answer: $TOP_ANSWER_BYTES bytes)."
        echo
        echo "| row | what the client did | RSS idle MiB | peak RSS MiB | RSS after MiB | get during | get after | server alive | what the server did |"
        echo "|---|---|---|---|---|---|---|---|---|"
        cat "$WORK/rows.md"
    } > "$WORK/abuse.md"
    mkdir -p "$(dirname "$RESULTS")"
    cp "$WORK/abuse.md" "$RESULTS"
    cat "$RESULTS"
}

# The size of one answer, measured with nghttp (the gRPC message of a call, in bytes).
answer_bytes() {  # PATH REQUEST_FILE
    timeout 120 nghttp -H 'content-type: application/grpc' -H 'te: trailers' -d "$2" \
        "http://127.0.0.1:20051$1" 2> /dev/null | wc -c
}

abuse_section() {
    if ((IN_NETNS)); then
        NETWORK_NOTE="inside a private network namespace (loopback only)."
    else
        NETWORK_NOTE="on the host's loopback."
    fi
    for binary in "$SERVER" "$SEEDER" "$ABUSE"; do
        [[ -x $binary ]] || die "missing $binary (build first)"
    done
    WORK=$BUILD/bench-abuse
    rm -rf "$WORK"
    mkdir -p "$WORK"
    : > "$WORK/rows.md"
    LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
    trap stop_started EXIT
    start_redis "$REDIS_PORT" "$WORK/redis.log"
    write_server_config "$WORK/server.toml" "$REDIS_PORT"

    ROW=sizes
    seed
    start_fresh_server
    get_frame "$WORK/get-big.bin" "$BIG_CLIENT"
    printf '\x00\x00\x00\x00\x0b\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01' > "$WORK/top-all.bin"  # max_results -1
    BIG_ANSWER_BYTES=$(answer_bytes /trafficstats.ClientData/get "$WORK/get-big.bin")
    TOP_ANSWER_BYTES=$(answer_bytes /trafficstats.ClientData/top "$WORK/top-all.bin")

    local rows=${QM_BENCH_ABUSE_ROWS:-amplification streams partial window0 slow-reader idle descriptors window0-many partial-many}
    local name
    for name in $rows; do
        case $name in
            amplification) row amplification "40 HEADERS frames repeating an indexed 4 KB literal (16 KB each on the wire)" \
                -- amplification --count 40 --hold 2 --limit 60 ;;
            streams) row streams "50,000 streams opened on one connection, none ended" \
                -- streams --count 50000 --hold 1 --limit 90 ;;
            partial) row partial "250 streams each declaring a 4 MiB message and sending 4 MiB - 1, never ending" \
                -- partial --count 250 --hold 1 --limit 120 ;;
            window0) row window0 "receive window 0, then 200 \`get\` with ~0.5 MB answers" \
                -- window0 --count 200 --client "$BIG_CLIENT" --hold 150 --limit 180 ;;
            slow-reader) row slow-reader "never reads its socket, 500 \`top -1\`" \
                -- slow-reader --count 500 --hold "${QM_BENCH_ABUSE_SLOW_READER_HOLD:-60}" --limit 120 ;;
            idle) row idle "2,000 connections that send nothing, and one with half a client preface" \
                -- idle --count 2000 --limit 30 ;;
            descriptors) row descriptors "descriptor limit $SERVER_DESCRIPTORS_LOW, 52 idle HTTP/2 connections, then \`get\` on a connection opened before" \
                "$SERVER_DESCRIPTORS_LOW" -- descriptors --count 52 --hold 1 --limit 30 ;;
            window0-many) row window0-many "60 connections, each with receive window 0 and 90 \`get\` of ~0.5 MB answers it never reads" \
                -- window0-many --count 60 --per-connection 90 --client "$BIG_CLIENT" --hold 60 --limit 120 ;;
            partial-many) row partial-many "400 connections, each feeding one stream a 4 MiB message as far as the windows allow, never finishing it" \
                -- partial-many --count 400 --hold 2 --limit 120 ;;
            *) die "unknown row $name" ;;
        esac
    done
    report
}
