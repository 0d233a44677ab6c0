#!/usr/bin/env bash
# Fails on an include that crosses the module table of the design (docs/ARCHITECTURE.md): the
# front's layers include only downward (server -> rpc -> h2), data flows front -> service ->
# queries -> store, the wire codec is the standard library only, and the shared library never
# reaches into the server. Also fails on a cycle among the server's source units (a .hpp and its
# .cpp count as one), and prints it. Reads the sources as text; run by the tests (ctest -R module_includes).
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# place (folder or file) ; forbidden included path (extended regex, from its start) ; allowed despite it ; why
rules=$(cat <<'TABLE'
api/src/h2      ; rpc/|server/|service/|queries/|wire/|metrics/|quillmarsh/|hiredis/|boost/|sys/socket\.h|netinet/ ; ; HTTP/2 sessions know no gRPC, no sockets and nothing above them: nghttp2 and the standard library only
api/src/rpc     ; server/|service/|queries/|wire/|quillmarsh/redis/|hiredis/|sys/socket\.h|netinet/|boost/asio/ip/ ; ; the gRPC layer sits on h2 and knows no sockets, no server, no service, no message codec and no store
api/src/server  ; service/|queries/|quillmarsh/redis/|hiredis/ ; ; the server serves any router: the service and the queries build on it, not the reverse
api/src/wire    ; boost/asio|asio\.hpp|nghttp2/|sys/socket\.h|netinet/|arpa/|netdb\.h|sys/un\.h ; ; the wire codec uses no Asio, nghttp2 or sockets
api/src/wire    ; h2/|rpc/|server/|service/|queries/|metrics/|boost/|hiredis/|quillmarsh/ ; quillmarsh/util/(utf8|counts_by_text)\.hpp ; the wire codec uses the standard library only (and the standard-library-only text helpers)
api/src/service ; h2/|server/|queries/|quillmarsh/redis/|hiredis/|nghttp2/ ; ; the service meets the front through the gRPC layer's router alone and knows no Redis details
api/src/queries ; h2/|rpc/|server/|nghttp2/ ; ; the queries never see HTTP/2 or the front
api/src/metrics ; h2/|rpc/|server/|service/|queries/|wire/|quillmarsh/|boost/|nghttp2/|hiredis/ ; ; the exposition format and the collector interface that every layer writes its metrics through: the standard library only
quillmarsh      ; api/|h2/|rpc/|server/|wire/|service/|queries/ ; ; the shared library never uses the server
quillmarsh/include/quillmarsh/util ; quillmarsh/redis/|hiredis/ ; ; util comes before redis: redis builds on it
quillmarsh/src/util                ; quillmarsh/redis/|hiredis/ ; ; util comes before redis: redis builds on it
quillmarsh/include/quillmarsh/util/utf8.hpp           ; .*[/.] ; ; the wire codec shares it: standard library only
quillmarsh/src/util/utf8.cpp                          ; .*[/.] ; quillmarsh/util/utf8\.hpp ; the wire codec shares it: standard library only
quillmarsh/include/quillmarsh/util/counts_by_text.hpp ; .*[/.] ; ; the wire codec shares it: standard library only
TABLE
)

# Trims the blanks around a field of the table, in place, without a subprocess.
trim() {
    local -n field=$1
    field=${field#"${field%%[![:space:]]*}"}
    field=${field%"${field##*[![:space:]]}"}
}
include_line='#[[:space:]]*include[[:space:]]*[<"]([^>"]*)'

# Whether `text` matches the extended regex `pattern` from its start; a broken pattern ends the check.
matches() {
    local text=$1 pattern=$2 status=0
    [[ $text =~ ^($pattern) ]] || status=$?
    if ((status == 2)); then
        echo "check-module-includes: broken pattern: $pattern" >&2
        exit 2
    fi
    return "$status"
}

failures=0
checked=0
while IFS=';' read -r place forbidden allowed reason; do
    trim place; trim forbidden; trim allowed; trim reason
    if [[ ! -e $place ]]; then
        echo "$place: no such folder or file (the module table names it)"
        failures=$((failures + 1))
        continue
    fi
    while IFS= read -r hit; do
        checked=$((checked + 1))
        [[ ${hit#*:*:} =~ $include_line ]] || continue
        included=${BASH_REMATCH[1]}
        if [[ -n $allowed ]] && matches "$included" "$allowed" && [[ ${BASH_REMATCH[0]} == "$included" ]]; then
            continue
        fi
        if matches "$included" "$forbidden"; then
            echo "$hit"
            echo "    forbidden: $reason"
            failures=$((failures + 1))
        fi
    done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' \
                 '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$place" || true)
done <<<"$rules"

# HTTP/2 knows nothing of gRPC, in what it includes or in what it writes: no grpc-* header, no
# message prefix, no content type of its own.
while IFS= read -r hit; do
    echo "$hit"
    echo "    forbidden: the HTTP/2 layer knows no gRPC"
    failures=$((failures + 1))
done < <(grep -rniE 'grpc|application/' --include='*.cpp' --include='*.hpp' api/src/h2 | grep -vE '^[^:]*:[0-9]+:[[:space:]]*//' || true)

# Include cycles among the server's units: every "folder/name.hpp" included from api/src that
# exists there is an edge from the including unit; tsort names the units of each loop it finds.
edges=()
while IFS=: read -r file _ line; do
    [[ $line =~ $include_line ]] || continue
    included=${BASH_REMATCH[1]}
    [[ -e api/src/$included ]] || continue
    from=${file#api/src/}
    from=${from%.*}
    to=${included%.*}
    [[ $from == "$to" ]] || edges+=("$from $to")
done < <(grep -rnE --include='*.cpp' --include='*.hpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' api/src || true)
if ! loops=$(printf '%s\n' "${edges[@]}" | tsort 2>&1 >/dev/null); then
    echo "include cycles among api/src units:"
    printf '%s\n' "$loops" | sed -n 's/^tsort: -: input contains a loop:$/  a loop:/p; s/^tsort: \([^-].*\)$/    \1/p'
    failures=$((failures + 1))
fi

if ((failures > 0)); then
    echo "check-module-includes: $failures forbidden include(s) or cycle(s)"
    exit 1
fi
echo "check-module-includes: $checked includes checked, none forbidden, ${#edges[@]} include edges among api/src units, no cycle"
