#!/bin/bash
# The web console (quilo-console web) against nginx: wrk loads the page and
# GET /api/state from the web console and the same page bytes from nginx
# (one worker), both servers pinned to the same CPU, wrk on another, rounds in
# alternating order; prints requests/s and the ratios (goals: page at least
# 1.0x nginx, /api/state at least 0.5x). Then a level-15 log flood (TFTP
# requests for a missing file) fanned out to 10 event streams: log events
# per second delivered per stream, and the web console's resident memory after
# it (goal under 64 MB).
#
# Usage: bench/console/run.sh [build dir]   (default: build-bench, built with
# cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUILO_TESTS=OFF)
# Needs root (private network namespace), nginx-light, wrk, curl and tftp-hpa
# (scripts/bench-packages.txt, scripts/test-packages.txt).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$REPO/build-bench}
QUILO=$BUILD/src/app/quilo
CONSOLE=$BUILD/src/app/quilo-console
REPS=${REPS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
FLOOD_SECONDS=${FLOOD_SECONDS:-10}

if [[ -z "${QUILO_BENCH_INSIDE:-}" ]]; then
    [[ -x "$QUILO" && -x "$CONSOLE" ]] || { echo "quilo or quilo-console not found in $BUILD" >&2; exit 1; }
    for tool in nginx wrk curl tftp; do
        command -v $tool >/dev/null || { echo "missing $tool (scripts/bench-packages.txt)" >&2; exit 1; }
    done
    export QUILO_BENCH_INSIDE=1
    exec unshare -n "$0" "$@"
fi

ip link set lo up
WORK=$(mktemp -d /var/tmp/quilo-console-bench.XXXXXX)
chmod 755 "$WORK"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/run" "$WORK/www" "$WORK/tftproot" "$WORK/nginx"
cat >"$WORK/q.ini" <<INI
[QUILO]
QUILO_Services=1
QUILO_LogFile=
[TFTP]
TFTP_RootDirectory=$WORK/tftproot
TFTP_Port=69
INI
export QUILO_RUNTIME_DIR=$WORK/run QUILO_TRACE=off
taskset -c 1 "$QUILO" -i "$WORK/q.ini" -l 15 >/dev/null 2>&1 &
taskset -c 0 "$CONSOLE" web --listen 127.0.0.1:8094 >"$WORK/web.txt" 2>&1 &
WEB_PID=$!
for _ in $(seq 100); do
    curl -sf http://127.0.0.1:8094/api/state | grep -q '"state":"verified"' && break
    sleep 0.1
done
curl -sf http://127.0.0.1:8094/ >"$WORK/www/index.html"

cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx;
    server {
        listen 127.0.0.1:8095;
        root $WORK/www;
        location / { default_type text/html; }
    }
}
CONF
taskset -c 0 nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
sleep 1

rate() {  # url -> requests per second
    taskset -c 1 wrk -t1 -c16 -d"${SECONDS_PER_RUN}s" -H "Host: ${2:-127.0.0.1:8094}" "$1" |
        awk '/Requests\/sec/ {print $2}'
}

declare -a PAGE NGINX STATE
for round in $(seq "$REPS"); do
    if (( round % 2 )); then
        NGINX+=("$(rate http://127.0.0.1:8095/ 127.0.0.1:8095)")
        PAGE+=("$(rate http://127.0.0.1:8094/)")
    else
        PAGE+=("$(rate http://127.0.0.1:8094/)")
        NGINX+=("$(rate http://127.0.0.1:8095/ 127.0.0.1:8095)")
    fi
    STATE+=("$(rate http://127.0.0.1:8094/api/state)")
    echo "round $round: page ${PAGE[-1]} req/s, nginx ${NGINX[-1]} req/s, /api/state ${STATE[-1]} req/s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
P=$(median "${PAGE[@]}"); N=$(median "${NGINX[@]}"); S=$(median "${STATE[@]}")
awk -v p="$P" -v n="$N" -v s="$S" 'BEGIN {
    printf "median: page %.0f req/s, nginx %.0f req/s, /api/state %.0f req/s\n", p, n, s
    printf "ratio page/nginx %.2f (goal >= 1.0), /api/state/nginx %.2f (goal >= 0.5)\n", p / n, s / n }'

# Log flood: 10 event streams read while TFTP requests for a missing file
# make the service log at level 15. Bounded by FLOOD_SECONDS.
for i in $(seq 10); do
    timeout $((FLOOD_SECONDS + 3)) curl -sN http://127.0.0.1:8094/events >"$WORK/stream$i.txt" 2>/dev/null &
done
sleep 1
END=$((SECONDS + FLOOD_SECONDS))
for worker in 1 2 3 4; do
    (while (( SECONDS < END )); do tftp 127.0.0.1 -c get missing-$worker /dev/null >/dev/null 2>&1 || true; done) &
done
sleep $((FLOOD_SECONDS + 4))
TOTAL=0
for i in $(seq 10); do
    TOTAL=$((TOTAL + $(grep -c '"t":"log"' "$WORK/stream$i.txt" || true)))
done
RSS=$(awk '/VmRSS/ {print $2}' /proc/$WEB_PID/status)
awk -v t="$TOTAL" -v s="$FLOOD_SECONDS" -v r="$RSS" 'BEGIN {
    printf "log flood: %.0f log events/s per stream (10 streams, %d delivered in all)\n", t / 10 / s, t
    printf "web console resident memory after the flood: %.1f MB (goal < 64 MB)\n", r / 1024 }'
