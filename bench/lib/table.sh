# The results table: medians over the rounds of each cell, as Markdown.

# med SECTION CELL ENGINE COLUMN: the median of one column over the rounds of one cell.
med() {
    awk -F'\t' -v s="$1" -v c="$2" -v e="$3" -v col="$4" '
        NR == 1 { for (i = 1; i <= NF; i++) if ($i == col) k = i; next }
        $1 == s && $2 == c && $3 == e && $k != "" { print $k }' "$RAW" | median
}

fmt() { awk -v v="$1" -v d="$2" 'BEGIN { if (v == "") print "-"; else printf "%.*f", d, v }'; }
ms() { awk -v v="$1" 'BEGIN { if (v == "") print "-"; else printf "%.2f", v / 1000 }'; }
mib() { awk -v v="$1" 'BEGIN { if (v == "") print "-"; else printf "%.1f", v / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.2f", a / b }'; }
at_least() { awk -v v="$1" -v t="$2" 'BEGIN { print (v != "-" && v != "" && v + 0 >= t) ? "met" : "MISSED" }'; }
at_most() { awk -v v="$1" -v t="$2" 'BEGIN { print (v != "-" && v != "" && v + 0 <= t) ? "met" : "MISSED" }'; }

has_rows() { [[ -n $(cells_of "$1") ]]; }

cells_of() {  # SECTION: the cells in the order they were measured
    awk -F'\t' -v s="$1" 'NR > 1 && $1 == s && !seen[$2]++ { print $2 }' "$RAW"
}

concurrency_of() { awk -F'\t' -v s="$1" -v c="$2" 'NR > 1 && $1 == s && $2 == c { print $5; exit }' "$RAW"; }

# The columns of a server-vs-replay table, after its first (what was asked) column.
VERSUS_REPLAY_HEADER="in flight | ours calls/s | replay calls/s | ours/replay | ours p50 ms | ours p99 ms | replay p50 ms | replay p99 ms | ours CPU µs/call | replay CPU µs/call | Redis CPU µs/call ours / replay | ours peak RSS MiB | response bytes"
VERSUS_REPLAY_RULE="---|---|---|---|---|---|---|---|---|---|---|---|---"

versus_replay_columns() {  # SECTION CELL
    local s=$1 cell=$2 ours replay
    ours=$(med "$s" "$cell" server calls_per_s)
    replay=$(med "$s" "$cell" replay calls_per_s)
    echo "$(concurrency_of "$s" "$cell") | $(fmt "$ours" 0) | $(fmt "$replay" 0) | $(ratio "$ours" "$replay") | $(ms "$(med "$s" "$cell" server p50_us)") | $(ms "$(med "$s" "$cell" server p99_us)") | $(ms "$(med "$s" "$cell" replay p50_us)") | $(ms "$(med "$s" "$cell" replay p99_us)") | $(fmt "$(med "$s" "$cell" server cpu_us_per_call)" 0) | $(fmt "$(med "$s" "$cell" replay cpu_us_per_call)" 0) | $(fmt "$(med "$s" "$cell" server redis_cpu_us_per_call)" 0) / $(fmt "$(med "$s" "$cell" replay redis_cpu_us_per_call)" 0) | $(mib "$(med "$s" "$cell" server peak_rss_kb)") | $(fmt "$(med "$s" "$cell" server answer_size)" 0)"
}

limit_table() {
    echo "### 1. Against the limit: the server under h2load vs the same Redis work replayed with hiredis"
    echo
    echo "| call | $VERSUS_REPLAY_HEADER |"
    echo "|---|$VERSUS_REPLAY_RULE|"
    local cell
    for cell in $(cells_of limit); do
        echo "| $(echo "${cell%@*}" | tr _ ' ') | $(versus_replay_columns limit "$cell") |"
    done
    echo
}

# Names of section 1b's shapes, in the order they were measured.
shapes_measured() { cells_of shapes | sed 's/@.*//' | awk '!seen[$0]++'; }

shape_label() { echo "shape $1 (\`${SHAPE_FLAGS[$1]:-?}\`)"; }

shapes_table() {
    echo "### 1b. \`get\` on other data shapes: the same measurement as section 1"
    echo
    echo "Each shape is quillmarsh-seed with the default flags (${DEFAULT_SEED_ARGS[*]}) but those named;"\
        "\`get\` asks for the shape's typical heavy hitter. What its answer held when first seeded:"
    echo
    local name cell
    for name in $(shapes_measured); do
        echo "- $name (\`${SHAPE_FLAGS[$name]:-?}\`): ${SHAPE_ANSWER[$name]:-?}"
    done
    echo
    echo "| data shape | $VERSUS_REPLAY_HEADER |"
    echo "|---|$VERSUS_REPLAY_RULE|"
    for cell in $(cells_of shapes); do
        echo "| ${cell%@*} \`${SHAPE_FLAGS[${cell%@*}]:-?}\` | $(versus_replay_columns shapes "$cell") |"
    done
    echo
}

front_table() {
    echo "### 2. Against the official gRPC library: unknown method (status 12), same h2load load"
    echo
    echo "Rate, CPU and peak from a run without h2load's latency log (it costs h2load about 2 µs a call, which caps it below our rate); p50 and p99 from a second run with it."
    echo
    echo "| in flight | ours req/s | grpc++ req/s | ours/grpc++ | ours p50 ms | ours p99 ms | grpc++ p50 ms | grpc++ p99 ms | ours CPU µs/req | grpc++ CPU µs/req | ours peak RSS MiB | grpc++ peak RSS MiB |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
    local cell
    for cell in $(cells_of front); do
        local ours base
        ours=$(med front "$cell" server calls_per_s)
        base=$(med front "$cell" grpcpp calls_per_s)
        echo "| $(concurrency_of front "$cell") | $(fmt "$ours" 0) | $(fmt "$base" 0) | $(ratio "$ours" "$base") | $(ms "$(med front "$cell" server p50_us)") | $(ms "$(med front "$cell" server p99_us)") | $(ms "$(med front "$cell" grpcpp p50_us)") | $(ms "$(med front "$cell" grpcpp p99_us)") | $(fmt "$(med front "$cell" server cpu_us_per_call)" 1) | $(fmt "$(med front "$cell" grpcpp cpu_us_per_call)" 1) | $(mib "$(med front "$cell" server peak_rss_kb)") | $(mib "$(med front "$cell" grpcpp peak_rss_kb)") |"
    done
    echo
}

growth_table() {
    echo "### 3. Growth: one call at a time, cost against the work it does"
    echo
    echo "Marginal CPU: the server's extra CPU per call over the row above, divided by the extra units"\
        "(set members, listed clients, hours); about constant when the cost grows linearly."
    echo
    echo "| call | size | ours p50 ms | ours p99 ms | replay p50 ms | ours/replay p50 | ours CPU µs/call | marginal CPU µs per unit | replay CPU µs/call | response bytes |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    local cell previous_call="" previous_size=0 previous_cpu=0
    for cell in $(cells_of growth); do
        local call=${cell%=*} size=${cell##*=} ours_p50 replay_p50 cpu marginal="-"
        ours_p50=$(med growth "$cell" server p50_us)
        replay_p50=$(med growth "$cell" replay p50_us)
        cpu=$(med growth "$cell" server cpu_us_per_call)
        if [[ $call == "$previous_call" && -n $cpu ]]; then
            marginal=$(awk -v c="$cpu" -v p="$previous_cpu" -v s="$size" -v q="$previous_size" \
                'BEGIN { printf "%.2f", (c - p) / (s - q) }')
        fi
        echo "| $(echo "$call" | tr _ ' ') | $size | $(ms "$ours_p50") | $(ms "$(med growth "$cell" server p99_us)") | $(ms "$replay_p50") | $(ratio "$ours_p50" "$replay_p50") | $(fmt "$cpu" 0) | $marginal | $(fmt "$(med growth "$cell" replay cpu_us_per_call)" 0) | $(fmt "$(med growth "$cell" server answer_size)" 0) |"
        previous_call=$call previous_size=$size previous_cpu=${cpu:-0}
    done
    echo
}

memory_table() {
    echo "### 4. Memory: $MEMORY_CONCURRENCY concurrent \`get\` calls"
    echo
    echo "A freshly started server after its first call (idle), under $MEMORY_WAVES waves of $MEMORY_CONCURRENCY calls"\
        "(peak), ${MEMORY_SETTLE_SECONDS} s after the load, and then after a \`malloc_trim(0)\` called into it"\
        "with gdb (what the allocator held free rather than in use)."
    echo
    echo "| idle VmRSS MiB | peak VmHWM MiB | VmRSS MiB after | VmRSS MiB after malloc_trim | calls/s | p50 ms | p99 ms | failed |"
    echo "|---|---|---|---|---|---|---|---|"
    echo "| $(mib "$MEMORY_IDLE_KB") | $(mib "$(med memory get server peak_rss_kb)") | $(mib "$MEMORY_AFTER_KB") | $(mib "$MEMORY_TRIMMED_KB") | $(fmt "$(med memory get server calls_per_s)" 0) | $(ms "$(med memory get server p50_us)") | $(ms "$(med memory get server p99_us)") | $(med memory get server failed) |"
    echo
}

streams_table() {
    echo "### 5. Memory over the life of a connection: $STREAMS_REQUESTS unknown-method calls on 4 connections"
    echo
    echo "A freshly started server; its HTTP/2 sessions keep no closed streams, so the peak stays near idle"\
        "however many calls a connection has carried."
    echo
    echo "| idle VmRSS MiB | peak VmHWM MiB | bytes per call | req/s |"
    echo "|---|---|---|---|"
    local peak
    peak=$(med streams unknown server peak_rss_kb)
    echo "| $(mib "$STREAMS_IDLE_KB") | $(mib "$peak") | $(awk -v p="$peak" -v i="$STREAMS_IDLE_KB" -v n="$STREAMS_REQUESTS" 'BEGIN { if (p == "" || i == "") print "-"; else printf "%.0f", (p - i) * 1024 / n }') | $(fmt "$(med streams unknown server calls_per_s)" 0) |"
    echo
}

# target TEXT MEASURED VERDICT: one line of the targets table.
target() { echo "| $1 | $2 | $3 |"; }

# cells_at SECTION PREFIX: the cells PREFIX@N measured in SECTION, in order.
cells_at() { cells_of "$1" | awk -v p="$2@" 'index($0, p) == 1'; }

calls_ratio() { ratio "$(med "$1" "$2" server calls_per_s)" "$(med "$1" "$2" replay calls_per_s)"; }

# get_rate_target SECTION PREFIX WHAT: ours/replay calls/s >= 0.95 at every measured in-flight level.
get_rate_target() {
    local cell ratios=() low=""
    for cell in $(cells_at "$1" "$2"); do
        local r
        r=$(calls_ratio "$1" "$cell")
        ratios+=("${cell#*@}: $r")
        [[ $(at_least "$r" 0.95) == met ]] || low=1
    done
    ((${#ratios[@]})) || return 0
    local levels
    levels=$(cells_at "$1" "$2" | sed 's/.*@//' | paste -sd, | sed 's/,/, /g')
    ((${#ratios[@]} == 1)) || levels="each of $levels"
    target "\`get\` ours/replay calls/s >= 0.95 at $levels in flight, $3" \
        "$(IFS=';'; echo "${ratios[*]}" | sed 's/;/; /g')" "$([[ -z $low ]] && echo met || echo MISSED)"
}

# get_cpu_target SECTION CELL WHAT: the server's CPU per call <= 1.1x the replay's.
get_cpu_target() {
    local ours replay r
    ours=$(med "$1" "$2" server cpu_us_per_call)
    replay=$(med "$1" "$2" replay cpu_us_per_call)
    [[ -n $ours || -n $replay ]] || return 0
    r=$(ratio "$ours" "$replay")
    target "server CPU per \`get\` at ${2#*@} in flight <= 1.1x the replay's, $3" \
        "$(fmt "$ours" 0) / $(fmt "$replay" 0) µs ($r)" "$(at_most "$r" 1.1)"
}

targets_table() {
    local name call cell r
    echo "### Targets"
    echo
    echo "| target | measured | verdict |"
    echo "|---|---|---|"
    local default_shape="default data"
    get_rate_target limit get "$default_shape"
    for name in $(shapes_measured); do
        get_rate_target shapes "$name" "$(shape_label "$name")"
    done
    get_cpu_target limit get@16 "$default_shape"
    for name in $(shapes_measured); do
        get_cpu_target shapes "$name@16" "$(shape_label "$name")"
    done
    for call in top_10 over_50 blocks_24; do
        cell=$call@16
        [[ -n $(med limit "$cell" server calls_per_s) ]] || continue
        r=$(calls_ratio limit "$cell")
        target "\`$(tr _ ' ' <<< "$call")\` ours/replay calls/s >= 0.95 at 16 in flight" "$r" "$(at_least "$r" 0.95)"
    done
    if [[ -n $(med limit get@16 server p99_us) ]]; then
        local ours replay
        ours=$(med limit get@16 server p99_us)
        replay=$(med limit get@16 replay p99_us)
        r=$(ratio "$ours" "$replay")
        target "\`get\` p99 at 16 in flight <= 1.1x the replay's, $default_shape" "$(ms "$ours") / $(ms "$replay") ms ($r)" \
            "$(at_most "$r" 1.1)"
    fi
    cell=unknown@$FRONT_TARGET_CONCURRENCY
    if [[ -n $(med front "$cell" server calls_per_s) ]]; then
        r=$(ratio "$(med front "$cell" server calls_per_s)" "$(med front "$cell" grpcpp calls_per_s)")
        target "unknown method at $FRONT_TARGET_CONCURRENCY in flight: ours/grpc++ req/s >= 4" "$r" "$(at_least "$r" 4)"
    fi
    local peak
    peak=$(med memory get server peak_rss_kb)
    if [[ -n $peak ]]; then
        target "peak RSS at $MEMORY_CONCURRENCY concurrent \`get\` < 32 MiB" "$(mib "$peak") MiB" \
            "$(awk -v p="$peak" 'BEGIN { print (p / 1024 < 32) ? "met" : "MISSED" }')"
        target "RSS returns near idle after the load (keeps at most a quarter of the growth)" \
            "$(mib "$MEMORY_IDLE_KB") -> $(mib "$peak") -> $(mib "$MEMORY_AFTER_KB") MiB" \
            "$(awk -v i="$MEMORY_IDLE_KB" -v p="$peak" -v a="$MEMORY_AFTER_KB" 'BEGIN { print (i != "" && a != "" && a - i <= 0.25 * (p - i)) ? "met" : "MISSED" }')"
    fi
    local streams_peak
    streams_peak=$(med streams unknown server peak_rss_kb)
    if [[ -n $streams_peak ]]; then
        local growth
        growth=$(awk -v p="$streams_peak" -v i="$STREAMS_IDLE_KB" \
            'BEGIN { if (i == "") print "-"; else printf "%.1f", (p - i) / 1024 }')
        target "memory does not grow with the calls one connection carries ($STREAMS_REQUESTS calls)" "+$growth MiB" \
            "$(awk -v g="$growth" 'BEGIN { print (g != "-" && g + 0 < 8) ? "met" : "MISSED" }')"
    fi
    echo
}
