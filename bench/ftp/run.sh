#!/bin/bash
# Quilo's FTP service against vsftpd, both serving the same root to the same
# client (curl) on loopback inside a private network namespace: download and
# upload of a 256 MiB file and 16 concurrent downloads of an 8 MiB file.
# Paired runs in alternating order, REPS rounds; prints MB/s per server and
# Quilo's ratio to vsftpd per case (goal: at least 1.0 everywhere).
#
# Usage: bench/ftp/run.sh [path/to/quilo]   (default: build-bench/src/app/quilo,
# built with: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUILO_TESTS=OFF)
# Needs root (namespace). vsftpd runs from its unpacked Debian package with a
# configuration of its own, so no system service is installed or started.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
QUILO=${1:-$REPO/build-bench/src/app/quilo}
REPS=${REPS:-3}

if [[ -z "${QUILO_BENCH_INSIDE:-}" ]]; then
    [[ -x "$QUILO" ]] || { echo "quilo binary not found: $QUILO" >&2; exit 1; }
    command -v curl >/dev/null || apt-get install -y curl >/dev/null
    PEERS=${PEERS:-/var/tmp/quilo-bench-peers}
    if [[ ! -x "$PEERS/usr/sbin/vsftpd" ]]; then
        mkdir -p "$PEERS/debs"
        (cd "$PEERS/debs" && apt-get download vsftpd >/dev/null 2>&1)
        for deb in "$PEERS"/debs/vsftpd*.deb; do dpkg -x "$deb" "$PEERS"; done
    fi
    ldconfig -p | grep -q libwrap.so.0 || apt-get install -y libwrap0 >/dev/null
    export QUILO_BENCH_INSIDE=1 PEERS QUILO
    exec unshare -n "$0" "$@"
fi

ip link set lo up
WORK=$(mktemp -d /var/tmp/quilo-ftp-bench.XXXXXX)
chmod 755 "$WORK"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT
ROOT=$WORK/root
mkdir -p "$ROOT/up" "$WORK/run" "$WORK/empty"
chmod 755 "$ROOT"
chmod 777 "$ROOT/up"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"
cp "$WORK/big.bin" "$ROOT/big.bin"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$ROOT/small.bin"
chmod 644 "$ROOT"/*.bin

# Quilo on port 21 (registered user for uploads), vsftpd on 2121 (anonymous
# uploads into up/): both run for the whole benchmark.
cat >"$WORK/q.ini" <<INI
[QUILO]
QUILO_Services=64
QUILO_LogFile=
[FTP]
FTP_Port=21
FTP_Anonymous=1
FTP_AnonymousRootDirectory=$ROOT
FTP_RegiteredRootDirectory=$ROOT
FTP_Usr1Name=bench
FTP_Usr1Pass=bench
FTP_LowestDataPort=40000
FTP_HighestDataPort=45000
INI
QUILO_RUNTIME_DIR=$WORK/run QUILO_TRACE=off QUILO_INI=$WORK/q.ini "$QUILO" -l 0 >/dev/null 2>&1 &
QUILO_PID=$!

cat >"$WORK/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=2121
background=NO
run_as_launching_user=YES
anonymous_enable=YES
no_anon_password=YES
anon_root=$ROOT
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
local_enable=NO
secure_chroot_dir=$WORK/empty
seccomp_sandbox=NO
ftp_username=nobody
xferlog_enable=NO
max_clients=0
max_per_ip=0
pasv_min_port=46000
pasv_max_port=51000
CONF
"$PEERS/usr/sbin/vsftpd" "$WORK/vsftpd.conf" >"$WORK/vsftpd.out" 2>&1 &
VSFTPD_PID=$!
sleep 3
kill -0 $QUILO_PID && kill -0 $VSFTPD_PID || { echo "a server did not start"; cat "$WORK/vsftpd.out"; exit 1; }

url() {  # server path
    case $1 in
    quilo) echo "ftp://bench:bench@127.0.0.1:21/$2" ;;
    vsftpd) echo "ftp://127.0.0.1:2121/$2" ;;
    esac
}

now() { date +%s.%N; }

# Each case prints MB/s.
download() {  # server
    local t0 t1
    t0=$(now)
    curl -sS -o /dev/null "$(url "$1" big.bin)"
    t1=$(now)
    echo "256 / ($t1 - $t0) * 1.048576" | bc -l
}

upload() {  # server
    local t0 t1
    rm -f "$ROOT/up/big-$1.bin"
    t0=$(now)
    curl -sS -T "$WORK/big.bin" "$(url "$1" "up/big-$1.bin")"
    t1=$(now)
    cmp -s "$WORK/big.bin" "$ROOT/up/big-$1.bin" || { echo "upload to $1 differs" >&2; exit 1; }
    rm -f "$ROOT/up/big-$1.bin"
    echo "256 / ($t1 - $t0) * 1.048576" | bc -l
}

parallel() {  # server
    local t0 t1 pids=()
    t0=$(now)
    for i in $(seq 16); do
        curl -sS -o /dev/null "$(url "$1" small.bin)" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    t1=$(now)
    echo "16 * 8 / ($t1 - $t0) * 1.048576" | bc -l
}

declare -A total
for case_name in download upload parallel; do
    for server in quilo vsftpd; do total[$case_name,$server]=0; done
done

for round in $(seq "$REPS"); do
    if ((round % 2)); then order="quilo vsftpd"; else order="vsftpd quilo"; fi
    for case_name in download upload parallel; do
        line="round $round $case_name:"
        for server in $order; do
            mbps=$($case_name "$server")
            total[$case_name,$server]=$(echo "${total[$case_name,$server]} + $mbps" | bc -l)
            line+=$(printf "  %s %.0f MB/s" "$server" "$mbps")
        done
        echo "$line"
    done
done

echo
printf "%-10s %12s %12s %8s\n" case "quilo MB/s" "vsftpd MB/s" ratio
for case_name in download upload parallel; do
    q=$(echo "${total[$case_name,quilo]} / $REPS" | bc -l)
    v=$(echo "${total[$case_name,vsftpd]} / $REPS" | bc -l)
    printf "%-10s %12.0f %12.0f %8.2f\n" "$case_name" "$q" "$v" "$(echo "$q / $v" | bc -l)"
done
