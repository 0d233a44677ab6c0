#!/usr/bin/env bash
# Installs every Debian 12 package that building, running, testing and benchmarking need.
# Idempotent: apt-get skips what is already installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends \
  build-essential g++ cmake pkg-config ca-certificates \
  libboost1.81-dev \
  libicu-dev libnghttp2-dev libhiredis-dev libtomlplusplus-dev libcli11-dev libtbb-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc \
  redis-server nghttp2-client tzdata iproute2 \
  clang-14 libclang-rt-14-dev clang-format-14
# The proxy test runs HAProxy with packaging/haproxy.cfg and makes its certificates with openssl;
# socat talks to HAProxy's admin socket, as packaging/README.md shows.
apt-get install -y -q --no-install-recommends haproxy openssl socat
# The metrics test checks the exposition with promtool and has a real Prometheus scrape it; the
# test starts its own, so the packaged service must not keep running or listening (port 9090).
apt-get install -y -q --no-install-recommends prometheus
if command -v systemctl >/dev/null 2>&1 && [[ -d /run/systemd/system ]]; then
  systemctl disable --now prometheus.service >/dev/null 2>&1 || true
fi
if command -v service >/dev/null 2>&1; then
  service prometheus stop >/dev/null 2>&1 || true
fi
# For tests only: Node's WHATWG URL class is the reference the URL parser's test table comes from
# (scripts/url-expectations.sh); the build and the server do not need it.
apt-get install -y -q --no-install-recommends nodejs
