#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running need; with --test also those that only
# the tests, the fuzzing and the benchmarks add. Idempotent: apt-get skips what is installed.
# Another apt run holding the package lock is waited for (QM_APT_LOCK_WAIT seconds, default 900).
#
#   bash scripts/install-deps.sh           # build and run (scripts/run-local.sh, cmake --install)
#   bash scripts/install-deps.sh --test    # and test (scripts/test.sh, scripts/fuzz.sh, bench/run.sh)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

# Building the server, the client and the seeder, and running them with a local Redis.
run_packages=(
  build-essential g++ cmake pkg-config ca-certificates
  libboost1.81-dev
  libicu-dev libnghttp2-dev libhiredis-dev libtomlplusplus-dev libcli11-dev libtbb-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  redis-server tzdata
)
# The test build and its tools: GoogleTest and Google Benchmark; nghttp2's client and iproute2
# for the network namespaces; clang-14 for the fuzz build and clang-format-14 for the layout;
# HAProxy and openssl for the proxy and TLS tests; promtool and Prometheus for the metrics test;
# Node's WHATWG URL class, which the URL parser's test table comes from (scripts/url-expectations.sh).
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  nghttp2-client iproute2
  clang-14 libclang-rt-14-dev clang-format-14
  haproxy openssl socat
  prometheus
  nodejs
)

with_tests=0
case ${1:-} in
  "") ;;
  --test) with_tests=1 ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

lock_wait=${QM_APT_LOCK_WAIT:-900}

# apt-get install waits for the dpkg lock with DPkg::Lock::Timeout; apt-get update takes the
# lists' lock, which that setting does not cover, so it is tried again while another run holds it.
update_package_lists() {
  local waited=0 output
  until output=$(apt-get -o DPkg::Lock::Timeout="$lock_wait" update -q 2>&1); do
    if ! grep -q 'Could not get lock' <<<"$output" || ((waited >= lock_wait)); then
      printf '%s\n' "$output" >&2
      return 1
    fi
    ((waited == 0)) && echo "install-deps.sh: waiting for another apt run to release its lock" >&2
    sleep 5
    waited=$((waited + 5))
  done
  printf '%s\n' "$output"
}

install_packages() {
  apt-get -o DPkg::Lock::Timeout="$lock_wait" install -y -q --no-install-recommends "$@"
}

update_package_lists
install_packages "${run_packages[@]}"
if ((with_tests)); then
  install_packages "${test_packages[@]}"
  # The metrics test starts its own Prometheus: the packaged service must not keep running or
  # listening (port 9090).
  if command -v systemctl >/dev/null 2>&1 && [[ -d /run/systemd/system ]]; then
    systemctl disable --now prometheus.service >/dev/null 2>&1 || true
  fi
  if command -v service >/dev/null 2>&1; then
    service prometheus stop >/dev/null 2>&1 || true
  fi
fi
