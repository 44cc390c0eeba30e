#!/bin/bash
# Quilo's TFTP service against tftpd-hpa and atftpd, all serving the same file
# to the same client (atftp, which sends blksize and windowsize), on loopback
# inside a private network namespace. Prints MB/s per server and Quilo's ratio
# to the fastest peer, with server and client on one CPU and on two.
#
# ROUNDS (default 3) rounds in which the servers take turns, REPS (default 1)
# transfers per case and round; the best rate counts.
# Usage: bench/tftp/run.sh [path/to/quilo]   (default: build-bench/src/app/quilo,
# built with: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUILO_TESTS=OFF)
# Needs root (namespace, chroot of tftpd-hpa) and the atftp client. The peers
# run from their unpacked Debian packages (atftpd conflicts with tftpd-hpa).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
. "$REPO/bench/peers.sh"
QUILO=${1:-$REPO/build-bench/src/app/quilo}
REPS=${REPS:-1}
ROUNDS=${ROUNDS:-3}

if [[ -z "${QUILO_BENCH_INSIDE:-}" ]]; then
    [[ -x "$QUILO" ]] || { echo "quilo binary not found: $QUILO" >&2; exit 1; }
    command -v atftp >/dev/null || apt-get install -y atftp >/dev/null
    unpack_peers tftpd-hpa atftpd
    enter_namespace "$0" "$@"
fi

ip link set lo up
WORK=$(mktemp -d /tmp/quilo-bench.XXXXXX)
chmod 755 "$WORK"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT
ROOT=$WORK/root
mkdir -p "$ROOT" "$WORK/run"
chmod 777 "$ROOT"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$ROOT/big.bin"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$ROOT/small.bin"
chmod 644 "$ROOT"/*.bin
PORT=6969
NCPU=$(nproc)
CLIENT_CPU_APART=$((NCPU > 1 ? 1 : 0))

start_server() {  # name cpu
    case $1 in
    quilo)
        cat >"$WORK/q.ini" <<INI
[QUILO]
QUILO_Services=1
[TFTP]
TFTP_Port=$PORT
TFTP_LocalIP=127.0.0.1
TFTP_RootDirectory=$ROOT
TFTP_MinInterFrameDelay=0
TFTP_SecurityLevel=1
INI
        QUILO_RUNTIME_DIR=$WORK/run QUILO_TRACE=off QUILO_LOG_STDERR=0 QUILO_INI=$WORK/q.ini \
            taskset -c "$2" "$QUILO" -l 0 >/dev/null 2>&1 &
        ;;
    tftpd-hpa)
        # Given 127.0.0.1 it fails its address lookup in a namespace with only
        # loopback; any address of this private namespace is loopback anyway.
        taskset -c "$2" "$PEERS/usr/sbin/in.tftpd" -L -a :$PORT -s -u nobody "$ROOT" >/dev/null 2>&1 &
        ;;
    atftpd)
        taskset -c "$2" "$PEERS/usr/sbin/atftpd" --daemon --no-fork --port $PORT --bind-address 127.0.0.1 \
            --user nobody --group nogroup --logfile /dev/null --maxthread 100 "$ROOT" >/dev/null 2>&1 &
        ;;
    esac
    SERVER_PID=$!
    sleep 1.2
}

stop_server() {
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    sleep 0.3
}

fetch() {  # cpu file blksize window out
    local opts=(--option "blksize $3" --option "timeout 2")
    [[ $4 -gt 1 ]] && opts+=(--option "windowsize $4")
    timeout 120 taskset -c "$1" atftp "${opts[@]}" -g -r "$2" -l "$5" 127.0.0.1 $PORT >/dev/null 2>&1
}

now() { date +%s.%N; }

# Best of REPS runs, in MB/s; 0 when a transfer failed or was not byte-exact.
measure() {  # clientcpu case
    local best=0 rate start end
    for _ in $(seq "$REPS"); do
        rm -f "$WORK"/out*
        case $2 in
        concurrent)
            start=$(now)
            for i in $(seq 20); do fetch "$1" small.bin 1468 16 "$WORK/out$i" & done
            wait
            end=$(now)
            for i in $(seq 20); do cmp -s "$ROOT/small.bin" "$WORK/out$i" || { echo 0; return; }; done
            rate=$(echo "20 * 4 / ($end - $start)" | bc -l)
            ;;
        *)
            read -r blk win <<<"$2"
            start=$(now)
            fetch "$1" big.bin "$blk" "$win" "$WORK/out" || true
            end=$(now)
            cmp -s "$ROOT/big.bin" "$WORK/out" || { echo 0; return; }
            rate=$(echo "64 / ($end - $start)" | bc -l)
            ;;
        esac
        best=$(echo "if ($rate > $best) $rate else $best" | bc -l)
    done
    printf '%.1f' "$best"
}

CASES=("512 1" "1468 1" "1468 8" "1468 16" concurrent)
LABELS=("lock-step 512" "lock-step 1468" "windowsize 8" "windowsize 16" "20 x 4 MiB")
SERVERS=(quilo tftpd-hpa atftpd)
# PLACEMENTS="apart" limits a run to one placement, CASE_INDEXES="1 3" to some cases.
read -r -a PLACE_LIST <<<"${PLACEMENTS:-same apart}"
read -r -a CASE_LIST <<<"${CASE_INDEXES:-${!CASES[*]}}"

for placement in "${PLACE_LIST[@]}"; do
    client_cpu=0
    [[ $placement == apart ]] && client_cpu=$CLIENT_CPU_APART
    declare -A rate=()
    for server in "${SERVERS[@]}"; do for i in "${CASE_LIST[@]}"; do rate[$server,$i]=0; done; done
    # The servers take turns round by round (the order reversed every other
    # round), so that a change in the machine's load falls on all of them.
    for round in $(seq "$ROUNDS"); do
        order=("${SERVERS[@]}")
        ((round % 2 == 0)) && order=(atftpd tftpd-hpa quilo)
        for server in "${order[@]}"; do
            start_server "$server" 0
            for i in "${CASE_LIST[@]}"; do
                r=$(measure "$client_cpu" "${CASES[$i]}")
                rate[$server,$i]=$(echo "if ($r > ${rate[$server,$i]}) $r else ${rate[$server,$i]}" | bc -l)
            done
            stop_server
        done
    done
    echo
    echo "Server on CPU 0, client on CPU $client_cpu ($placement), MB/s (MiB per second), best of $ROUNDS rounds:"
    printf '%-16s %10s %10s %10s %12s %12s\n' case quilo tftpd-hpa atftpd "quilo/hpa" "quilo/atftpd"
    for i in "${CASE_LIST[@]}"; do
        q=${rate[quilo,$i]} h=${rate[tftpd-hpa,$i]} a=${rate[atftpd,$i]}
        rh=$(echo "if ($h > 0) $q / $h else 0" | bc -l)
        ra=$(echo "if ($a > 0) $q / $a else 0" | bc -l)
        printf '%-16s %10.1f %10.1f %10.1f %12.2f %12.2f\n' "${LABELS[$i]}" "$q" "$h" "$a" "$rh" "$ra"
    done
    unset rate
done
