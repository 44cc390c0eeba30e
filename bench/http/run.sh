#!/bin/bash
# Quilo's HTTP service against nginx, both serving the same root on loopback
# inside a private network namespace, measured in paired rounds whose order
# alternates. Cases: one 256 MiB file with curl; wrk on a 4 KiB file with
# keep-alive and with "Connection: close" (-t2 -c32); wrk keep-alive with
# 1000 connections. Prints each round and Quilo's ratio to nginx (mean of
# the rounds; above 1.0 means Quilo is faster).
#
# Usage: bench/http/run.sh [path/to/quilo]   (default: build-bench/src/app/quilo,
# built with: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUILO_TESTS=OFF)
# Needs root (namespace), curl and wrk (scripts/bench-packages.txt). nginx runs
# from its unpacked Debian package with its own configuration: sendfile on,
# access log off, 2 workers. Quilo runs without a log file.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
QUILO=${1:-$REPO/build-bench/src/app/quilo}
ROUNDS=${ROUNDS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}

if [[ -z "${QUILO_BENCH_INSIDE:-}" ]]; then
    [[ -x "$QUILO" ]] || { echo "quilo binary not found: $QUILO" >&2; exit 1; }
    command -v wrk >/dev/null || { echo "wrk is missing (scripts/bench-packages.txt)" >&2; exit 1; }
    command -v curl >/dev/null || { echo "curl is missing" >&2; exit 1; }
    PEERS=${PEERS:-/var/tmp/quilo-bench-peers-http}
    if [[ ! -x "$PEERS/usr/sbin/nginx" ]]; then
        mkdir -p "$PEERS/debs"
        (cd "$PEERS/debs" && apt-get download nginx >/dev/null 2>&1)
        for deb in "$PEERS"/debs/nginx_*.deb; do dpkg -x "$deb" "$PEERS"; done
    fi
    export QUILO_BENCH_INSIDE=1 PEERS QUILO
    exec unshare -n "$0" "$@"
fi

ip link set lo up
ulimit -n "$(ulimit -Hn)"
WORK=$(mktemp -d /tmp/quilo-bench-http.XXXXXX)
chmod 755 "$WORK"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT
ROOT=$WORK/root
mkdir -p "$ROOT" "$WORK/run" "$WORK/nginx"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$ROOT/big.bin"
head -c 4096 /dev/urandom >"$ROOT/small.bin"
chmod -R a+rX "$ROOT"
QUILO_PORT=8080
NGINX_PORT=8081

cat >"$WORK/q.ini" <<INI
[QUILO]
QUILO_Services=128
[HTTP]
HTTP_Port=$QUILO_PORT
HTTP_LocalIP=127.0.0.1
HTTP_RootDir=$ROOT
INI
QUILO_RUNTIME_DIR=$WORK/run QUILO_TRACE=off QUILO_LOG_STDERR=0 QUILO_INI=$WORK/q.ini "$QUILO" -l 0 >/dev/null 2>&1 &

cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
worker_rlimit_nofile 65536;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $ROOT;
    }
}
CONF
"$PEERS/usr/sbin/nginx" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" -g 'daemon off;' 2>/dev/null &

ready() { curl -s -o /dev/null -m 1 "http://127.0.0.1:$1/small.bin"; }
for _ in $(seq 50); do ready $QUILO_PORT && ready $NGINX_PORT && break; sleep 0.2; done
ready $QUILO_PORT || { echo "quilo does not answer" >&2; exit 1; }
ready $NGINX_PORT || { echo "nginx does not answer" >&2; exit 1; }

for port in $QUILO_PORT $NGINX_PORT; do
    curl -s -o "$WORK/big.out" "http://127.0.0.1:$port/big.bin"
    cmp -s "$WORK/big.out" "$ROOT/big.bin" || { echo "port $port: 256 MiB file not byte-exact" >&2; exit 1; }
    rm -f "$WORK/big.out"
done

# One measurement; prints a rate, or 0 when the run failed (errors, wrong bytes).
measure() {  # case port
    local url=http://127.0.0.1:$2
    case $1 in
    big)
        # Byte-exact once per server (check_big); timed into /dev/null, so
        # that the client's disk is not what is measured.
        local speed
        speed=$(curl -s -o /dev/null -w '%{speed_download}' "$url/big.bin") || { echo 0; return; }
        echo "$speed / 1000000" | bc -l
        ;;
    keepalive | close | c1000)
        local args=(-t2 -c32 -d"${SECONDS_PER_RUN}s")
        [[ $1 == close ]] && args+=(-H "Connection: close")
        [[ $1 == c1000 ]] && args=(-t2 -c1000 -d"${SECONDS_PER_RUN}s")
        local out
        out=$(wrk "${args[@]}" "$url/small.bin" 2>&1) || { echo 0; return; }
        # Socket errors (other than the closes asked for) or non-2xx answers void the run.
        if grep -q "Non-2xx" <<<"$out"; then echo 0; return; fi
        if [[ $1 != close ]] && grep -q "Socket errors" <<<"$out"; then echo 0; return; fi
        awk '/^Requests\/sec/ {print $2}' <<<"$out"
        ;;
    esac
}

CASES=(big keepalive close c1000)
LABELS=("curl 256 MiB (MB/s)" "wrk keep-alive (req/s)" "wrk close (req/s)" "wrk 1000 conns (req/s)")
declare -A sum=()
printf '%-26s %6s %12s %12s %8s\n' case round quilo nginx ratio
for i in "${!CASES[@]}"; do
    sum[$i]=0
    for round in $(seq "$ROUNDS"); do
        if ((round % 2)); then
            q=$(measure "${CASES[$i]}" $QUILO_PORT)
            n=$(measure "${CASES[$i]}" $NGINX_PORT)
        else
            n=$(measure "${CASES[$i]}" $NGINX_PORT)
            q=$(measure "${CASES[$i]}" $QUILO_PORT)
        fi
        ratio=$(echo "if ($n > 0) $q / $n else 0" | bc -l)
        sum[$i]=$(echo "${sum[$i]} + $ratio" | bc -l)
        printf '%-26s %6s %12.1f %12.1f %8.2f\n' "${LABELS[$i]}" "$round" "$q" "$n" "$ratio"
    done
done
echo
echo "Quilo / nginx, mean of $ROUNDS rounds (goal: at least 1.0 in every case):"
for i in "${!CASES[@]}"; do
    printf '  %-26s %6.2f\n' "${LABELS[$i]}" "$(echo "${sum[$i]} / $ROUNDS" | bc -l)"
done
