#!/usr/bin/env bash
# DNS queries per second: Quilo's relay against dnsmasq answering from a hosts
# file, and against dnsmasq relaying to that one with its cache off. All of it
# runs inside a private network and mount namespace (loopback only), each load
# run lasts a fixed number of seconds, and the figures end as ratios.
#
# The servers under test share one core (both dnsmasq processes of the relay
# pair included) and dnsperf has the other, so that each side gets the same
# CPU whatever else the machine is doing; rounds run the three measurements in
# turn, so that a burst of outside load hits them alike.
#
#   bench/dns/run.sh [seconds per run, default 10] [rounds, default 1]
#   QUILO_BENCH_BUILD=dir     build directory to use (default build-bench)
#   QUILO_BENCH_BINARY=file   a quilo binary to measure instead of building one
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-10}
rounds=${2:-1}

if [ "${QUILO_BENCH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "run as root: the benchmark needs its own network namespace" >&2; exit 1; }
  "$top/scripts/install-packages.sh" packages.txt bench-packages.txt
  if [ -z "${QUILO_BENCH_BINARY:-}" ]; then
    build=${QUILO_BENCH_BUILD:-$top/build-bench}
    # Optimised with symbols and without sanitizers, as it would be profiled.
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILO_SANITIZE=OFF -DQUILO_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target quilo >/dev/null 2>&1
    QUILO_BENCH_BINARY="$build/src/app/quilo"
  fi
  export QUILO_BENCH_INSIDE=1 QUILO_BENCH_BINARY
  exec unshare --net --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount /etc/hosts 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip link set lo up

# Server side on the first core, load generator on the second (when there is one).
server_cpu=() client_cpu=()
if [ "$(nproc)" -ge 2 ]; then server_cpu=(taskset -c 0) client_cpu=(taskset -c 1); fi

# 200 names in a hosts file: Quilo sees it as /etc/hosts (its resolver is the
# system's), dnsmasq reads it as its only source.
{
  echo "127.0.0.1 localhost"
  for i in $(seq 1 200); do echo "10.0.$((i / 250)).$((i % 250 + 1)) host$i.bench"; done
} > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
for i in $(seq 1 200); do echo "host$i.bench A"; done > "$work/queries"

# dnsmasq from the hosts file on 5353; a second one relays to it on 5354.
"${server_cpu[@]}" dnsmasq --keep-in-foreground --no-resolv --no-hosts --addn-hosts="$work/hosts" --port=5353 \
  --listen-address=127.0.0.1 --bind-interfaces --pid-file= --user=root --log-facility=/dev/null &
pids+=($!)
"${server_cpu[@]}" dnsmasq --keep-in-foreground --no-resolv --no-hosts --cache-size=0 --server=127.0.0.1#5353 --port=5354 \
  --listen-address=127.0.0.1 --bind-interfaces --pid-file= --user=root --log-facility=/dev/null &
pids+=($!)

# Quilo with only the DNS service, no traces, no log file.
printf '[QUILO]\nQUILO_Services=32\n' > "$work/quilo.ini"
QUILO_RUNTIME_DIR="$work" QUILO_TRACE=off QUILO_LOG=0 "${server_cpu[@]}" "$QUILO_BENCH_BINARY" -i "$work/quilo.ini" \
  >"$work/quilo.out" 2>&1 &
pids+=($!)
sleep 2

# Prints "<queries per second> <queries lost>" for the server on a port.
measure() {
  "${client_cpu[@]}" dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "$seconds" -q 64 -t 2 2>&1 |
    awk '/Queries per second:/ {q = $4} /Queries lost:/ {l = $3} END {print q + 0, l + 0}'
}
printf '%-6s %-34s %12s %10s\n' "round" "server" "queries/s" "lost"
for round in $(seq 1 "$rounds"); do
  read -r quilo quilo_lost < <(measure 53)
  read -r hosts hosts_lost < <(measure 5353)
  read -r relay relay_lost < <(measure 5354)
  printf '%-6s %-34s %12.0f %10s\n' "$round" "Quilo relay (system resolver)" "$quilo" "$quilo_lost"
  printf '%-6s %-34s %12.0f %10s\n' "$round" "dnsmasq from hosts file" "$hosts" "$hosts_lost"
  printf '%-6s %-34s %12.0f %10s\n' "$round" "dnsmasq relaying, cache off" "$relay" "$relay_lost"
  awk -v q="$quilo" -v h="$hosts" -v r="$relay" -v n="$round" 'BEGIN {
    printf "%-6s Quilo / dnsmasq hosts file : %.2f\n", n, q / h
    printf "%-6s Quilo / dnsmasq relay      : %.2f\n", n, q / r
  }'
done
