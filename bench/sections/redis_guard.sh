# What a careless or hostile client can make the server do to the shared Redis (section redis-guard
# of bench/run.sh, which has built the binaries and entered the network namespace), with bounded
# counts and times; prints one Markdown section of figures:
#   1. a flood of `top` calls listing every candidate, 5,000 in flight on one connection: whether
#      another Redis client can still connect, the server's Redis connections (INFO clients, sampled),
#      calls answered, and how long Redis takes to be rid of the server's connections afterwards;
#   2. rapid reset: 20 connections starting and resetting `top` calls (qm-bench-abuse rapid-reset):
#      Redis connects made;
#   3. Redis maxclients 20 under 100 `top` calls in flight: temporary keys left without expiry;
#   4. the server out of descriptors under `top` load: the same count;
#   5. `top` with a 1 ms deadline for 5 s: temporary keys and Redis memory left behind.

REDIS_PORT=$((REDIS_PORT_BASE + 2))
FLOOD_IN_FLIGHT=5000
FLOOD_SECONDS=${QM_BENCH_GUARD_FLOOD_SECONDS:-60}
DRAIN_LIMIT_SECONDS=120
RESET_CONNECTIONS=20
RESET_SECONDS=2
TINY_MAXCLIENTS=20
TINY_IN_FLIGHT=100
FEW_DESCRIPTORS=48
DEADLINE_SECONDS=5
ALL_CANDIDATES=1000000  # max_results above any candidate count: every candidate is listed

source "$BENCH/lib/processes.sh"
source "$BENCH/lib/data.sh"
source "$BENCH/lib/frames.sh"

rcli() { redis-cli -p "$REDIS_PORT" "$@"; }
info_field() { rcli info "$1" | tr -d '\r' | awk -F: -v f="$2" '$1 == f { print $2 }'; }

# The server's open TCP connections to Redis, from the kernel's socket table (no Redis round trip).
server_sockets() {
    ss -tnp state established "( dport = :$REDIS_PORT )" 2> /dev/null | grep -c "pid=$SERVER_PID," || true
}

# Every 100 ms until killed, into $1: the server's sockets to Redis.
sample_sockets() {
    while true; do
        server_sockets
        sleep 0.1
    done > "$1"
}

# Until killed, into $1: whether another Redis client gets in ("ok MS", its time to an answer) or is
# turned away ("refused"), one probe after another with 100 ms between.
probe_redis() {
    local start reply
    while true; do
        start=$(date +%s%N)
        reply=$(rcli ping 2>&1 | tr -d '\r')
        if [[ $reply == PONG ]]; then
            echo "ok $((($(date +%s%N) - start) / 1000000))"
        else
            echo "refused $reply"
        fi
        sleep 0.1
    done > "$1"
}

# Seconds until the server holds no Redis connection, up to DRAIN_LIMIT_SECONDS.
drain_seconds() {
    local start=$SECONDS
    while (($(server_sockets) > 0)); do
        ((SECONDS - start < DRAIN_LIMIT_SECONDS)) || { echo ">$DRAIN_LIMIT_SECONDS"; return; }
        sleep 0.2
    done
    echo $((SECONDS - start))
}

# "N keys, M without expiry, B KiB": the temporary union keys in Redis, counted inside Redis.
temp_keys() {
    rcli eval "local n, bare, bytes = 0, 0, 0
        for _, key in ipairs(redis.call('KEYS', 'temp_*')) do
            n = n + 1
            if redis.call('TTL', key) == -1 then bare = bare + 1 end
            bytes = bytes + (redis.call('MEMORY', 'USAGE', key) or 0)
        end
        return {n, bare, bytes}" 0 | paste -sd' ' | awk '{ printf "%d keys, %d without expiry, %d KiB\n", $1, $2, $3 / 1024 }'
}

drop_temp_keys() { rcli --scan --pattern 'temp_*' | xargs -r -n 100 redis-cli -p "$REDIS_PORT" del > /dev/null; }

restart_server() {  # [ULIMIT_N]
    [[ -z ${SERVER_PID:-} ]] || stop_process "$SERVER_PID"
    if [[ -n ${1:-} ]]; then
        ( ulimit -n "$1"; exec "$SERVER" -c "$WORK/server.toml" ) > "$WORK/server.log" 2>&1 &
        SERVER_PID=$!
        STARTED_PIDS+=("$SERVER_PID")
        wait_port 20051 "$SERVER_PID"
    else
        start_server "$SERVER" "$WORK/server.toml" "$WORK/server.log"
    fi
    probe 20051 "$CALL_PATH/top" "$WORK/top_1.bin" 0  # loads the configuration
}

row() { printf '| %s | %s |\n' "$1" "$2" >> "$REPORT"; }

flood() {
    log "flood: $FLOOD_IN_FLIGHT top calls in flight on one connection for $FLOOD_SECONDS s"
    fresh_data
    sample_sockets "$WORK/flood-sockets.txt" &
    local sockets=$!
    STARTED_PIDS+=("$sockets")
    probe_redis "$WORK/flood-probes.txt" &
    local prober=$!
    STARTED_PIDS+=("$prober")
    timeout $((FLOOD_SECONDS + 30)) h2load -c 1 -m "$FLOOD_IN_FLIGHT" -D "$FLOOD_SECONDS" -t 1 "${H2LOAD_HEADERS[@]}" \
        -d "$WORK/top_all.bin" "http://127.0.0.1:20051$CALL_PATH/top" > "$WORK/flood-h2load.txt" 2>&1 || true
    stop_process "$prober"
    local drain
    drain=$(drain_seconds)
    stop_process "$sockets"
    local answered probes refused slowest most
    answered=$(awk '/^requests:/ { print $8 }' "$WORK/flood-h2load.txt")
    probes=$(wc -l < "$WORK/flood-probes.txt")
    refused=$(grep -c '^refused' "$WORK/flood-probes.txt" || true)
    slowest=$(awk '$1 == "ok" && $2 > m { m = $2 } END { print m + 0 }' "$WORK/flood-probes.txt")
    most=$(sort -n "$WORK/flood-sockets.txt" | tail -1)
    row "flood: another Redis client (PING probes one after another) refused" "$refused of $probes"
    row "flood: slowest PING answer to another client" "$slowest ms"
    row "flood: most server connections to Redis (sampled every 100 ms)" "$most"
    row "flood: top calls answered in $FLOOD_SECONDS s" "${answered:-0}"
    row "flood: seconds until the server holds no Redis connection after the client left" "$drain"
}

rapid_reset() {
    log "rapid reset: $RESET_CONNECTIONS connections for $RESET_SECONDS s"
    fresh_data
    local before after started drain
    before=$(info_field stats total_connections_received)
    "$ABUSE" rapid-reset --count "$RESET_CONNECTIONS" --hold "$RESET_SECONDS" --max-results "$ALL_CANDIDATES" \
        > "$WORK/rapid-reset.txt" 2>&1 || die "the rapid-reset client failed, see $WORK/rapid-reset.txt"
    started=$(awk -F'\t' '$1 == "calls started and reset" { print $2 }' "$WORK/rapid-reset.txt")
    drain=$(drain_seconds)
    after=$(info_field stats total_connections_received)
    row "rapid reset: calls started and reset in $RESET_SECONDS s" "$started"
    row "rapid reset: Redis connects" "$((after - before - 1))"
}

tiny_maxclients() {
    log "Redis maxclients $TINY_MAXCLIENTS, $TINY_IN_FLIGHT top calls in flight"
    fresh_data
    drop_temp_keys
    rcli config set maxclients "$TINY_MAXCLIENTS" > /dev/null
    timeout 120 h2load -c 4 -m $((TINY_IN_FLIGHT / 4)) -n "$TINY_IN_FLIGHT" -t 1 "${H2LOAD_HEADERS[@]}" \
        -d "$WORK/top_all.bin" "http://127.0.0.1:20051$CALL_PATH/top" > "$WORK/tiny-h2load.txt" 2>&1 || true
    drain_seconds > /dev/null
    rcli config set maxclients 10000 > /dev/null
    row "maxclients $TINY_MAXCLIENTS: temporary keys left" "$(temp_keys)"
    drop_temp_keys
}

few_descriptors() {
    log "server with $FEW_DESCRIPTORS descriptors, $TINY_IN_FLIGHT top calls in flight"
    fresh_data
    restart_server "$FEW_DESCRIPTORS"
    drop_temp_keys
    timeout 120 h2load -c 4 -m $((TINY_IN_FLIGHT / 4)) -n $((TINY_IN_FLIGHT * 2)) -t 1 "${H2LOAD_HEADERS[@]}" \
        -d "$WORK/top_all.bin" "http://127.0.0.1:20051$CALL_PATH/top" > "$WORK/fd-h2load.txt" 2>&1 || true
    drain_seconds > /dev/null
    row "server out of descriptors: temporary keys left" "$(temp_keys)"
    drop_temp_keys
    restart_server
}

short_deadline() {
    log "top with a 1 ms deadline for $DEADLINE_SECONDS s"
    fresh_data
    drop_temp_keys
    local memory_before memory_after
    memory_before=$(info_field memory used_memory)
    timeout $((DEADLINE_SECONDS + 30)) h2load -c 4 -m 16 -D "$DEADLINE_SECONDS" -t 1 "${H2LOAD_HEADERS[@]}" \
        -H 'grpc-timeout: 1m' -d "$WORK/top_all.bin" "http://127.0.0.1:20051$CALL_PATH/top" \
        > "$WORK/deadline-h2load.txt" 2>&1 || true
    drain_seconds > /dev/null
    sleep 1
    memory_after=$(info_field memory used_memory)
    row "1 ms deadline: calls made" "$(awk '/^requests:/ { print $2 }' "$WORK/deadline-h2load.txt")"
    row "1 ms deadline: temporary keys left" "$(temp_keys)"
    row "1 ms deadline: Redis memory grown by" "$(((memory_after - memory_before) / 1024 / 1024)) MiB"
    drop_temp_keys
}

redis_guard_section() {
    for binary in "$SERVER" "$SEEDER" "$ABUSE"; do
        [[ -x $binary ]] || die "missing $binary (build first)"
    done
    WORK=$BUILD/bench-redis-guard
    rm -rf "$WORK"
    mkdir -p "$WORK"
    REPORT=$WORK/report.md
    trap stop_started EXIT
    start_redis "$REDIS_PORT" "$WORK/redis.log"
    write_server_config "$WORK/server.toml" "$REDIS_PORT"
    top_frame "$WORK/top_all.bin" "$ALL_CANDIDATES"
    top_frame "$WORK/top_1.bin" 1
    fresh_data
    restart_server
    {
        echo "### Redis guard: $LABEL"
        echo
        echo "Run $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg). Data: quillmarsh-seed"\
            "${SEED_ARGS[*]}; \`top\` lists every candidate."
        echo
        echo "| case | figure |"
        echo "|---|---|"
    } > "$REPORT"
    local case
    for case in ${QM_BENCH_GUARD_CASES:-flood rapid_reset tiny_maxclients few_descriptors short_deadline}; do
        "$case"
    done
    cat "$REPORT"
}
