#!/bin/bash
# A room of PXE machines switched on together, TFTP side: N clients start at
# once, each fetching a boot program's six files one after another (46 KB,
# 120 KB, 1 KB, 27 KB, 187 KB and 24 KB; lock-step, blksize 1408, tsize, one
# second before a client repeats itself), against Quilo (default pacing of
# 80 us, and pacing 0), dnsmasq and tftpd-hpa serving the same files. Server on
# CPU 0, the clients (one thread, bench/pxe/many_client.cpp) on CPU 1, on
# loopback inside a private network namespace; the servers alternate within
# each round. Prints every run, then the table: all-done time and slowest /
# 99th-percentile file time as min-max over the runs, repeated requests (a
# request that got no answer within a second) and errors, and Quilo's ratios
# to dnsmasq (medians).
#
# Usage: bench/pxe/many.sh [path/to/quilo]   (default: build-bench/src/app/quilo,
# built with: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUILO_TESTS=OFF)
# RUNS (default 5) rounds, CLIENTS (default "200 800"), SERVERS (default all four). Needs root (namespace,
# port 69) and g++. dnsmasq comes from dnsmasq-base; tftpd-hpa is unpacked
# from its Debian package (it conflicts with atftpd, which bench/tftp needs too).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
. "$REPO/bench/peers.sh"
QUILO=${1:-$REPO/build-bench/src/app/quilo}
RUNS=${RUNS:-5}
CLIENTS=${CLIENTS:-"200 800"}
BOUND=${BOUND:-60}

if [[ -z "${QUILO_BENCH_INSIDE:-}" ]]; then
    [[ -x "$QUILO" ]] || { echo "quilo binary not found: $QUILO" >&2; exit 1; }
    [[ -x /usr/sbin/dnsmasq ]] || apt-get install -y dnsmasq-base >/dev/null
    unpack_peers tftpd-hpa
    enter_namespace "$0" "$@"
fi

ip link set lo up
WORK=$(mktemp -d /tmp/quilo-many.XXXXXX)
chmod 755 "$WORK"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT
ROOT=$WORK/root
mkdir -p "$ROOT" "$WORK/run"
FILES=()
i=0
for kb in 46 120 1 27 187 24; do
    i=$((i + 1))
    head -c $((kb * 1024 + i * 37)) /dev/urandom >"$ROOT/f$i.bin"
    FILES+=("f$i.bin")
done
chmod 755 "$ROOT"
chmod 644 "$ROOT"/*
g++ -O2 -std=c++20 -o "$WORK/many_client" "$HERE/many_client.cpp"
NCPU=$(nproc)
SERVER_CPU=0
CLIENT_CPU=$((NCPU > 1 ? 1 : 0))

start_server() {  # name
    case $1 in
    quilo | quilo-p0)
        local pacing=80
        [[ $1 == quilo-p0 ]] && pacing=0
        cat >"$WORK/q.ini" <<INI
[QUILO]
QUILO_Services=1
[TFTP]
TFTP_RootDirectory=$ROOT
TFTP_MinInterFrameDelay=$pacing
INI
        QUILO_RUNTIME_DIR=$WORK/run QUILO_TRACE=off QUILO_LOG_STDERR=0 QUILO_INI=$WORK/q.ini \
            setsid taskset -c $SERVER_CPU "$QUILO" -l 0 >/dev/null 2>&1 &
        ;;
    dnsmasq)
        # --tftp-max: its default of 50 transfers would refuse most of the room.
        setsid taskset -c $SERVER_CPU /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
            --pid-file= --user=root --enable-tftp --tftp-root="$ROOT" --tftp-max=1000 >/dev/null 2>&1 &
        ;;
    tftpd-hpa)
        setsid taskset -c $SERVER_CPU "$PEERS/usr/sbin/in.tftpd" -L -a :69 -s -u nobody "$ROOT" >/dev/null 2>&1 &
        ;;
    esac
    SERVER_PID=$!
    # The clients start once the server answers: a server still starting would
    # otherwise count as requests left unanswered.
    "$WORK/many_client" 127.0.0.1 69 0 10 || echo "$1 did not answer" >&2
    sleep 0.2
}

# The whole process group goes: tftpd-hpa leaves a child per transfer, and
# one still holding port 69 would take requests meant for the next server.
stop_server() {
    kill -- -"$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 50); do
        ss -Hulpn 'sport = :69' | grep -q . || break
        kill -9 -- -"$SERVER_PID" 2>/dev/null || true
        sleep 0.1
    done
    sleep 0.5
}

read -r -a SERVERS <<<"${SERVERS:-quilo quilo-p0 dnsmasq tftpd-hpa}"
# Datagrams the kernel dropped for a full socket buffer in this namespace (any
# socket: the server's port 69 and transfer ports, the clients' ports).
udp_drops() { awk '/^Udp:/ && $2 ~ /^[0-9]/ {print $6}' /proc/net/snmp; }

RESULTS=$WORK/results
: >"$RESULTS"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "clients server run all_done_s slowest_file_s p99_file_s repeated_requests resent_acks errors unfinished udp_drops"
for run in $(seq "$RUNS"); do
    for n in $CLIENTS; do
        # Alternate the order from round to round, so no server always goes first.
        order=("${SERVERS[@]}")
        if ((run % 2 == 0)); then
            order=()
            for ((k = ${#SERVERS[@]} - 1; k >= 0; k--)); do order+=("${SERVERS[k]}"); done
        fi
        for server in "${order[@]}"; do
            start_server "$server"
            drops=$(udp_drops)
            line=$(taskset -c $CLIENT_CPU "$WORK/many_client" 127.0.0.1 69 "$n" "$BOUND" "${FILES[@]}")
            drops=$(($(udp_drops) - drops))
            stop_server
            echo "$n $server $run $line $drops" | tee -a "$RESULTS"
        done
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "Min-max over $RUNS runs; all done / slowest file (200 and fewer) or 99th-percentile file (more), seconds;"
echo "req = requests repeated after a second without answer, err = ERROR answers, unf = clients unfinished,"
echo "drops = datagrams the kernel dropped at a full socket buffer."
for n in $CLIENTS; do
    awk -v n="$n" -v servers="${SERVERS[*]}" '
        function median(list, count,   sorted, i, j, t) {
            for (i = 1; i <= count; i++) sorted[i] = list[i]
            for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++)
                if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
            return count % 2 ? sorted[(count + 1) / 2] : (sorted[count / 2] + sorted[count / 2 + 1]) / 2
        }
        $1 == n {
            s = $2; k = ++count[s]
            all[s, k] = $4; file = (n <= 200 ? $5 : $6); per[s, k] = file
            req[s] += $7; err[s] += $9; unf[s] += $10; drop[s] += $11
        }
        END {
            split(servers, names, " ")
            printf "%d clients:\n", n
            for (x = 1; x in names; x++) {
                s = names[x]; c = count[s]
                lo = hi = all[s, 1]; flo = fhi = per[s, 1]
                for (k = 1; k <= c; k++) {
                    if (all[s, k] < lo) lo = all[s, k]; if (all[s, k] > hi) hi = all[s, k]
                    if (per[s, k] < flo) flo = per[s, k]; if (per[s, k] > fhi) fhi = per[s, k]
                    a[k] = all[s, k]; f[k] = per[s, k]
                }
                mall[s] = median(a, c); mper[s] = median(f, c)
                printf "  %-10s %5.2f-%5.2f s / %5.2f-%5.2f s   req %d err %d unf %d drops %d\n", s, lo, hi, flo, fhi, req[s], err[s], unf[s], drop[s]
            }
            for (x = 1; x in names; x++) {
                s = names[x]
                if (s !~ /^quilo/ || mall["dnsmasq"] == 0) continue
                printf "  %s/dnsmasq (medians): all done %.2fx, file %.2fx\n", s, mall[s] / mall["dnsmasq"], mper[s] / mper["dnsmasq"]
            }
        }' "$RESULTS"
done
