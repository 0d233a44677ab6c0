# The data the measurements read, and the check that a server answers a call as expected.
# Needs: REDIS_PORT, SEEDER, GROWTH_SEED, WORK, GROWTH_SET_SIZES.

DEFAULT_SEED_ARGS=(--clients 2000 --heavy 300 --user-agents 4 --urls 16 --vhosts 60 --hours 170 --block-members 50 --ttl 0)
SEED_ARGS=("${DEFAULT_SEED_ARGS[@]}")
H2LOAD_HEADERS=(-H 'content-type: application/grpc' -H 'te: trailers')
CALL_PATH=/trafficstats.ClientData

SEED_MINUTE=""
GROWTH_DATA=0

growth_client() { echo "192.0.2.$(( ${#1} ))"; }  # one client per set size: 192.0.2.<digits>

# The per-minute keys only cover the minutes around the moment they were written for, so the store
# is rewritten (same random seed, same data) whenever a cell would start in a new minute.
fresh_data() {
    local minute
    minute=$(date +%Y%m%d%H%M)
    [[ $minute == "$SEED_MINUTE" ]] && return 0
    redis-cli -p "$REDIS_PORT" flushall > /dev/null
    "$SEEDER" --port "$REDIS_PORT" "${SEED_ARGS[@]}" > "$WORK/seed.txt" || die "seeder failed"
    if ((GROWTH_DATA)); then
        local size
        for size in $GROWTH_SET_SIZES; do
            "$GROWTH_SEED" --port "$REDIS_PORT" --client "$(growth_client "$size")" --members "$size" \
                --from-minute -5 --to-minute 1 || die "growth seed failed"
        done
    fi
    SEED_MINUTE=$minute
}

# use_seed_args [FLAG VALUE]...: the default seeding with these flags' values instead; the store is
# rewritten at the next fresh_data.
use_seed_args() {
    local args=("${DEFAULT_SEED_ARGS[@]}") i found
    while (($# >= 2)); do
        found=0
        for ((i = 0; i < ${#args[@]}; i += 2)); do
            [[ ${args[i]} == "$1" ]] && args[i + 1]=$2 found=1
        done
        ((found)) || args+=("$1" "$2")
        shift 2
    done
    (($# == 0)) || die "seeder flag $1 has no value"
    SEED_ARGS=("${args[@]}")
    SEED_MINUTE=""
}

# A typical candidate: the middle one of the seeder's heavy hitters (ranked by virtual hosts).
typical_client() {
    awk '/^ *CLIENT/ { on = 1; next } on && NF == 3 { list[++n] = $1 } END { print list[int((n + 1) / 2)] }' \
        "$WORK/seed.txt"
}

# probe PORT PATH DATA STATUS: one call must be answered with that gRPC status.
probe() {
    local out="$WORK/probe.txt"
    nghttp -v "${H2LOAD_HEADERS[@]}" -d "$3" "http://127.0.0.1:$1$2" > "$out" 2>&1 || true
    grep -aq "grpc-status: $4\$" "$out" || die "a call to $2 on port $1 was not answered with status $4 (see $out)"
}
