#!/bin/sh
# DISCOVER-OFFER-REQUEST-ACK exchanges per second: Quilo, dnsmasq and
# kea-dhcp4, each driven by perfdhcp (a relay agent, so the answers go to
# giaddr port 67) for the same period at the same offered rate. Everything
# runs inside two network namespaces created here and deleted at the end;
# nothing touches the host's interfaces.
#
# Two cases:
# - default: 1000 clients, pool of 1000; Quilo with persistence off and on,
#   dnsmasq and Kea with their leases in memory (the servers' processing).
# - CLIENTS=15000 (any CLIENTS above 1000): a pool of CLIENTS + 1000 and
#   every server keeping its leases on disk: Quilo with
#   DHCP_PersistantLeases=1 (each ACK waits until its lease is in the ini),
#   Kea's memfile with persist on, dnsmasq with its lease file. A disk's
#   write and sync costs are part of the figures, so rounds on a shared
#   machine vary: ROUNDS (default 3) repeats the three servers.
#
# Usage: bench/dhcp/run.sh [build-dir] [rate] [seconds]
# (rate 0 = unthrottled; ONLY_PEERS=1 skips Quilo, ONLY_QUILO=1 the peers;
# QUILO_BENCH_LOG sets its log level; QUILO_WRAPPER, e.g. "valgrind
# --tool=callgrind --callgrind-out-file=/tmp/q.%p", runs it under a profiler)
set -u
BUILD=${1:-build-test}
RATE=${2:-4000}
PERIOD=${3:-10}
CLIENTS=${CLIENTS:-1000}
PERSISTED= POOL=1000 DEFAULT_ROUNDS=1
[ "$CLIENTS" -gt 1000 ] && PERSISTED=1 POOL=$((CLIENTS + 1000)) DEFAULT_ROUNDS=3
ROUNDS=${ROUNDS:-$DEFAULT_ROUNDS}
QUILO=$(cd "$BUILD" && pwd)/src/app/quilo
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)"; exit 1; }
[ -x "$QUILO" ] || { echo "no $QUILO; build first"; exit 1; }
for tool in perfdhcp dnsmasq kea-dhcp4; do
    command -v $tool >/dev/null || apt-get install -y -q kea-admin kea-dhcp4-server dnsmasq-base >/dev/null
done

ID=$$
SRV=qbs-$ID CLI=qbc-$ID
WORK=$(mktemp -d /var/tmp/quilo-bench-XXXXXX)
SHM=$(mktemp -d /dev/shm/quilo-bench-XXXXXX 2>/dev/null || echo "$WORK")
SERVER_PID=
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null
    ip netns pids $SRV 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns pids $CLI 2>/dev/null | xargs -r kill 2>/dev/null
    sleep 1
    ip netns del $SRV 2>/dev/null; ip netns del $CLI 2>/dev/null
    rm -rf "$WORK" "$SHM"
}
trap cleanup EXIT INT TERM
S="ip netns exec $SRV" C="ip netns exec $CLI"
ip netns add $SRV && ip netns add $CLI
ip link add bs$ID type veth peer name bc$ID
ip link set bs$ID netns $SRV && ip link set bc$ID netns $CLI
$S ip addr add 10.70.0.1/16 dev bs$ID && $S ip link set bs$ID up && $S ip link set lo up
$C ip addr add 10.70.255.250/16 dev bc$ID && $C ip link set bc$ID up && $C ip link set lo up

# The pool: POOL addresses from 10.70.1.1, skipping the .0 and .255 of each
# block of 256 as Quilo does; LAST is the highest one, for the peers' ranges.
LAST=$(awk -v n="$POOL" 'BEGIN { a = 1 * 256 + 1; for (i = 1; i < n; ++i) { a++; if (a % 256 == 255) a += 2 }
                                  printf "10.70.%d.%d", int(a / 256), a % 256 }')

# One perfdhcp run ($1 names it); prints the exchanges per second it
# measured. The drop ratios stay in $WORK/$1.perf for the summary.
# A rate of 0 leaves the load unthrottled.
measure() {
    rate="-r $RATE"; [ "$RATE" = 0 ] && rate=
    overflows_before=$(udp_overflows "$S") client_before=$(udp_overflows "$C")
    $C perfdhcp -4 $rate -R "$CLIENTS" -p "$PERIOD" -l 10.70.255.250 10.70.0.1 >"$WORK/$1.perf" 2>&1
    echo $(( $(udp_overflows "$S") - overflows_before )) $(( $(udp_overflows "$C") - client_before )) \
        >"$WORK/$1.overflows"
    sed -n 's/.*[Rr]ate: \([0-9.]*\) 4-way exchanges\/second.*/\1/p' "$WORK/$1.perf" | head -1
}
# Datagrams a namespace ($1 = "$S" or "$C") dropped because a socket's
# receive buffer was full: on the server side the server did not read fast
# enough; on the client side perfdhcp did not.
udp_overflows() { $1 awk '/^Udp:/ { if (seen) print $6; seen = 1 }' /proc/net/snmp; }
# CPU seconds the server used so far, kept for the summary: on a machine
# shared with other work this is steadier than the rate.
note_cpu() {  # $1 = run name
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$SERVER_PID/stat" \
        >"$WORK/$1.cpu" 2>/dev/null
}
# "drops x% / y%" (DISCOVER-OFFER / REQUEST-ACK) and the server's CPU time.
drops() {
    [ -f "$WORK/$1.perf" ] || return 0
    sed -n 's/^drops ratio: \(.*\)$/\1/p' "$WORK/$1.perf" | head -2 | tr '\n' ' ' |
        awk '{ printf "drops %s %s / %s %s", $1, $2, $3, $4 }'
    [ -s "$WORK/$1.cpu" ] && printf ", server CPU %s s" "$(cat "$WORK/$1.cpu")"
    [ -s "$WORK/$1.overflows" ] &&
        awk '{ printf ", receive-buffer overflows: server %s, perfdhcp %s", $1, $2 }' "$WORK/$1.overflows"
}

run_quilo() {  # $1 = persistence 0/1
    cat >"$WORK/Quilo.ini" <<INI
[QUILO]
QUILO_Services=4
[DHCP]
DHCP_IP_Pool=10.70.1.1
DHCP_PoolSize=$POOL
DHCP_IP_Mask=255.255.0.0
DHCP_LeaseTime=60
DHCP_PersistantLeases=$1
INI
    $S env QUILO_INI="$WORK/Quilo.ini" QUILO_LOG=${QUILO_BENCH_LOG:-1} QUILO_LOG_STDERR=1 QUILO_RUNTIME_DIR="$WORK" \
        ${QUILO_WRAPPER:-} "$QUILO" >"$WORK/quilo.out" 2>&1 &
    SERVER_PID=$!
    sleep 4
    measure quilo$1
    note_cpu quilo$1
    kill $SERVER_PID; wait $SERVER_PID 2>/dev/null; SERVER_PID=
}

# dnsmasq always keeps a lease file and syncs it after every change; on a
# disk that syncs slowly that alone caps it near 200 exchanges/s, so in the
# default case the file lives in memory (DNSMASQ_LEASES_ON_DISK=1 keeps it
# beside the others), as Kea's leases do, and the comparison is of the
# servers' processing. The persisted case keeps it on disk.
run_dnsmasq() {
    leases="$SHM/dnsmasq.leases"
    [ -n "${DNSMASQ_LEASES_ON_DISK:-}$PERSISTED" ] && leases="$WORK/dnsmasq.leases"
    rm -f "$leases"
    $S dnsmasq --no-daemon --port=0 --no-resolv --no-hosts --dhcp-leasefile="$leases" \
        --dhcp-range=10.70.1.1,$LAST,255.255.0.0,1h --dhcp-lease-max=$POOL --no-ping --log-facility=/dev/null \
        --pid-file="$WORK/dnsmasq.pid" >/dev/null 2>&1 &
    SERVER_PID=$!
    sleep 2
    measure dnsmasq
    note_cpu dnsmasq
    kill $SERVER_PID; wait $SERVER_PID 2>/dev/null; SERVER_PID=
}

run_kea() {
    persist=false; [ -n "$PERSISTED" ] && persist=true
    rm -f "$WORK"/kea-leases4.csv*
    cat >"$WORK/kea.json" <<JSON
{ "Dhcp4": {
  "interfaces-config": { "interfaces": [ "bs$ID" ] },
  "lease-database": { "type": "memfile", "persist": $persist, "name": "$WORK/kea-leases4.csv", "lfc-interval": 0 },
  "valid-lifetime": 3600,
  "subnet4": [ { "id": 1, "subnet": "10.70.0.0/16",
                 "pools": [ { "pool": "10.70.1.1 - $LAST" } ] } ],
  "loggers": [ { "name": "kea-dhcp4", "severity": "ERROR",
                 "output_options": [ { "output": "$WORK/kea.log" } ] } ] } }
JSON
    $S env KEA_PIDFILE_DIR="$WORK" KEA_LOCKFILE_DIR="$WORK" kea-dhcp4 -c "$WORK/kea.json" >/dev/null 2>&1 &
    SERVER_PID=$!
    sleep 3
    measure kea
    note_cpu kea
    kill $SERVER_PID; wait $SERVER_PID 2>/dev/null; SERVER_PID=
}

ratio() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

if [ -z "$PERSISTED" ]; then
    Q0= Q1= DM= KE=
    echo "offered rate ${RATE}/s (0 = unthrottled) for ${PERIOD}s, $CLIENTS clients, pool of $POOL"
    [ -n "${ONLY_PEERS:-}" ] || Q0=$(run_quilo 0); echo "quilo (persistence off): ${Q0:-?} exchanges/s  $(drops quilo0)"
    [ -n "${ONLY_PEERS:-}" ] || Q1=$(run_quilo 1); echo "quilo (persistence on):  ${Q1:-?} exchanges/s  $(drops quilo1)"
    [ -n "${ONLY_QUILO:-}" ] || DM=$(run_dnsmasq); echo "dnsmasq:                 ${DM:-?} exchanges/s  $(drops dnsmasq)"
    [ -n "${ONLY_QUILO:-}" ] || KE=$(run_kea);     echo "kea-dhcp4:               ${KE:-?} exchanges/s  $(drops kea)"
    echo "ratios: quilo-off/dnsmasq $(ratio "$Q0" "$DM")  quilo-off/kea $(ratio "$Q0" "$KE")" \
         " quilo-on/dnsmasq $(ratio "$Q1" "$DM")  quilo-on/kea $(ratio "$Q1" "$KE")"
    exit 0
fi

echo "offered rate ${RATE}/s (0 = unthrottled) for ${PERIOD}s, $CLIENTS clients, pool of $POOL," \
     "leases on disk ($(df -P "$WORK" | awk 'NR == 2 { print $1 }')), $ROUNDS rounds"
round=1
while [ "$round" -le "$ROUNDS" ]; do
    Q1= DM= KE=
    [ -n "${ONLY_PEERS:-}" ] || Q1=$(run_quilo 1)
    echo "round $round quilo (ini):        ${Q1:-?} exchanges/s  $(drops quilo1)"
    [ -n "${ONLY_QUILO:-}" ] || KE=$(run_kea)
    echo "round $round kea-dhcp4 (memfile): ${KE:-?} exchanges/s  $(drops kea)"
    [ -n "${ONLY_QUILO:-}" ] || DM=$(run_dnsmasq)
    echo "round $round dnsmasq (lease file): ${DM:-?} exchanges/s  $(drops dnsmasq)"
    echo "round $round ratios: quilo/kea $(ratio "$Q1" "$KE")  quilo/dnsmasq $(ratio "$Q1" "$DM")"
    round=$((round + 1))
done
