#!/usr/bin/env bash
# Fails on an include that crosses the module table of the design: data flows front -> service ->
# queries -> store, the wire codec is the standard library only, and the shared library never
# reaches into the server. Reads the sources as text; run by the tests (ctest -R module_includes).
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# place (folder or file) ; forbidden included path (extended regex, from its start) ; allowed despite it ; why
rules=$(cat <<'TABLE'
api/src/front   ; queries/|service/ ; ; the front serves any router: the service and the queries build on it, not the reverse
api/src/front   ; quillmarsh/redis/|hiredis/ ; ; the front never sees Redis
api/src/wire    ; boost/asio|asio\.hpp|nghttp2/|sys/socket\.h|netinet/|arpa/|netdb\.h|sys/un\.h ; ; the wire codec uses no Asio, nghttp2 or sockets
api/src/wire    ; front/|service/|queries/|boost/|hiredis/|quillmarsh/ ; quillmarsh/util/(utf8|counts_by_text)\.hpp ; the wire codec uses the standard library only (and the standard-library-only text helpers)
api/src/service ; queries/|quillmarsh/redis/|hiredis/ ; ; the service knows no Redis details; the queries implement it
api/src/queries ; front/|nghttp2/ ; ; the queries never see HTTP/2 or the front
quillmarsh      ; api/|front/|wire/|service/|queries/ ; ; the shared library never uses the server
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

if ((failures > 0)); then
    echo "check-module-includes: $failures forbidden include(s)"
    exit 1
fi
echo "check-module-includes: $checked includes checked, none forbidden"
