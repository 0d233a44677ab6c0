# `get` with every process on cores of its own (section pinned of bench/run.sh): Redis, the server
# (or the replay in its place), and h2load each run under `taskset` on the core sets below, so
# that the CPU each side spends per call, and what the server makes the kernel do for it (context
# switches, system calls), can be read without the other processes of the run in the way. At each
# number of calls in flight the engines are alternated over the rounds (the servers named, each
# round starting with the next one, then the replay); one row per engine and round goes to
# BUILD/bench-pinned/pinned.tsv, the medians and the targets to BUILD/bench-pinned/pinned.md, which
# is printed. With two servers or more, each is also set against the first round by round. Settings:
#   QM_BENCH_CPUS_REDIS, QM_BENCH_CPUS_SERVER, QM_BENCH_CPUS_LOAD   core lists (taskset -c); the
#       defaults are below (pinned_defaults); QM_BENCH_CPUS_REPLAY (default: the server's cores)
#   QM_BENCH_PIN=0                  nothing pinned: the machine's default layout, measured alike
#   QM_BENCH_PINNED_PERF=0          no perf stat (which adds to the cost of each system call):
#       the server's switches from /proc, no system calls
#   QM_BENCH_PINNED_CONCURRENCY     calls in flight (1 16 64)
#   QM_BENCH_PINNED_SERVERS         the servers compared, NAME=BINARY separated by spaces (default:
#       server=the build folder's); each is started afresh for each of its cells
#   QM_BENCH_PINNED_PROFILE         levels (calls in flight) at which each server, and the replay,
#       is also sampled by perf record in a cell of its own after the rounds (unset: none); the
#       hottest functions go to BUILD/bench-pinned/profile-NAME-LEVEL.txt and their head is printed
#   QM_BENCH_PINNED_PROFILE_GRAPH=1 the profile also records call graphs (perf record -g, or with
#       =dwarf from the stack, for code built without frame pointers); the whole
#       report, callers included, goes to BUILD/bench-pinned/profile-NAME-LEVEL-graph.txt
#   QM_BENCH_PINNED_PROFILE_EVENT   an event whose every occurrence is recorded in place of time
#       samples (such as probe_libc:malloc, made beforehand with `perf probe`), to see who makes it
#   QM_BENCH_PINNED_SYSCALLS=1      perf stat also counts each system call of the server by name,
#       and the reads that found nothing (recvfrom returning EAGAIN); per call, to
#       BUILD/bench-pinned/syscalls-NAME-LEVEL-ROUND.txt (each counted tracepoint adds to the cost
#       of its system call, so the CPU of such a run is not comparable with one without)
#   QM_BENCH_PINNED_EVENTS          more perf events counted on the server with those, per call in
#       the same file (such as uprobes made beforehand with `perf probe -x LIBC --add malloc`)
#   QM_BENCH_SECONDS, QM_BENCH_ROUNDS   as the table (3 s a cell, 3 rounds)

CELL_SECONDS=${QM_BENCH_SECONDS:-3}
CELL_TIMEOUT=$((CELL_SECONDS * 10 + 30))
ROUNDS=${QM_BENCH_ROUNDS:-3}
LEVELS=${QM_BENCH_PINNED_CONCURRENCY:-1 16 64}
SERVERS=${QM_BENCH_PINNED_SERVERS:-server=$SERVER}
PIN=${QM_BENCH_PIN:-1}
PROFILE_LEVELS=${QM_BENCH_PINNED_PROFILE:-}
REDIS_PORT=$((REDIS_PORT_BASE + 5))
GROWTH_SET_SIZES=""
unset QUILLMARSH_METRICS_LISTEN

source "$BENCH/lib/harness.sh"

# The default core sets, taken in order from the processors this run may use: Redis, the server
# (the replay takes its place) and the load generator each on cores of their own once there are
# four (1, 2 and 1 cores); with fewer, the load generator shares with Redis, which it waits for
# anyway.
pinned_defaults() {
    local allowed
    read -ra allowed < <(awk '$1 == "Cpus_allowed_list:" { n = split($2, parts, ",")
        for (i = 1; i <= n; i++) { if (split(parts[i], r, "-") == 2) for (c = r[1]; c <= r[2]; c++) printf "%d ", c
                                   else printf "%d ", parts[i] } } END { print "" }' /proc/self/status)
    ((${#allowed[@]})) || allowed=(0)
    local count=${#allowed[@]}
    if ((count >= 4)); then
        DEFAULT_REDIS=${allowed[0]} DEFAULT_SERVER=${allowed[1]},${allowed[2]} DEFAULT_LOAD=${allowed[3]}
    elif ((count == 3)); then
        DEFAULT_REDIS=${allowed[0]} DEFAULT_SERVER=${allowed[1]} DEFAULT_LOAD=${allowed[2]}
    elif ((count == 2)); then
        DEFAULT_REDIS=${allowed[0]} DEFAULT_SERVER=${allowed[1]} DEFAULT_LOAD=${allowed[0]}
    else
        DEFAULT_REDIS=${allowed[0]} DEFAULT_SERVER=${allowed[0]} DEFAULT_LOAD=${allowed[0]}
    fi
}

# How many cores a taskset list names ("1,2", "4-7", "0,3-5").
cores_in() {
    awk -v list="$1" 'BEGIN { n = split(list, parts, ","); total = 0
        for (i = 1; i <= n; i++) { if (split(parts[i], r, "-") == 2) total += r[2] - r[1] + 1; else total++ }
        print total }'
}

# The prefix that runs a command on a core list, or none when nothing is pinned.
pin_to() {  # VARIABLE CORES
    local -n prefix=$1
    if ((PIN)); then prefix=(taskset -c "$2"); else prefix=(); fi
}

# Whether perf can count this machine's system calls and context switches (software events and a
# tracepoint: no hardware counters needed).
perf_counts() {
    command -v perf > /dev/null && perf stat -x, -e context-switches,raw_syscalls:sys_enter true > /dev/null 2>&1
}

# Context switches of every thread of a process so far: voluntary, then involuntary.
thread_switches() {
    cat /proc/"$1"/task/*/status 2> /dev/null | awk '
        $1 == "voluntary_ctxt_switches:" { v += $2 } $1 == "nonvoluntary_ctxt_switches:" { n += $2 }
        END { print v + 0, n + 0 }'
}

# An event's count from a perf stat -x, file.
perf_event() { awk -F, -v e="$2" '$3 == e { print $1 }' "$1"; }

per_call() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { if (n > 0 && a != "" && b != "") printf "%.1f", (b - a) / n; else print "-" }'; }

ROW_HEADER=$'engine\tround\tconcurrency\tcalls\tcalls_per_s\tp50_us\tp99_us\tcpu_us_per_call\tredis_cpu_us_per_call\tswitches_per_call\tvoluntary_per_call\tinvoluntary_per_call\tsyscalls_per_call'

# server_cell ENGINE ROUND CONC CALLS: h2load on the load cores against the running server.
server_cell() {
    local engine=$1 round=$2 conc=$3 calls=$4 connections streams
    read -r connections streams < <(h2load_layout "$conc")
    local out="$WORK/h2load-$engine-$conc-$round.txt" latencies="$WORK/latencies.tsv" counts="$WORK/perf-$engine.csv"
    rm -f "$latencies" "$counts"
    local cpu_before redis_before switches_before cpu_after redis_after switches_after
    local counter=""
    if ((PERF)); then
        # shellcheck disable=SC2054  # perf's event lists, not array elements
        local events=(-e context-switches,raw_syscalls:sys_enter)
        ((BY_NAME)) && events+=(-e 'syscalls:sys_enter_*' -e syscalls:sys_exit_recvfrom --filter 'ret == -11')
        ((BY_NAME)) && [[ -n ${QM_BENCH_PINNED_EVENTS:-} ]] && events+=(-e "$QM_BENCH_PINNED_EVENTS")
        "${LOAD_PIN[@]}" perf stat -x, -o "$counts" "${events[@]}" -p "$SERVER_PID" &
        counter=$!
        sleep 0.2
    fi
    cpu_before=$(cpu_ticks "$SERVER_PID")
    redis_before=$(cpu_ticks "$REDIS_PID")
    switches_before=$(thread_switches "$SERVER_PID")
    timeout "$CELL_TIMEOUT" "${LOAD_PIN[@]}" h2load -c "$connections" -m "$streams" -t 1 -n "$calls" \
        "${H2LOAD_HEADERS[@]}" -d "$WORK/get.bin" --log-file "$latencies" "http://127.0.0.1:20051$CALL_PATH/get" \
        > "$out" 2>&1 || log "h2load did not finish cleanly, see $out"
    cpu_after=$(cpu_ticks "$SERVER_PID")
    redis_after=$(cpu_ticks "$REDIS_PID")
    switches_after=$(thread_switches "$SERVER_PID")
    if [[ -n $counter ]]; then
        kill -INT "$counter"
        wait "$counter" 2> /dev/null || true
    fi
    local ok switches syscalls
    ok=$(awk '/^requests:/ { print $8 }' "$out")
    local v0 n0 v1 n1
    read -r v0 n0 <<< "$switches_before"
    read -r v1 n1 <<< "$switches_after"
    if ((PERF)); then
        switches=$(per_call 0 "$(perf_event "$counts" context-switches)" "$ok")
        syscalls=$(per_call 0 "$(perf_event "$counts" raw_syscalls:sys_enter)" "$ok")
    else
        switches=$(per_call $((v0 + n0)) $((v1 + n1)) "$ok")
        syscalls=-  # /proc/PID/io counts no socket sends and receives
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$engine" "$round" "$conc" "$ok" \
        "$(awk '/^finished in/ { print $4 }' "$out")" \
        "$(awk -F'\t' '$2 == 200 { print $3 }' "$latencies" | percentile 0.50)" \
        "$(awk -F'\t' '$2 == 200 { print $3 }' "$latencies" | percentile 0.99)" \
        "$(us_per_call "$cpu_before" "$cpu_after" "$ok")" "$(us_per_call "$redis_before" "$redis_after" "$ok")" \
        "$switches" "$(per_call "$v0" "$v1" "$ok")" "$(per_call "$n0" "$n1" "$ok")" "$syscalls" >> "$ROWS"
    log "pinned $engine r$round c$conc: $(tail -1 "$ROWS" | cut -f5-)"
    ((PERF && BY_NAME)) && syscalls_by_name "$counts" "$ok" > "$WORK/syscalls-$engine-$conc-$round.txt"
    return 0
}

# The system calls per call by name, most first, from a perf stat -x, file; the recvfrom that
# returned EAGAIN are the line "recvfrom EAGAIN".
syscalls_by_name() {  # FILE CALLS
    awk -F, -v n="$2" '$1 ~ /^[0-9]+$/ && $1 > 0 && n > 0 {
            name = $3
            if (name == "syscalls:sys_exit_recvfrom") name = "recvfrom EAGAIN"
            else if (name ~ /^(context-switches|raw_syscalls:sys_enter)$/) next
            else sub(/^syscalls:sys_enter_/, "", name)
            printf "%8.2f %s\n", $1 / n, name }' "$1" | sort -rn
}

# replay_row ROUND CONC CALLS: the replay on the replay cores, one thread per core.
replay_row() {
    local round=$1 conc=$2 calls=$3 out="$WORK/replay-$2-$1.txt" counts="$WORK/perf-replay.csv"
    local redis_before redis_after counter=()
    # shellcheck disable=SC2054  # "-x," is perf's separator option, not two array elements
    ((PERF)) && counter=(perf stat -x, -o "$counts" -e context-switches,raw_syscalls:sys_enter --)
    redis_before=$(cpu_ticks "$REDIS_PID")
    "${counter[@]}" "${REPLAY_PIN[@]}" "$REPLAY" --port "$REDIS_PORT" "${REPLAY_THREADS[@]}" --concurrency "$conc" \
        --seconds "$CELL_TIMEOUT" --requests "$calls" --call get --client "$CLIENT" > "$out" 2>&1 \
        || log "replay reported failures, see $out"
    redis_after=$(cpu_ticks "$REDIS_PID")
    field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" "$out" | head -1; }
    local finished switches=- syscalls=-
    finished=$(field calls)
    if ((PERF)); then
        switches=$(per_call 0 "$(perf_event "$counts" context-switches)" "$finished")
        syscalls=$(per_call 0 "$(perf_event "$counts" raw_syscalls:sys_enter)" "$finished")
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t-\t-\t%s\n' replay "$round" "$conc" "$finished" "$(field calls_per_s)" \
        "$(field p50_us)" "$(field p99_us)" "$(field cpu_us_per_call)" \
        "$(us_per_call "$redis_before" "$redis_after" "${finished:-0}")" "$switches" "$syscalls" >> "$ROWS"
    log "pinned replay r$round c$conc: $(tail -1 "$ROWS" | cut -f5-)"
}

# Starts the named server on the server cores, checks one call and warms it up.
start_engine() {  # BINARY
    start_server_pinned "$1"
    probe 20051 "$CALL_PATH/get" "$WORK/get.bin" 0
    timeout 30 "${LOAD_PIN[@]}" h2load -c 4 -m 4 -t 1 -n 400 "${H2LOAD_HEADERS[@]}" -d "$WORK/get.bin" \
        "http://127.0.0.1:20051$CALL_PATH/get" > /dev/null 2>&1 || true
}

start_server_pinned() {  # BINARY
    port_free 20051 || die "port 20051 is taken (another server running?)"
    "${SERVER_PIN[@]}" "$1" -c "$WORK/server.toml" > "$WORK/server.log" 2>&1 &
    SERVER_PID=$!
    STARTED_PIDS+=("$SERVER_PID")
    wait_port 20051 "$SERVER_PID"
}

h2load_trial() {  # CONC: calls for a cell of CELL_SECONDS at the rate of a one-second trial
    local connections streams rate
    read -r connections streams < <(h2load_layout "$1")
    rate=$(timeout 20 "${LOAD_PIN[@]}" h2load -c "$connections" -m "$streams" -t 1 -D 1 "${H2LOAD_HEADERS[@]}" \
        -d "$WORK/get.bin" "http://127.0.0.1:20051$CALL_PATH/get" 2> /dev/null | awk '/^finished in/ { print $4 }') || true
    calls_for_rate "$rate" "$1"
}

replay_trial() {  # CONC
    local rate
    rate=$("${REPLAY_PIN[@]}" "$REPLAY" --port "$REDIS_PORT" "${REPLAY_THREADS[@]}" --concurrency "$1" --seconds 1 \
        --requests 100000000 --call get --client "$CLIENT" 2> /dev/null | sed -n 's/.*calls_per_s=\([^ ]*\).*/\1/p') || true
    calls_for_rate "$rate" "$1"
}

# profile_cell ENGINE CONC: perf samples the running server (self time per function) while h2load
# makes calls for CELL_SECONDS; not counted in the rows.
profile_cell() {
    local engine=$1 conc=$2 connections streams
    read -r connections streams < <(h2load_layout "$conc")
    start_recorder "$SERVER_PID" "$WORK/perf-$engine-$conc.data"
    timeout "$CELL_TIMEOUT" "${LOAD_PIN[@]}" h2load -c "$connections" -m "$streams" -t 1 -D "$CELL_SECONDS" \
        "${H2LOAD_HEADERS[@]}" -d "$WORK/get.bin" "http://127.0.0.1:20051$CALL_PATH/get" > /dev/null 2>&1 || true
    wait "$RECORDER" || true
    profile_report "$engine" "$conc"
}

# replay_profile_cell CONC: the same for the replay, so the server's profile can be read against
# the bare Redis work's in the same layout.
replay_profile_cell() {
    local conc=$1
    "${REPLAY_PIN[@]}" "$REPLAY" --port "$REDIS_PORT" "${REPLAY_THREADS[@]}" --concurrency "$conc" \
        --seconds "$((CELL_SECONDS + 2))" --requests 100000000 --call get --client "$CLIENT" > /dev/null 2>&1 &
    local replay_pid=$!
    sleep 0.5
    start_recorder "$replay_pid" "$WORK/perf-replay-$conc.data"
    wait "$RECORDER" || true
    wait "$replay_pid" || true
    profile_report replay "$conc"
}

start_recorder() {  # PID DATA: perf record on PID for CELL_SECONDS, in the background (RECORDER)
    local graph=()
    case ${QM_BENCH_PINNED_PROFILE_GRAPH:-0} in
        1) graph=(-g) ;;
        dwarf) graph=(--call-graph dwarf,16384) ;;
    esac
    local sampling=(-F 999)
    [[ -n ${QM_BENCH_PINNED_PROFILE_EVENT:-} ]] && sampling=(-e "$QM_BENCH_PINNED_PROFILE_EVENT" -c 1)
    "${LOAD_PIN[@]}" perf record "${sampling[@]}" "${graph[@]}" -p "$1" -o "$2" -- sleep "$CELL_SECONDS" > /dev/null 2>&1 &
    RECORDER=$!
}

profile_report() {  # ENGINE CONC
    local data="$WORK/perf-$1-$2.data" text="$WORK/profile-$1-$2.txt"
    # Cut before sed: perf pads some lines with a long run of spaces, on which a trailing-space
    # pattern takes time quadratic in the run.
    perf report -i "$data" --stdio --no-children -g none --sort dso,symbol 2> /dev/null \
        | cut -c1-160 | sed -E '/^#/d; /^[[:space:]]*$/d; s/[[:space:]]+$//' > "$text"
    if [[ ${QM_BENCH_PINNED_PROFILE_GRAPH:-0} != 0 ]]; then
        perf report -i "$data" --stdio --no-children -G --sort symbol 2> /dev/null | cut -c1-200 > "${text%.txt}-graph.txt"
    fi
    log "profile of $1 at $2 in flight, $text:"
    head -n 25 "$text" >&2
}

# What a thread's sleep and wake-up costs here, across two cores (Redis's and the server's first)
# and on one, each hop a write that wakes a reader asleep: every context switch a call makes
# costs about that much CPU, on one side or the other.
wake_costs() {  # REDIS_CORES SERVER_CORES
    [[ -x $WAKE_COST ]] || return 0
    local across=${1%%[,-]*} alone=${2%%[,-]*} hops=100000 cross same
    ((across != alone)) || return 0
    cross=$(timeout 60 "$WAKE_COST" "$hops" "$across" "$alone" 2> /dev/null) || return 0
    same=$(timeout 60 "$WAKE_COST" "$hops" "$alone" "$alone" 2> /dev/null) || return 0
    awk -v cross="$cross" -v same="$same" -v a="$across" -v b="$alone" -v hops="$hops" 'BEGIN {
        split(cross, c, /[= ]/); split(same, s, /[= ]/)
        printf "A thread'"'"'s sleep and wake-up on this machine (`qm-bench-wake-cost`, %d hops, each a write that wakes a reader asleep): from core %s to core %s and back, %.1f µs of CPU and %.1f µs wall per hop; on core %s alone, %.1f µs and %.1f µs.\n\n",
            hops, a, b, c[2], c[4], b, s[2], s[4] }'
}

# The medians of each engine at each level, and each server's ratios to the replay with its targets.
pinned_report() {
    awk -F'\t' -v layout="$LAYOUT" -v syscall_note="$SYSCALL_NOTE" '
        function median(key, col,   n, i, j, t, v) {
            n = 0
            for (i = 1; i <= rows; i++) if (key_of[i] == key && cell[i, col] != "-" && cell[i, col] != "") v[++n] = cell[i, col] + 0
            if (n == 0) return ""
            for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
            return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        function f(v, d) { return v == "" ? "-" : sprintf("%.*f", d, v) }
        function r(a, b) { return (a == "" || b == "" || b == 0) ? "-" : sprintf("%.2f", a / b) }
        function verdict(ok) { return ok ? "met" : "MISSED" }
        # The ratio of one column between two engines, round by round: sorted into v[1..n], n returned.
        function round_ratios(a, b, level, col, v,   i, j, n, t, x, y) {
            n = 0
            for (i = 1; i <= rows; i++) {
                if (key_of[i] != a SUBSEP level) continue
                for (j = 1; j <= rows; j++) if (key_of[j] == b SUBSEP level && round_of[j] == round_of[i]) break
                if (j > rows) continue
                x = cell[i, col] + 0; y = cell[j, col] + 0
                if (y > 0) v[++n] = x / y
            }
            for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
            return n
        }
        function middle(v, n) { return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
        # With two servers or more, each against the first in the same rounds: the CPU per call, and
        # Redis'"'"'s CPU per call, which is the same work whichever server asks for it, so its ratio
        # shows what the machine alone moves between two cells.
        function paired(   e, l, n, m, k, cpu, redis, over) {
            if (n_engines < 3) return
            for (l = 1; l <= n_levels; l++) for (e = 2; e <= n_engines; e++) {
                if (engines[e] == "replay") continue
                n = round_ratios(engines[e], engines[1], levels[l], 8, cpu)
                m = round_ratios(engines[e], engines[1], levels[l], 9, redis)
                k = round_ratios(engines[e], engines[1], levels[l], "over_redis", over)
                if (n == 0 || m == 0 || k == 0) continue
                printf "- %s against %s at %s in flight, round by round (%d rounds): CPU per call %.3f (%.3f to %.3f); Redis'"'"'s CPU per call %.3f (%.3f to %.3f); CPU per call over Redis'"'"'s in the same cell %.3f (%.3f to %.3f).\n",
                    engines[e], engines[1], levels[l], n, middle(cpu, n), cpu[1], cpu[n], middle(redis, m), redis[1], redis[m],
                    middle(over, k), over[1], over[k]
                delete cpu; delete redis; delete over
            }
            print ""
        }
        NR == 1 { next }
        {
            rows++; key_of[rows] = $1 SUBSEP $3; round_of[rows] = $2
            for (c = 4; c <= NF; c++) cell[rows, c] = $c
            cell[rows, "over_redis"] = ($9 + 0 > 0) ? $8 / $9 : 0
            if (!(($1) in seen_engine)) { seen_engine[$1] = 1; engines[++n_engines] = $1 }
            if (!(($3) in seen_level)) { seen_level[$3] = 1; levels[++n_levels] = $3 }
        }
        END {
            print "### `get` pinned: " layout
            print ""
            print "Medians over the rounds; per call. Switches: context switches of all the engine'"'"'s threads; " syscall_note "."
            print ""
            print "| in flight | engine | calls/s | p50 ms | p99 ms | CPU µs | Redis CPU µs | CPU / Redis CPU | switches | voluntary / involuntary | syscalls |"
            print "|---|---|---|---|---|---|---|---|---|---|---|"
            for (l = 1; l <= n_levels; l++) for (e = 1; e <= n_engines; e++) {
                k = engines[e] SUBSEP levels[l]
                if (!(k in have)) { have[k] = 0; for (i = 1; i <= rows; i++) if (key_of[i] == k) have[k] = 1 }
                if (!have[k]) continue
                rate = median(k, 5); cpu = median(k, 8); redis = median(k, 9)
                printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s | %s |\n", levels[l], engines[e], f(rate, 0),
                    f(median(k, 6) / 1000, 2), f(median(k, 7) / 1000, 2), f(cpu, 0), f(redis, 0), r(cpu, redis),
                    f(median(k, 10), 1), f(median(k, 11), 1), f(median(k, 12), 1), f(median(k, 13), 1)
            }
            print ""
            paired()
            for (e = 1; e <= n_engines; e++) {
                if (engines[e] == "replay") continue
                s = engines[e] SUBSEP 16; p = "replay" SUBSEP 16
                if (have[s] && have[p]) {
                    cpu = median(s, 8); redis = median(s, 9)
                    printf "- %s at 16 in flight: CPU per call %.2fx Redis'"'"'s for it (target 1.1x): %s; calls/s %.2f of the replay'"'"'s (target 0.97): %s; p99 %.2f ms against the replay'"'"'s %.2f: %s.\n",
                        engines[e], cpu / redis, verdict(cpu <= 1.1 * redis), median(s, 5) / median(p, 5),
                        verdict(median(s, 5) >= 0.97 * median(p, 5)), median(s, 7) / 1000, median(p, 7) / 1000,
                        verdict(median(s, 7) <= median(p, 7))
                }
                s = engines[e] SUBSEP 1; p = "replay" SUBSEP 1
                if (have[s] && have[p])
                    printf "- %s at 1 in flight: p50 %.3f ms against the replay'"'"'s %.3f (target: within 0.05 ms): %s.\n",
                        engines[e], median(s, 6) / 1000, median(p, 6) / 1000, verdict(median(s, 6) <= median(p, 6) + 50)
            }
        }' "$ROWS"
}

pinned_section() {
    [[ -x $REPLAY && -x $SEEDER ]] || die "missing the replay or the seeder (build first)"
    WORK=$BUILD/bench-pinned
    rm -rf "$WORK"
    mkdir -p "$WORK"
    trap stop_started EXIT
    pinned_defaults
    local redis_cpus=${QM_BENCH_CPUS_REDIS:-$DEFAULT_REDIS} server_cpus=${QM_BENCH_CPUS_SERVER:-$DEFAULT_SERVER}
    local load_cpus=${QM_BENCH_CPUS_LOAD:-$DEFAULT_LOAD}
    local replay_cpus=${QM_BENCH_CPUS_REPLAY:-$server_cpus}
    pin_to REDIS_PIN "$redis_cpus"
    pin_to SERVER_PIN "$server_cpus"
    pin_to REPLAY_PIN "$replay_cpus"
    pin_to LOAD_PIN "$load_cpus"
    if ((PIN)); then
        LAYOUT="Redis on cores $redis_cpus, the server on $server_cpus, the replay on $replay_cpus ($(cores_in "$replay_cpus") thread(s)), h2load on $load_cpus ($(nproc) cores here)"
        REPLAY_THREADS=(--threads "$(cores_in "$replay_cpus")")
    else
        LAYOUT="nothing pinned ($(nproc) cores; the replay on one thread per core)"
        REPLAY_THREADS=()
    fi
    PERF=0
    BY_NAME=$([[ ${QM_BENCH_PINNED_SYSCALLS:-0} == 1 ]] && echo 1 || echo 0)
    SYSCALL_NOTE="switches from /proc/PID/task/*/status; system calls not counted (no perf stat)"
    if [[ ${QM_BENCH_PINNED_PERF:-1} == 1 ]] && perf_counts; then
        PERF=1
        SYSCALL_NOTE="switches and system calls counted by perf stat (context-switches, raw_syscalls:sys_enter)"
    fi
    local names=() binaries=() entry
    for entry in $SERVERS; do
        [[ $entry == *=* ]] || die "a server reads NAME=BINARY, not '$entry'"
        [[ -x ${entry#*=} ]] || die "no server binary ${entry#*=}"
        names+=("${entry%%=*}") binaries+=("${entry#*=}")
    done
    log "pinned: $LAYOUT; servers: $SERVERS"
    ROWS=$WORK/pinned.tsv
    echo "$ROW_HEADER" > "$ROWS"
    start_redis_pinned
    write_server_config "$WORK/server.toml" "$REDIS_PORT"
    fresh_data
    CLIENT=$(typical_client)
    [[ -n $CLIENT ]] || die "the seeder listed no heavy hitter"
    get_frame "$WORK/get.bin" "$CLIENT"
    local conc round i step
    declare -A counts=()
    for conc in $LEVELS; do
        for round in $(seq "$ROUNDS"); do
            # Each round starts with the next server, so that none is always the one just before
            # the replay (that place came out slowest in every run, whichever binary held it).
            for step in "${!names[@]}"; do
                i=$(((step + round - 1) % ${#names[@]}))
                fresh_data
                start_engine "${binaries[i]}"
                [[ -n ${counts[${names[i]}]:-} ]] || counts[${names[i]}]=$(h2load_trial "$conc")
                server_cell "${names[i]}" "$round" "$conc" "${counts[${names[i]}]}"
                stop_process "$SERVER_PID"
            done
            fresh_data
            [[ -n ${counts[replay]:-} ]] || counts[replay]=$(replay_trial "$conc")
            replay_row "$round" "$conc" "${counts[replay]}"
        done
        if [[ " $PROFILE_LEVELS " == *" $conc "* ]]; then
            for i in "${!names[@]}"; do
                fresh_data
                start_engine "${binaries[i]}"
                profile_cell "${names[i]}" "$conc"
                stop_process "$SERVER_PID"
            done
            fresh_data
            replay_profile_cell "$conc"
        fi
        counts=()
    done
    {
        echo "Run $(date -u '+%Y-%m-%d %H:%M UTC') on commit $(git -C "$ROOT" rev-parse --short HEAD)$(source_state);" \
            "load average $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds of about $CELL_SECONDS s, engines alternated."
        echo
        if ((PIN)); then wake_costs "$redis_cpus" "$server_cpus"; else wake_costs 0 1; fi
        pinned_report
    } > "$WORK/pinned.md"
    cat "$WORK/pinned.md"
}

start_redis_pinned() {
    port_free "$REDIS_PORT" || die "port $REDIS_PORT is taken"
    "${REDIS_PIN[@]}" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
        --logfile "$WORK/redis.log" &
    REDIS_PID=$!
    STARTED_PIDS+=("$REDIS_PID")
    wait_port "$REDIS_PORT" "$REDIS_PID"
}
