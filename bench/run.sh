#!/usr/bin/env bash
# The one entry to the benchmarks:
#
#   bash bench/run.sh [SECTION...]    runs the sections named; none: the default table
#   bash bench/run.sh --list          what each section measures, how long it takes, where its figures go
#
# Builds the Release binaries the sections need (QM_BENCH_NO_BUILD=1: use those there are), then
# runs every section against loopback only, inside a private network namespace when one can be
# made. The table's sections (limit shapes front growth memory streams) run first, together, and
# write one table; the others follow in the order named, each with a Redis of its own. Every load is
# bounded in count and time. Settings (all QM_BENCH_...): see bench/README.md.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
BUILD=$(realpath -m "${QM_BENCH_BUILD_DIR:-$ROOT/build-release}")
SERVER=${QM_BENCH_SERVER:-$BUILD/api/quillmarsh-api-server}
SEEDER=$BUILD/tools/quillmarsh-seed
REPLAY=$BUILD/bench/qm-bench-replay
WAKE_COST=$BUILD/bench/qm-bench-wake-cost
GROWTH_SEED=$BUILD/bench/qm-bench-growth-seed
BASELINE=$BUILD/bench/qm-bench-grpc-baseline
ABUSE=$BUILD/bench/qm-bench-abuse
# Each section's private Redis listens on a port of its own, counted from this one.
REDIS_PORT_BASE=${QM_BENCH_REDIS_PORT:-6390}
# Names the figures of the abuse and redis-guard sections.
LABEL=${QM_BENCH_LABEL:-latest}
IN_NETNS=${QM_BENCH_IN_NETNS:-0}

source "$BENCH/lib/common.sh"

TABLE_SECTIONS=(limit shapes front growth memory streams)
OTHER_SECTIONS=(abuse redis-guard profile queues pinned memory-account)
# The sections as bench/README.md's table describes them: name, about how long, where its figures
# go, and what it measures.
list_sections() {
    awk -F' [|] ' '/^[|] section [|]/ { on = 1; next } on && /^[|]---/ { next } on && !/^[|]/ { exit }
        on { name = $1; sub(/^[|] /, "", name); gsub(/`/, "", name); where = $4; sub(/ [|]$/, "", where)
             gsub(/`/, "", where); what = $2; gsub(/`/, "", what)
             printf "%-12s %-7s %s\n             %s\n", name, $3, where, what }' "$BENCH/README.md"
    echo "No section: ${TABLE_SECTIONS[*]} (or those in QM_BENCH_SECTIONS)."
}

usage() {
    sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    echo
    list_sections
}

is_table_section() { [[ " ${TABLE_SECTIONS[*]} " == *" $1 "* ]]; }

# The Release targets the sections need, once each.
targets_for() {
    local section targets=(quillmarsh-api-server quillmarsh-seed)
    for section in "$@"; do
        case $section in
            abuse | redis-guard) targets+=(qm-bench-abuse) ;;
            memory-account) targets+=(qm-bench-abuse qm-bench-redis-standin) ;;
            queues) targets+=(qm-bench-replay) ;;
            pinned) targets+=(qm-bench-replay qm-bench-wake-cost) ;;
            profile) ;;
            *) targets+=(qm-bench-replay qm-bench-growth-seed qm-bench-grpc-baseline qm-bench-no-liveness-peek) ;;
        esac
    done
    printf '%s\n' "${targets[@]}" | awk '!seen[$0]++'
}

build() {
    log "building Release binaries in $BUILD"
    mkdir -p "$BUILD"
    if command -v ccache > /dev/null; then
        export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
        export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
        export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work} CCACHE_DIR=${CCACHE_DIR:-/work/.ccache}
    fi
    # No -Werror: GCC 12 gives false -Wrestrict warnings at -O3 in std::string code.
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=ON -DQM_SANITIZE=OFF \
        -DQM_WERROR=OFF > "$BUILD/bench-cmake.log" 2>&1 || die "cmake failed, see $BUILD/bench-cmake.log"
    local targets
    mapfile -t targets < <(targets_for "$@")
    cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}" > "$BUILD/bench-build.log" 2>&1 \
        || die "build failed, see $BUILD/bench-build.log"
}

# Runs the sections, each in a subshell of its own: its settings, processes and clean-up stay there.
run_sections() {
    local table=() others=() section
    for section in "$@"; do
        if is_table_section "$section"; then table+=("$section"); else others+=("$section"); fi
    done
    if ((${#table[@]})); then
        (source "$BENCH/sections/table.sh" && run_table "${table[@]}")
    fi
    for section in "${others[@]}"; do
        (source "$BENCH/sections/${section//-/_}.sh" && "${section//-/_}_section")
    done
}

main() {
    local sections=() section
    case ${1:-} in
        -l | --list) list_sections; return 0 ;;
        -h | --help) usage; return 0 ;;
    esac
    if (($#)); then
        sections=("$@")
    else
        read -ra sections <<< "${QM_BENCH_SECTIONS:-${TABLE_SECTIONS[*]}}"
    fi
    for section in "${sections[@]}"; do
        if [[ " ${TABLE_SECTIONS[*]} ${OTHER_SECTIONS[*]} " != *" $section "* ]]; then
            echo "bench/run.sh: no section \"$section\"" >&2
            list_sections >&2
            return 2
        fi
    done
    if ((!IN_NETNS)); then
        [[ ${QM_BENCH_NO_BUILD:-} == 1 ]] || build "${sections[@]}"
        if unshare -n true 2> /dev/null; then
            exec unshare -n env QM_BENCH_IN_NETNS=1 bash "${BASH_SOURCE[0]}" "${sections[@]}"
        fi
    else
        ip link set lo up
    fi
    ulimit -n "$(ulimit -Hn)"
    run_sections "${sections[@]}"
}

main "$@"
