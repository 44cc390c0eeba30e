# Sourced by the bench scripts: the TFTP peers that conflict as Debian
# packages (tftpd-hpa, atftpd) are unpacked side by side under $PEERS rather
# than installed, and each run works in a private network namespace.

# Unpacks the named packages under $PEERS unless their programs are there.
unpack_peers() {  # package...
    PEERS=${PEERS:-/var/tmp/quilo-bench-peers}
    local wanted=() pkg program
    for pkg in "$@"; do
        case $pkg in
        tftpd-hpa) program=in.tftpd ;;
        atftpd) program=atftpd ;;
        esac
        [[ -x "$PEERS/usr/sbin/$program" ]] || wanted+=("$pkg")
    done
    if ((${#wanted[@]} > 0)); then
        mkdir -p "$PEERS/debs"
        (cd "$PEERS/debs" && apt-get download "${wanted[@]}" >/dev/null 2>&1)
        for deb in "$PEERS"/debs/*.deb; do dpkg -x "$deb" "$PEERS"; done
    fi
    ldconfig -p | grep -q libwrap.so.0 || apt-get install -y libwrap0 >/dev/null
    export PEERS
}

# Runs the calling script again inside a new network namespace.
enter_namespace() {  # "$0" "$@"
    export QUILO_BENCH_INSIDE=1 QUILO
    exec unshare -n "$@"
}
