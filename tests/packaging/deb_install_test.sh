#!/usr/bin/env bash
# Builds the Debian package from the source tree, checks it with lintian,
# installs it with apt, runs the installed program the way the systemd unit
# does (as the quilo user with only the unit's two capabilities) inside
# network namespaces the test creates, and purges it again.
#
# usage: deb_install_test.sh SOURCE_DIR
# Exit 77 (skipped) without root or the Debian build tools.
set -euo pipefail
src=$(cd "$1" && pwd)
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
command -v dpkg-buildpackage >/dev/null || { echo "dpkg-buildpackage missing"; exit 77; }
if dpkg-query -W -f='${Status}' quilo 2>/dev/null | grep -q "install ok installed"; then
  echo "a quilo package is installed already; not touching it"; exit 77
fi

work=$(mktemp -d /tmp/quilo-deb.XXXXXX)
# The service user must reach its run-time folder below this one.
chmod 755 "$work"
id=$$
srv=qdeb-s$id
cli=qdeb-c$id
user_existed=0
getent passwd quilo >/dev/null && user_existed=1
srv_existed=0
[ -e /srv/tftp ] && srv_existed=1

cleanup() {
  set +e
  ip netns pids "$cli" 2>/dev/null | xargs -r kill -9
  ip netns pids "$srv" 2>/dev/null | xargs -r kill -9
  ip netns del "$cli" 2>/dev/null
  ip netns del "$srv" 2>/dev/null
  if dpkg-query -W -f='${Status}' quilo 2>/dev/null | grep -q "installed"; then
    apt-get purge -y -qq quilo >/dev/null 2>&1
  fi
  # Purge keeps the system user and the TFTP root on purpose; a test leaves
  # the machine as it found it.
  [ $user_existed = 1 ] || { deluser --quiet --system quilo 2>/dev/null; delgroup --quiet --system quilo 2>/dev/null; }
  [ $srv_existed = 1 ] || rm -rf /srv/tftp
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }
in_srv() { ip netns exec "$srv" "$@"; }
in_cli() { ip netns exec "$cli" "$@"; }

echo "== building the package"
if [ -n "${QUILO_TEST_DEB:-}" ]; then
  # A package built beforehand from this tree (while iterating on the test).
  cp "$QUILO_TEST_DEB" "$work/"
else
mkdir "$work/src"
(cd "$src" && git ls-files -z 2>/dev/null | xargs -0 -I{} cp --parents {} "$work/src/") \
  || cp -a "$src/." "$work/src/"
(cd "$work/src" && dpkg-buildpackage -us -uc -b -j"$(nproc)" >"$work/build.log" 2>&1) \
  || { tail -40 "$work/build.log"; fail "dpkg-buildpackage"; }
fi
deb=$(ls "$work"/quilo_*.deb | head -1)
dpkg-deb -I "$deb" | sed -n '/Depends/p'

echo "== lintian"
lintian --no-tag-display-limit "$deb" >"$work/lintian.txt" 2>&1 || true
# Tags we accept are explained in packaging/lintian-explained.txt, one tag a line.
unexplained=$(grep -E '^[EW]: ' "$work/lintian.txt" | awk '{print $3}' | sort -u |
  grep -vxF -f <(grep -v '^#' "$src/packaging/lintian-explained.txt" | awk '{print $1}' | sed '/^$/d') || true)
[ -z "$unexplained" ] || { cat "$work/lintian.txt"; fail "lintian tags without explanation: $unexplained"; }

echo "== installing"
apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
getent passwd quilo >/dev/null || fail "no quilo user"
[ "$(stat -c %U /srv/tftp)" = quilo ] || [ $srv_existed = 1 ] || fail "/srv/tftp not owned by quilo"
[ "$(stat -c '%U %a' /etc/quilo/Quilo.ini)" = "quilo 600" ] || fail "/etc/quilo/Quilo.ini owner or mode"
systemd-analyze verify /lib/systemd/system/quilo.service || fail "systemd-analyze verify"
for page in /usr/share/man/man8/quilo.8.gz /usr/share/man/man1/quilo-console.1.gz; do
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -ww -z -man 2>&1)
  [ -z "$warnings" ] || fail "groff warnings in $page: $warnings"
done
/usr/sbin/quilo --version | grep -q "Quilo" || fail "quilo --version"
/usr/bin/quilo-console --help | grep -q "usage" || fail "quilo-console --help"

echo "== running as the unit does"
ip netns add "$srv"
ip netns add "$cli"
ip link add qd$id type veth peer name qe$id
ip link set qd$id netns "$srv"
ip link set qe$id netns "$cli"
in_srv ip addr add 10.61.0.1/24 dev qd$id
in_srv ip link set qd$id up
in_srv ip link set lo up
in_cli ip link set qe$id up
in_cli ip link set lo up

root=/srv/tftp
echo "boot file" > $root/boot.txt
chown quilo:quilo $root/boot.txt
run=$work/run
mkdir -p $run
chown quilo:quilo $run
cat > /etc/quilo/Quilo.ini <<INI
[QUILO]
QUILO_Services=5
QUILO_LogFile=$run/quilo.log
[TFTP]
TFTP_RootDirectory=$root
; level 1: uploads of plain names allowed, names still kept below the root
TFTP_SecurityLevel=1
[DHCP]
DHCP_IP_Pool=10.61.0.100
DHCP_PoolSize=20
DHCP_IP_Mask=255.255.255.0
DHCP_PersistantLeases=1
INI
chown quilo:quilo /etc/quilo/Quilo.ini
chmod 600 /etc/quilo/Quilo.ini

caps=+net_bind_service,+net_raw
start_unprivileged() {
  # ip, env and setpriv each exec the next: $! is quilo itself.
  ip netns exec "$srv" env QUILO_RUNTIME_DIR=$run TEMP=$run \
    setpriv --reuid quilo --regid quilo --init-groups --inh-caps=$caps --ambient-caps=$caps \
      --bounding-set=-all,$caps /usr/sbin/quilo -i /etc/quilo/Quilo.ini >"$run/stdout" 2>&1 &
  pid=$!
}
wait_for() {  # a text in the log file, at most 20 s
  for _ in $(seq 200); do grep -qF "$1" "$run/quilo.log" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
stop_quilo() {
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid"; fail "quilo did not stop"
}

start_unprivileged
for _ in $(seq 100); do in_srv ss -lun | grep -q ':69 ' && break; sleep 0.1; done
in_srv ss -lun | grep -q ':67 ' || { cat "$run/stdout"; fail "DHCP port not bound"; }
status=/proc/$pid/status
[ "$(awk '/^Uid:/{print $2}' $status)" = "$(id -u quilo)" ] || fail "not running as quilo"
grep -E '^Cap(Prm|Eff|Amb):' $status
[ "$(awk '/^CapEff:/{print $2}' $status)" = 0000000000002400 ] || fail "effective capabilities are not the two"

in_cli busybox udhcpc -i qe$id -n -q -t 5 -s /bin/true >"$work/udhcpc.log" 2>&1 || { cat "$work/udhcpc.log"; fail "udhcpc"; }
in_cli ip addr add 10.61.0.200/24 dev qe$id
(cd "$work" && in_cli tftp 10.61.0.1 -c get boot.txt) || fail "tftp get"
cmp -s "$work/boot.txt" $root/boot.txt || fail "tftp content"
echo "uploaded" > "$work/upload.txt"
(cd "$work" && in_cli tftp 10.61.0.1 -c put upload.txt) || fail "tftp put"
[ "$(stat -c %U $root/upload.txt)" = quilo ] || fail "upload not owned by quilo"
grep -q '^DHCP_Lease_NumLeases=1' /etc/quilo/Quilo.ini || fail "lease not stored"
stop_quilo
start_unprivileged
wait_for "DHCP" || true
grep -q '^DHCP_Lease_NumLeases=1' /etc/quilo/Quilo.ini || fail "lease lost across the restart"
stop_quilo

echo "== started as root with -u quilo"
ip netns exec "$srv" env QUILO_RUNTIME_DIR=$run TEMP=$run /usr/sbin/quilo -u quilo -i /etc/quilo/Quilo.ini >"$run/stdout" 2>&1 &
pid=$!
wait_for "running as quilo" || { cat "$run/stdout" "$run/quilo.log"; fail "no drop line"; }
[ "$(awk '/^Uid:/{print $2, $3, $4, $5}' /proc/$pid/status)" = "$(for _ in 1 2 3 4; do printf '%s ' "$(id -u quilo)"; done | sed 's/ $//')" ] \
  || fail "uids after -u"
# Every fixed port was bound, as root, before the drop; the sockets stay.
grep -q "running as quilo (uid $(id -u quilo), gid $(id -g quilo)) after binding UDP ports 67, 69;" "$run/quilo.log" \
  || { cat "$run/quilo.log"; fail "the drop did not follow the binding of 67 and 69"; }
in_srv ss -lunp | grep ':67 ' | grep -q "pid=$pid," || fail "DHCP port not held by quilo after -u"
[ "$(awk '/^CapEff:/{print $2}' /proc/$pid/task/*/status | sort -u | tail -1)" = 0000000000002400 ] \
  || fail "service threads do not hold exactly the two capabilities"
stop_quilo

echo "== purging"
apt-get purge -y -qq quilo >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "purge"; }
for path in /usr/sbin/quilo /usr/bin/quilo-console /etc/quilo /var/lib/quilo /lib/systemd/system/quilo.service; do
  [ ! -e "$path" ] || fail "$path left after purge"
done
echo "PASS"
