#!/bin/sh
# The BINL preparation cycle (log "Start" to "End") on an empty TFTP root and
# on an unchanged restart, side by side with 7-Zip ("7zz x", Debian 7zip)
# unpacking the same boot components archive into a fresh directory. Five
# rounds; prints each time in milliseconds and the ratios to 7-Zip. Quilo runs
# in a network namespace made here (DHCP binds port 67) and deleted at the
# end. Usage: bench/binl/cycle.sh [build-dir] [rounds]
set -u
BUILD=${1:-build}
ROUNDS=${2:-5}
QUILO=$(cd "$BUILD" && pwd)/src/app/quilo
ARCHIVE=$(cd "$BUILD" && pwd)/src/binl/boot_components.7z
[ "$(id -u)" = 0 ] || { echo "needs root (network namespace)"; exit 1; }
[ -x "$QUILO" ] && [ -f "$ARCHIVE" ] || { echo "no $QUILO or $ARCHIVE; build first"; exit 1; }
command -v 7zz >/dev/null || apt-get install -y -q 7zip >/dev/null

NS=quilo-binl-bench-$$
WORK=$(mktemp -d /tmp/quilo-binl-bench-XXXXXX)
PID=
cleanup() {
    [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
    ip netns del $NS 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
ip netns add $NS && ip netns exec $NS ip link set lo up

BOOT='\BM\PXEQUILO\BIOS\pxequilo.0|6?\BM\PXEQUILO\EFI32\pxequilo.efi|7?\BM\PXEQUILO\EFI64\pxequilo.efi|9?\BM\PXEQUILO\EFI64\pxequilo.efi'

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Milliseconds between the "Start" and "End" lines of a log.
cycle_ms() {
    awk '/procedures "Start"/ { s = $2 } /procedures "End"/ { e = $2 }
         function ms(t,  p) { split(t, p, /[:.\]]/); return ((p[1] * 60 + p[2]) * 60 + p[3]) * 1000 + p[4] }
         END { if (s == "" || e == "") print "-"; else print ms(e) - ms(s) }' "$1"
}
# One start of Quilo on the root $1 until its cycle ends; prints the cycle time.
run_cycle() {
    log=$WORK/log.$2
    : >"$log"
    printf '[QUILO]\nQUILO_Services=517\nQUILO_LogFile=%s\n[TFTP]\nTFTP_RootDirectory=%s\n[DHCP]\nDHCP_BINL_BM_Mode=1\nDHCP_BootFile=%s\n' \
        "$log" "$1" "$BOOT" >"$WORK/Quilo.ini"
    QUILO_RUNTIME_DIR=$WORK/run TEMP=$WORK ip netns exec $NS "$QUILO" -i "$WORK/Quilo.ini" -l 20 2>/dev/null &
    PID=$!
    tries=0
    while ! grep -q 'procedures "End"\|BINL Err' "$log" && [ $tries -lt 300 ]; do sleep 0.1; tries=$((tries + 1)); done
    kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; PID=
    cycle_ms "$log"
}

printf '%-6s %12s %12s %12s %10s %10s\n' round empty-root unchanged 7zz-x empty/7zz unch/7zz
i=1
while [ $i -le "$ROUNDS" ]; do
    root=$WORK/root.$i
    mkdir -p "$root"
    empty=$(run_cycle "$root" empty.$i)
    unchanged=$(run_cycle "$root" again.$i)
    start=$(now_ms)
    7zz x -y -o"$WORK/unpack.$i" "$ARCHIVE" >/dev/null
    unpack=$(( $(now_ms) - start ))
    [ "$unpack" -gt 0 ] || unpack=1
    printf '%-6s %12s %12s %12s %10s %10s\n' $i "$empty" "$unchanged" "$unpack" \
        "$(awk -v a="$empty" -v b="$unpack" 'BEGIN { printf "%.2f", a / b }')" \
        "$(awk -v a="$unchanged" -v b="$unpack" 'BEGIN { printf "%.2f", a / b }')"
    rm -rf "$root" "$WORK/unpack.$i"
    i=$((i + 1))
done
