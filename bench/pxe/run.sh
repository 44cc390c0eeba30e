#!/bin/bash
# Time from power-on to the syslinux menu of a PXE machine (QEMU, TCG), BIOS
# (iPXE ROM of an e1000 card) and UEFI (OVMF with the iPXE EFI ROM of an e1000
# card), booting from Quilo (DHCP + TFTP) and from dnsmasq (DHCP + TFTP) with
# the same files and menu, in alternating rounds. Prints every boot, then the
# range per server and firmware and Quilo's ratio to dnsmasq (medians).
#
# Quilo: DHCP_BootFile=bios/pxelinux.0|7?efi64/syslinux.efi (slot 7i left to
# follow slot 7). dnsmasq: client architecture 7 gets efi64/syslinux.efi, any
# other bios/pxelinux.0.
#
# Usage: bench/pxe/run.sh [path/to/quilo]   (default: build-bench/src/app/quilo)
# ROUNDS (default 3), FIRMWARES (default "bios uefi"); LOG_DIR=dir keeps Quilo's
# log of each boot there (level 20: slower, for looking into a boot, not for
# figures), DHCP_EXTRA="DHCP_PingAddress=1" adds DHCP settings. Needs root, qemu-system-x86,
# ipxe-qemu, ovmf, pxelinux, syslinux-common, syslinux-efi, dnsmasq-base.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
. "$REPO/bench/peers.sh"
QUILO=${1:-$REPO/build-bench/src/app/quilo}
ROUNDS=${ROUNDS:-3}
FIRMWARES=${FIRMWARES:-"bios uefi"}
LIMIT=${LIMIT:-300}

if [[ -z "${QUILO_BENCH_INSIDE:-}" ]]; then
    [[ -x "$QUILO" ]] || { echo "quilo binary not found: $QUILO" >&2; exit 1; }
    for f in /usr/bin/qemu-system-x86_64 /usr/sbin/dnsmasq /usr/lib/ipxe/qemu/efi-e1000.rom \
        /usr/share/OVMF/OVMF_CODE_4M.fd /usr/lib/PXELINUX/pxelinux.0 /usr/lib/SYSLINUX.EFI/efi64/syslinux.efi; do
        [[ -e $f ]] || { echo "missing $f" >&2; exit 1; }
    done
    enter_namespace "$0" "$@"
fi

WORK=$(mktemp -d /tmp/quilo-pxerun.XXXXXX)
chmod 755 "$WORK"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT
ip link set lo up
ip link add qbr0 type bridge
ip link set qbr0 up
ip addr add 192.168.20.1/24 dev qbr0
ip tuntap add dev qtap0 mode tap
ip link set qtap0 master qbr0 up

ROOT=$WORK/root
mkdir -p "$ROOT/bios/pxelinux.cfg" "$ROOT/efi64/pxelinux.cfg"
cp /usr/lib/PXELINUX/pxelinux.0 /usr/lib/syslinux/modules/bios/{ldlinux.c32,menu.c32,libutil.c32,libcom32.c32} "$ROOT/bios/"
cp /usr/lib/SYSLINUX.EFI/efi64/syslinux.efi /usr/lib/syslinux/modules/efi64/{ldlinux.e64,menu.c32,libutil.c32,libcom32.c32} \
    "$ROOT/efi64/"
for fw in bios efi64; do
    printf 'SERIAL 0 115200\nUI menu.c32\nPROMPT 0\nTIMEOUT 0\nMENU TITLE Quilo bench menu\nLABEL local\n  MENU LABEL Boot from the local disk\n  LOCALBOOT 0\n' \
        >"$ROOT/$fw/pxelinux.cfg/default"
done
chmod -R a+rX "$ROOT"

start_server() {  # name tag
    rm -rf "$WORK/srv"
    mkdir -p "$WORK/srv/run"
    case $1 in
    quilo)
        cat >"$WORK/srv/Quilo.ini" <<INI
[QUILO]
QUILO_Services=5
[TFTP]
TFTP_RootDirectory=$ROOT
[DHCP]
DHCP_IP_Pool=192.168.20.100
DHCP_PoolSize=20
DHCP_IP_Mask=255.255.255.0
DHCP_LeaseTime=60
DHCP_BootFile=bios/pxelinux.0|7?efi64/syslinux.efi
${DHCP_EXTRA:-}
INI
        local level=0
        if [[ -n ${LOG_DIR:-} ]]; then
            level=20
            sed -i "s|^\[QUILO\]|[QUILO]\nQUILO_LogFile=$LOG_DIR/quilo-$2.log|" "$WORK/srv/Quilo.ini"
        fi
        QUILO_RUNTIME_DIR=$WORK/srv/run TEMP=$WORK/srv QUILO_TRACE=off QUILO_LOG_STDERR=0 \
            "$QUILO" -i "$WORK/srv/Quilo.ini" -l $level >/dev/null 2>&1 &
        ;;
    dnsmasq)
        /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --interface=qbr0 --bind-interfaces \
            --pid-file= --user=root --dhcp-range=192.168.20.100,192.168.20.119,1h \
            --dhcp-leasefile="$WORK/srv/leases" --enable-tftp --tftp-root="$ROOT" \
            --dhcp-match=set:efi64,option:client-arch,7 --dhcp-boot=tag:efi64,efi64/syslinux.efi \
            --dhcp-boot=tag:!efi64,bios/pxelinux.0 >/dev/null 2>&1 &
        ;;
    esac
    SERVER_PID=$!
    sleep 1.5
}

stop_server() {
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    sleep 0.5
}

# Seconds from the machine's start to the menu on its serial line; 0 when it
# did not come within the limit.
boot() {  # firmware
    local args serial=$WORK/serial.log
    rm -f "$serial"
    if [[ $1 == bios ]]; then
        args=(-machine pc -boot n -device e1000,netdev=n0,bootindex=1,mac=52:54:00:12:34:56)
    else
        cp /usr/share/OVMF/OVMF_VARS_4M.fd "$WORK/vars.fd"
        args=(-machine q35 -drive if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd
            -drive if=pflash,format=raw,file="$WORK/vars.fd"
            -device e1000,netdev=n0,romfile=/usr/lib/ipxe/qemu/efi-e1000.rom,bootindex=1,mac=52:54:00:12:34:57)
    fi
    local start end
    start=$(date +%s.%N)
    timeout "$LIMIT" /usr/bin/qemu-system-x86_64 -accel tcg -m 256 -display none -serial file:"$serial" \
        -monitor none -no-reboot -netdev tap,id=n0,ifname=qtap0,script=no,downscript=no "${args[@]}" \
        >/dev/null 2>&1 &
    local qemu=$!
    local result=0
    while kill -0 "$qemu" 2>/dev/null; do
        if [[ -f $serial ]] && sed 's/\x1b\[[0-9;?=]*[A-Za-z]//g' "$serial" | grep -q "Boot from the local disk"; then
            end=$(date +%s.%N)
            result=$(echo "$end - $start" | bc -l)
            break
        fi
        sleep 0.1
    done
    kill "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    printf '%.2f' "$result"
}

RESULTS=$WORK/results
: >"$RESULTS"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
    order=(quilo dnsmasq)
    ((round % 2 == 0)) && order=(dnsmasq quilo)
    for fw in $FIRMWARES; do
        for server in "${order[@]}"; do
            start_server "$server" "$round-$fw"
            t=$(boot "$fw")
            stop_server
            echo "round $round $fw $server ${t}s" | tee -a "$RESULTS"
        done
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
for fw in $FIRMWARES; do
    awk -v fw="$fw" '
        function median(list, count,   s, i, j, t) {
            for (i = 1; i <= count; i++) s[i] = list[i]
            for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (s[j] < s[i]) { t = s[i]; s[i] = s[j]; s[j] = t }
            return count % 2 ? s[(count + 1) / 2] : (s[count / 2] + s[count / 2 + 1]) / 2
        }
        $3 == fw { v = $5; sub(/s$/, "", v); k = ++n[$4]; t[$4, k] = v + 0 }
        END {
            for (s in n) {
                lo = hi = t[s, 1]
                for (k = 1; k <= n[s]; k++) { if (t[s, k] < lo) lo = t[s, k]; if (t[s, k] > hi) hi = t[s, k]; a[k] = t[s, k] }
                m[s] = median(a, n[s])
                printf "%-5s %-8s %6.2f-%6.2f s (median %.2f)\n", fw, s, lo, hi, m[s]
            }
            if (m["dnsmasq"] > 0) printf "%-5s quilo/dnsmasq (medians) %.2fx\n", fw, m["quilo"] / m["dnsmasq"]
        }' "$RESULTS"
done
