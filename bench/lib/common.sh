# Shared helpers of the load harness: logging, statistics over columns, readings from /proc.

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Nearest-rank percentile of the numbers on standard input (one per line); 0 when there are none.
percentile() {
    sort -n | awk -v f="$1" '{ v[NR] = $1 } END {
        if (NR == 0) { print 0; exit }
        r = int(f * NR); if (r < f * NR) r++; if (r < 1) r = 1; print v[r] }'
}

# Median of the numbers on standard input; empty when there are none.
median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) exit
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# user + system CPU time of a process, in clock ticks (fields 14 and 15 of /proc/PID/stat; the
# command name in parentheses may hold spaces, so fields are counted after it).
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
CLK_TCK=$(getconf CLK_TCK)

# A field of /proc/PID/status in kB (VmRSS, VmHWM).
status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# Resets the peak resident set size (VmHWM) of a process to its current size.
reset_peak() { echo 5 > "/proc/$1/clear_refs"; }

# CPU microseconds per call from two tick readings and a call count.
us_per_call() { awk -v a="$1" -v b="$2" -v n="$3" -v hz="$CLK_TCK" 'BEGIN {
    if (n > 0) printf "%.1f", (b - a) * 1e6 / hz / n; else print 0 }'; }

# " plus N uncommitted source files" when the binaries were not built from the commit alone.
source_state() {
    local changed
    changed=$(git -C "$ROOT" status --porcelain -- api quillmarsh tools CMakeLists.txt cmake 2> /dev/null | wc -l)
    ((changed == 0)) || echo " plus $changed uncommitted source files"
}
