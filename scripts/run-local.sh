#!/usr/bin/env bash
# Builds the server (Release, into build-release), starts a private redis-server on loopback with
# its data in .local/redis, fills it with synthetic traffic, writes .local/quillmarsh.toml for it
# and runs quillmarsh-api-server in the foreground. Ctrl-C stops the server and the private Redis.
#
# Environment: QM_REDIS_PORT (default 6390), QM_JOBS (build jobs, default: all processors),
# QM_RELEASE_DIR (build folder, default build-release),
# QM_RESEED=0 to seed only once instead of every minute.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${QM_RELEASE_DIR:-$root/build-release}
local_dir=$root/.local
redis_port=${QM_REDIS_PORT:-6390}
jobs=${QM_JOBS:-$(nproc)}
config=$local_dir/quillmarsh.toml

say() { printf '==> %s\n' "$*"; }

# The server always listens on port 20051: say so now rather than after a build of
# several minutes.
if (exec 3<>/dev/tcp/127.0.0.1/20051) 2>/dev/null; then
  echo "Port 20051 is taken (another quillmarsh-api-server?); stop that first." >&2
  exit 1
fi
if redis-cli -h 127.0.0.1 -p "$redis_port" ping >/dev/null 2>&1; then
  echo "Something already answers on 127.0.0.1:$redis_port; stop it or set QM_REDIS_PORT." >&2
  exit 1
fi

say "Building (Release) into ${build#$root/}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quillmarsh-api-server quillmarsh-api-client quillmarsh-seed
server_bin=$build/api/quillmarsh-api-server
client_bin=$build/tools/quillmarsh-api-client
seed_bin=$build/tools/quillmarsh-seed

redis_pid=
server_pid=
reseed_pid=
stop_all() {
  trap - EXIT INT TERM
  for pid in "$server_pid" "$reseed_pid" "$redis_pid"; do
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}
trap stop_all EXIT
trap 'echo; say "Stopping"; exit 130' INT
trap 'exit 143' TERM

mkdir -p "$local_dir/redis"
say "Starting redis-server on 127.0.0.1:$redis_port (data in .local/redis)"
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$local_dir/redis" --protected-mode yes \
  --daemonize no --logfile "$local_dir/redis/redis.log" &
redis_pid=$!
for _ in $(seq 100); do
  redis-cli -h 127.0.0.1 -p "$redis_port" ping >/dev/null 2>&1 && break
  kill -0 "$redis_pid" 2>/dev/null || { echo "redis-server did not start; see .local/redis/redis.log" >&2; exit 1; }
  sleep 0.1
done

redis_url=redis://127.0.0.1:$redis_port/0
# The fixed seed writes the clients the README's examples show.
seed=(--redis "$redis_url" --seed 1)
say "Seeding synthetic traffic"
"$seed_bin" "${seed[@]}" | tee "$local_dir/seed.log"
# The seeder lists the heavy hitters as top ranks them: the first is in every minute's data.
first_client=$(awk 'listed { print $1; exit } /^  CLIENT / { listed = 1 }' "$local_dir/seed.log")

# The seeded minutes leave the five-minute window as time passes: keep them current while we run.
if [[ ${QM_RESEED:-1} != 0 ]]; then
  (
    trap '[[ -n ${nap:-} ]] && kill "$nap" 2>/dev/null; exit 0' TERM
    while :; do
      sleep 60 & nap=$!
      wait "$nap"
      "$seed_bin" "${seed[@]}" >"$local_dir/seed.log" 2>&1 || true
    done
  ) &
  reseed_pid=$!
fi

cat >"$config" <<EOF
# Written by scripts/run-local.sh on every run, for the private Redis it starts.
# Every program of the product reads this file; quillmarsh-api-server uses only api.upstream_url,
# but refuses to answer while the keys without defaults below are missing.

[http_access_controller]
upstream_url = "http://127.0.0.1:8080/"

[quillmarsh]
enabled_targets = ["nginx"]
input_file = "/var/log/nginx/access.log"

[api]
upstream_url = "$redis_url"
EOF

cat <<EOF

Configuration: .local/quillmarsh.toml
Try, from another terminal:
  $client_bin top 3
  $client_bin --rows 3 get ${first_client:-25.30.28.82}
  $client_bin over 4
  $client_bin --rows 2 blocks --hours 2
  $client_bin --json top 1
  $client_bin --help

EOF
say "Serving trafficstats.ClientData on 0.0.0.0:20051 (Ctrl-C stops the server and Redis)"
"$server_bin" -c "$config" &
server_pid=$!
wait "$server_pid"
