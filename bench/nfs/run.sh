#!/bin/bash
# Quilo's NFS service against nfs-ganesha 4.3 (VFS), both serving the same
# tmpfs files over NFS version 3 on TCP to the same client (the libnfs tools,
# which find MOUNT and NFS through each server's portmapper), inside a private
# network namespace with a private mount namespace (its own tmpfs /run for
# rpcbind, which ganesha needs). Runs alternate between the servers; prints
# the median MB/s (seconds for the listing) and Quilo's ratio to ganesha.
#
# Usage: bench/nfs/run.sh [path/to/quilo]   (default: build-bench/src/app/quilo,
# built with: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUILO_TESTS=OFF)
# Needs root and the packages of scripts/bench-packages.txt. ROUNDS=n sets
# the rounds (at least 3).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
QUILO=${1:-$REPO/build-bench/src/app/quilo}
ROUNDS=${ROUNDS:-3}
[[ $ROUNDS -ge 3 ]] || ROUNDS=3

if [[ -z "${QUILO_BENCH_INSIDE:-}" ]]; then
    [[ -x "$QUILO" ]] || { echo "quilo binary not found: $QUILO" >&2; exit 1; }
    for tool in nfs-cp nfs-cat nfs-ls ganesha.nfsd rpcbind; do
        command -v "$tool" >/dev/null || PATH=$PATH:/sbin:/usr/sbin command -v "$tool" >/dev/null ||
            { echo "missing $tool: install scripts/bench-packages.txt" >&2; exit 1; }
    done
    export QUILO_BENCH_INSIDE=1 QUILO
    exec unshare -n -m "$0" "$@"
fi

export PATH=$PATH:/sbin:/usr/sbin
mount --make-rprivate /
mount -t tmpfs tmpfs /run
mkdir -p /run/rpcbind /run/ganesha
ip link set lo up
WORK=$(mktemp -d /dev/shm/quilo-nfs-bench.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT
ROOT=$WORK/root
mkdir -p "$ROOT/tree" "$WORK/run" "$WORK/local"
chmod 755 "$WORK" "$ROOT"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$ROOT/big.bin"
for i in $(seq 8); do head -c $((32 * 1024 * 1024)) /dev/urandom >"$ROOT/part$i.bin"; done
for d in $(seq 100); do
    mkdir -p "$ROOT/tree/d$d"
    for f in $(seq 20); do echo "$d $f" >"$ROOT/tree/d$d/f$f.txt"; done
done
cp "$ROOT/big.bin" "$WORK/local/up.bin"
# Both servers export the directory under its own path: NFS version 3 mounts
# of ganesha go by path.
URL=nfs://127.0.0.1$ROOT

start_server() {  # name
    case $1 in
    quilo)
        cat >"$WORK/q.ini" <<INI
[QUILO]
QUILO_Services=1024
[NFS]
NFS_RootDir=$ROOT
NFS_ExportName=$ROOT
NFS_SecurityLevel=2
NFS_Transport=1
INI
        QUILO_RUNTIME_DIR=$WORK/run QUILO_TRACE=off QUILO_LOG_STDERR=0 QUILO_INI=$WORK/q.ini \
            "$QUILO" -l 0 >/dev/null 2>&1 &
        SERVER_PIDS=($!)
        ;;
    ganesha)
        rpcbind -w -f >/dev/null 2>&1 &
        SERVER_PIDS=($!)
        sleep 0.3
        cat >"$WORK/ganesha.conf" <<CONF
NFS_CORE_PARAM { Protocols = 3; Enable_NLM = false; Enable_RQUOTA = false; NFS_Port = 2049; MNT_Port = 1058; }
NFSV4 { Graceless = true; RecoveryBackend = fs; RecoveryRoot = "$WORK/recovery"; }
EXPORT_DEFAULTS { Access_Type = RW; Squash = No_Root_Squash; SecType = sys, none; }
EXPORT { Export_Id = 1; Path = "$ROOT"; Pseudo = "/export"; Access_Type = RW; Squash = No_Root_Squash; SecType = sys, none;
         Protocols = 3; Transports = TCP; FSAL { Name = VFS; } }
LOG { Default_Log_Level = FATAL; }
CONF
        ganesha.nfsd -F -f "$WORK/ganesha.conf" -L "$WORK/ganesha.log" -p /run/ganesha/pid >/dev/null 2>&1 &
        SERVER_PIDS+=($!)
        ;;
    esac
    for _ in $(seq 100); do
        nfs-ls "$URL/" >/dev/null 2>&1 && return
        sleep 0.1
    done
    echo "$1 did not start" >&2
    exit 1
}

stop_server() {
    kill "${SERVER_PIDS[@]}" 2>/dev/null || true
    wait "${SERVER_PIDS[@]}" 2>/dev/null || true
    sleep 0.5
}

now() { date +%s.%N; }

# One measurement: MB/s (seconds for the listing); 0 when not byte-exact.
measure() {  # case
    local start end
    case $1 in
    read)
        rm -f "$WORK/out.bin"
        start=$(now); nfs-cp "$URL/big.bin" "$WORK/out.bin" >/dev/null; end=$(now)
        cmp -s "$ROOT/big.bin" "$WORK/out.bin" || { echo 0; return; }
        rm -f "$WORK/out.bin"
        echo "256 / ($end - $start)" | bc -l ;;
    write)
        rm -f "$ROOT/up.bin"
        start=$(now); nfs-cp "$WORK/local/up.bin" "$URL/up.bin" >/dev/null; end=$(now)
        cmp -s "$ROOT/up.bin" "$WORK/local/up.bin" || { echo 0; return; }
        rm -f "$ROOT/up.bin"
        echo "256 / ($end - $start)" | bc -l ;;
    cat)
        start=$(now); nfs-cat "$URL/big.bin" >"$WORK/out.bin"; end=$(now)
        cmp -s "$ROOT/big.bin" "$WORK/out.bin" || { echo 0; return; }
        rm -f "$WORK/out.bin"
        echo "256 / ($end - $start)" | bc -l ;;
    concurrent)
        start=$(now)
        for i in $(seq 8); do nfs-cat "$URL/part$i.bin" >"$WORK/out$i.bin" & done
        wait
        end=$(now)
        for i in $(seq 8); do cmp -s "$ROOT/part$i.bin" "$WORK/out$i.bin" || { echo 0; return; }; done
        rm -f "$WORK"/out*.bin
        echo "256 / ($end - $start)" | bc -l ;;
    list)
        start=$(now); lines=$(nfs-ls -R "$URL/tree/" | grep -c 'f[0-9]*\.txt' || true); end=$(now)
        [[ $lines -eq 2000 ]] || { echo 0; return; }
        echo "$end - $start" | bc -l ;;
    esac
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

CASES=(read write cat concurrent list)
LABELS=("nfs-cp read 256 MiB" "nfs-cp write 256 MiB" "nfs-cat 256 MiB" "8 x 32 MiB nfs-cat" "nfs-ls -R 100x20 (s)")
declare -A samples=()
for round in $(seq "$ROUNDS"); do
    for server in quilo ganesha; do
        start_server "$server"
        for c in "${CASES[@]}"; do samples[$server,$c]+="$(measure "$c") "; done
        stop_server
    done
done

echo
echo "NFS version 3 over TCP, libnfs tools, median of $ROUNDS alternated rounds (MB/s = MiB per second):"
printf '%-24s %10s %10s %8s\n' case quilo ganesha ratio
for i in "${!CASES[@]}"; do
    c=${CASES[$i]}
    # shellcheck disable=SC2086
    q=$(median ${samples[quilo,$c]}) g=$(median ${samples[ganesha,$c]})
    if [[ $c == list ]]; then
        ratio=$(echo "if ($q > 0) $g / $q else 0" | bc -l)  # time: ganesha's over Quilo's
        printf '%-24s %10.3f %10.3f %8.2f\n' "${LABELS[$i]}" "$q" "$g" "$ratio"
    else
        ratio=$(echo "if ($g > 0) $q / $g else 0" | bc -l)
        printf '%-24s %10.1f %10.1f %8.2f\n' "${LABELS[$i]}" "$q" "$g" "$ratio"
    fi
done
