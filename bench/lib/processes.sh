# Starting and stopping the processes of a run. Every process started here is recorded and ended
# by its own PID when the run ends.

STARTED_PIDS=()

stop_started() {
    local pid
    for pid in "${STARTED_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${STARTED_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    STARTED_PIDS=()
}

# Ends one process started here and forgets it.
stop_process() {
    local pid=$1 kept=() other
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for other in "${STARTED_PIDS[@]}"; do
        [[ $other == "$pid" ]] || kept+=("$other")
    done
    STARTED_PIDS=("${kept[@]}")
}

# wait_port PORT PID: until something accepts on 127.0.0.1:PORT, for 15 s at most.
wait_port() {
    local i
    for i in $(seq 150); do
        kill -0 "$2" 2>/dev/null || die "process $2 ended before listening on port $1"
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    die "nothing listens on port $1"
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_redis() {  # PORT LOGFILE -> REDIS_PID
    port_free "$1" || die "port $1 is taken"
    redis-server --port "$1" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
        --logfile "$2" &
    REDIS_PID=$!
    STARTED_PIDS+=("$REDIS_PID")
    wait_port "$1" "$REDIS_PID"
}

start_server() {  # BINARY CONFIG LOGFILE [PRELOAD] -> SERVER_PID
    port_free 20051 || die "port 20051 is taken (another server running?)"
    env ${4:+LD_PRELOAD=$4} "$1" -c "$2" > "$3" 2>&1 &
    SERVER_PID=$!
    STARTED_PIDS+=("$SERVER_PID")
    wait_port 20051 "$SERVER_PID"
}

start_baseline() {  # BINARY PORT LOGFILE -> BASELINE_PID
    port_free "$2" || die "port $2 is taken"
    "$1" --port "$2" > "$3" 2>&1 &
    BASELINE_PID=$!
    STARTED_PIDS+=("$BASELINE_PID")
    wait_port "$2" "$BASELINE_PID"
}

# The server's configuration: only api.upstream_url is used, the rest must be present to validate.
write_server_config() {  # FILE REDIS_PORT
    cat > "$1" <<TOML
[quillmarsh]
enabled_targets = ["bench"]
input_file = "/dev/null"

[http_access_controller]
upstream_url = "http://127.0.0.1:1997/"

[api]
upstream_url = "redis://127.0.0.1:$2/"
TOML
}
