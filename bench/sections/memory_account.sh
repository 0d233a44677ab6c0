# The process's memory under the loads its memory account has to hold (section memory-account of
# bench/run.sh, which has built the binaries and entered the network namespace): for each row and
# each core set a freshly started server, pinned with taskset, against one load of qm-bench-abuse
# while an ordinary `get` is asked every 0.5 s on a connection of its own. Per row: peak RSS, how
# the ordinary `get` fared, how every call of the load ended, the server's CPU, and RSS 15 s after
# the load. Every load is bounded in count and time. Writes bench/results/memory-account-LABEL.md.

REDIS_PORT=$((REDIS_PORT_BASE + 6))
STANDIN_PORT=$((REDIS_PORT_BASE + 7))
RESULTS=$BENCH/results/memory-account-$LABEL.md
STANDIN=$BUILD/bench/qm-bench-redis-standin
# A safety net for the shared machine: the server's address space (the row then says it died).
SERVER_MEMORY_CAP_KB=${QM_BENCH_ABUSE_MEMORY_CAP_KB:-8388608}
# The core sets, as taskset lists; "all" is every core of the machine.
CORE_SETS=${QM_BENCH_CPUS:-0-1 all}
# Extra environment for every server start, e.g. an allocator to compare:
# QM_BENCH_SERVER_ENV="LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 MALLOC_CONF=narenas:4"
SERVER_ENV=${QM_BENCH_SERVER_ENV:-}
# How long RSS is watched after the load, and the targets.
AFTER_SECONDS=15
PEAK_TARGET_MIB=512
AFTER_TARGET_MIB=256

source "$BENCH/lib/processes.sh"

SCANNER_CLIENT=192.0.2.77
STANDIN_CLIENT=192.0.2.88
# The 40 heavy clients `top 20` lists, each with a `get` answer of about 0.5 MB.
HEAVY_NET=198.51.100

# The ordinary population (the probe asks its typical heavy hitter) and the rows' own clients.
seed_population() {
    redis-cli -p "$REDIS_PORT" flushall > /dev/null
    "$SEEDER" --port "$REDIS_PORT" --clients 200 --heavy 20 --user-agents 4 --urls 16 --vhosts 60 --hours 0 \
        --block-members 0 --ttl 0 > "$WORK/seed.txt" || die "seeder failed"
    PROBE_CLIENT=$(awk '/^ *CLIENT/ { on = 1; next } on && NF == 3 { list[++n] = $1 } END { print list[int((n + 1) / 2)] }' \
        "$WORK/seed.txt")
    [[ -n $PROBE_CLIENT ]] || die "the seeder listed no heavy hitter"
}

seed_row() {  # ROW
    seed_population
    case $1 in
        scanner)
            "$SEEDER" --port "$REDIS_PORT" --client "$SCANNER_CLIENT" --hits 1000 --urls 200000 --user-agents 4 \
                --vhosts 3 --hours 0 --block-members 0 --ttl 0 > "$WORK/seed-scanner.txt" || die "seeder failed" ;;
        top-many)
            local i seeders=() pid
            for ((i = 1; i <= 40; i++)); do
                "$SEEDER" --port "$REDIS_PORT" --client "$HEAVY_NET.$i" --hits 1000 --user-agents 4000 --urls 7000 \
                    --vhosts 60 --hours 0 --block-members 0 --ttl 0 > /dev/null &
                seeders+=($!)
                if ((i % 8 == 0)); then
                    for pid in "${seeders[@]}"; do wait "$pid" || die "seeder failed"; done
                    seeders=()
                fi
            done ;;
        window0-many)
            "$SEEDER" --port "$REDIS_PORT" --client 192.0.2.50 --hits 30 --user-agents 4000 --urls 7000 --vhosts 60 \
                --hours 0 --block-members 0 --ttl 0 > /dev/null || die "seeder failed" ;;
    esac
}

write_config() {  # FILE REDIS_PORT
    write_server_config "$1" "$2"
}

cpu_list() {  # CORE_SET
    if [[ $1 == all ]]; then echo "0-$(($(nproc --all) - 1))"; else echo "$1"; fi
}

start_pinned_server() {  # CORE_SET CONFIG
    [[ -z ${SERVER_PID:-} ]] || stop_process "$SERVER_PID"
    SERVER_PID=""
    port_free 20051 || die "port 20051 is taken"
    # shellcheck disable=SC2086 # the extra environment is words of NAME=VALUE
    (ulimit -v "$SERVER_MEMORY_CAP_KB"; exec env $SERVER_ENV taskset -c "$(cpu_list "$1")" "$SERVER" -c "$2") \
        > "$WORK/server-$ROW-$1.log" 2>&1 &
    SERVER_PID=$!
    STARTED_PIDS+=("$SERVER_PID")
    wait_port 20051 "$SERVER_PID"
}

mib_of_kb() { awk -v k="$1" 'BEGIN { if (k == "") print "-"; else printf "%.0f", k / 1024 }'; }

# RSS for AFTER_SECONDS after the load: "RSS_KB SECONDS_UNTIL_UNDER_TARGET" ("-" when never).
watch_after() {
    local pid=$1 i rss under="-"
    for ((i = 0; i <= AFTER_SECONDS; i++)); do
        rss=$(status_kb "$pid" VmRSS) || break
        if [[ $under == - ]] && ((rss < AFTER_TARGET_MIB * 1024)); then under=$i; fi
        ((i == AFTER_SECONDS)) || sleep 1
    done
    echo "${rss:-} $under"
}

# The client's arguments for a row.
row_client_args() {
    case $1 in
        scanner) echo "calls --count 32 --method get --client $SCANNER_CLIENT --limit 150" ;;
        redis-standin) echo "calls --count 24 --method get --client $STANDIN_CLIENT --deadline-ms 3000 --limit 30" ;;
        top-many) echo "calls --count 32 --method top --max-results 20 --limit 150" ;;
        window0-many) echo "window0-many --count 60 --per-connection 90 --client 192.0.2.50 --hold ${QM_BENCH_MEMORY_HOLD:-20} --limit 120" ;;
        partial-many) echo "partial-many --count 400 --hold 2 --limit 120" ;;
        *) die "unknown row $1" ;;
    esac
}

row_what() {
    case $1 in
        scanner) echo "32 concurrent \`get\` of a scanner (200,000 distinct URLs a minute), answers read" ;;
        redis-standin) echo "24 \`get\` with 3 s deadlines; Redis answers a ZRANGE with 10 million distinct short members, 16 MiB/s" ;;
        top-many) echo "32 concurrent \`top 20\` (~10 MB answers) over 40 heavy clients, answers read" ;;
        window0-many) echo "60 connections, each with receive window 0 and 90 \`get\` of ~0.5 MB answers it never reads" ;;
        partial-many) echo "400 connections, each feeding one stream a 4 MiB message, never finishing it" ;;
        *) die "unknown row $1" ;;
    esac
}

# One row on one core set: a fresh server, the load, the readings.
run_row() {  # ROW CORE_SET
    ROW=$1
    local cores=$2 config=$WORK/server.toml standin_pid="" idle_kb peak_kb cpu_before cpu_after after findings
    seed_row "$ROW"
    if [[ $ROW == redis-standin ]]; then
        port_free "$STANDIN_PORT" || die "port $STANDIN_PORT is taken"
        "$STANDIN" --port "$STANDIN_PORT" --huge-client "$STANDIN_CLIENT" --members 10000000 --rate 16777216 \
            --seconds 120 > "$WORK/standin-$cores.log" 2>&1 &
        standin_pid=$!
        STARTED_PIDS+=("$standin_pid")
        wait_port "$STANDIN_PORT" "$standin_pid"
        config=$WORK/server-standin.toml
        write_config "$config" "$STANDIN_PORT"
    fi
    start_pinned_server "$cores" "$config"
    sleep 0.5
    idle_kb=$(status_kb "$SERVER_PID" VmRSS)
    reset_peak "$SERVER_PID"
    cpu_before=$(cpu_ticks "$SERVER_PID")
    log "row $ROW on cores $cores: $(row_what "$ROW")"
    findings=$WORK/findings-$ROW-$cores.tsv
    # shellcheck disable=SC2046 # the client's arguments are words
    timeout 300 "$ABUSE" $(row_client_args "$ROW") --probe-client "$PROBE_CLIENT" --probe-throughout \
        > "$findings" 2> "$WORK/abuse-$ROW-$cores.log" || echo "client ended with status $?	(see abuse-$ROW-$cores.log)" >> "$findings"
    local alive=yes rss_after="" under="-" cpu_s="-"
    if kill -0 "$SERVER_PID" 2> /dev/null; then
        peak_kb=$(status_kb "$SERVER_PID" VmHWM)
        cpu_after=$(cpu_ticks "$SERVER_PID")
        cpu_s=$(awk -v a="$cpu_before" -v b="$cpu_after" -v hz="$CLK_TCK" 'BEGIN { printf "%.1f", (b - a) / hz }')
        read -r rss_after under < <(watch_after "$SERVER_PID")
        peak_kb=$(status_kb "$SERVER_PID" VmHWM)  # growth after the client left counts too
    else
        peak_kb=""
        alive="no (see server-$ROW-$cores.log)"
    fi
    [[ -z $standin_pid ]] || stop_process "$standin_pid"
    stop_process "$SERVER_PID"
    SERVER_PID=""
    local peak_mib after_mib verdict=()
    peak_mib=$(mib_of_kb "$peak_kb")
    after_mib=$(mib_of_kb "$rss_after")
    [[ $peak_mib != - ]] && ((peak_mib < PEAK_TARGET_MIB)) || verdict+=("peak")
    [[ $after_mib != - ]] && ((after_mib < AFTER_TARGET_MIB)) || verdict+=("after")
    local probes outcomes answered
    probes=$(awk -F'\t' '$1 == "ordinary get every 0.5 s" { print $2 }' "$findings")
    [[ $probes =~ ^([0-9]+)\ asked,\ ([0-9]+)\ answered ]] && [[ ${BASH_REMATCH[1]} == "${BASH_REMATCH[2]}" ]] \
        && [[ ${BASH_REMATCH[1]} != 0 ]] || verdict+=("get")
    outcomes=$(awk -F'\t' '$1 !~ /^get / && $1 != "ordinary get every 0.5 s" { printf "%s: %s; ", $1, $2 }' "$findings" \
        | sed 's/; $//')
    if [[ $ROW == scanner || $ROW == top-many || $ROW == redis-standin ]]; then
        # Every call answered exactly or ended with status 8.
        awk -F'\t' '$1 ~ /^ended / && $1 !~ /^ended status 0, exact/ && $1 !~ /^ended status 8 / { bad = 1 } END { exit bad }' \
            "$findings" || verdict+=("ended")
    fi
    if [[ $ROW == scanner ]]; then
        answered=$(awk -F'\t' '$1 == "ended status 0, exact answer" { print $2 }' "$findings")
        ((${answered:-0} > 0)) || verdict+=("none answered")
    fi
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$ROW" "$cores" "$(mib_of_kb "$idle_kb")" \
        "$peak_mib" "$after_mib" "$under" "$cpu_s" "$alive" "${probes:--}" "$outcomes" \
        "$( ((${#verdict[@]})) && echo "MISSED: ${verdict[*]}" || echo met)" >> "$WORK/rows.md"
    log "row $ROW on cores $cores: peak $peak_mib MiB, after ${AFTER_SECONDS} s $after_mib MiB, CPU $cpu_s s"
}

report() {
    {
        echo "# The memory account's loads: $LABEL"
        echo
        echo "Run $(date -u '+%Y-%m-%d %H:%M UTC') on commit $(git -C "$ROOT" rev-parse --short HEAD)$(source_state)," \
            "server $SERVER${SERVER_ENV:+ with \`$SERVER_ENV\`} ($(nproc --all) cores, load average before:" \
            "$LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)); $NETWORK_NOTE"
        echo "Each row starts a fresh server pinned to the cores named (\`taskset -c\`; its workers follow its" \
            "affinity), \`bash bench/run.sh memory-account\`. Peak: VmHWM, reset when the load starts, read after" \
            "the ${AFTER_SECONDS} s watch that follows it. After: VmRSS ${AFTER_SECONDS} s after the load; \"under\":" \
            "seconds after the load until VmRSS was first under $AFTER_TARGET_MIB MiB. CPU: the server's user +" \
            "system seconds over the load. The ordinary \`get\` (client $PROBE_CLIENT, a typical heavy hitter) is" \
            "asked every 0.5 s on a connection of its own opened before the load. Targets: peak under" \
            "$PEAK_TARGET_MIB MiB; every ordinary \`get\` answered within 5 s; every call of the load answered" \
            "exactly or ended with status 8; at least one scanner call answered; RSS under $AFTER_TARGET_MIB MiB" \
            "${AFTER_SECONDS} s after."
        echo
        echo "| row | cores | RSS idle MiB | peak RSS MiB | RSS after MiB | under $AFTER_TARGET_MIB MiB after s | server CPU s | server alive | ordinary \`get\` | how the load ended | targets |"
        echo "|---|---|---|---|---|---|---|---|---|---|---|"
        cat "$WORK/rows.md"
        echo
        echo "Rows:"
        local name
        for name in $ROWS; do
            echo "- $name: $(row_what "$name")"
        done
    } > "$WORK/memory-account.md"
    mkdir -p "$(dirname "$RESULTS")"
    cp "$WORK/memory-account.md" "$RESULTS"
    cat "$RESULTS"
}

memory_account_section() {
    if ((IN_NETNS)); then
        NETWORK_NOTE="inside a private network namespace (loopback only)."
    else
        NETWORK_NOTE="on the host's loopback."
    fi
    for binary in "$SERVER" "$SEEDER" "$ABUSE" "$STANDIN"; do
        [[ -x $binary ]] || die "missing $binary (build first)"
    done
    command -v taskset > /dev/null || die "taskset (util-linux) is needed"
    WORK=$BUILD/bench-memory-account
    rm -rf "$WORK"
    mkdir -p "$WORK"
    : > "$WORK/rows.md"
    LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
    trap stop_started EXIT
    start_redis "$REDIS_PORT" "$WORK/redis.log"
    write_config "$WORK/server.toml" "$REDIS_PORT"
    ROWS=${QM_BENCH_MEMORY_ROWS:-scanner redis-standin top-many window0-many partial-many}
    local name cores
    for name in $ROWS; do
        row_what "$name" > /dev/null
        for cores in $CORE_SETS; do
            run_row "$name" "$cores"
        done
    done
    report
}
