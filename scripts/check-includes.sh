#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a folder it may not use.
# Includes point down only: platform <- core <- services <- app; regex and
# archive are leaf libraries beside platform. Inside DHCP: config <- lease
# <- server, and vendor beside config.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top/src"

leaves="platform regex archive"
services_base="core $leaves"

# Folders a source folder may include from (its own is always allowed).
allowed() {
    case "$1" in
        platform | regex) echo "" ;;
        archive) echo "platform regex" ;;
        core) echo "$leaves" ;;
        dhcp/config | dhcp/vendor) echo "$services_base" ;;
        dhcp/lease) echo "$services_base dhcp/config dhcp/vendor" ;;
        dhcp/server) echo "$services_base dhcp/config dhcp/vendor dhcp/lease" ;;
        # BINL answers on the proxyDHCP port and reads the DHCP settings.
        binl) echo "$services_base dhcp/config dhcp/vendor dhcp/lease dhcp/server" ;;
        # The console edits the DHCP settings, so it checks them the same way.
        gui) echo "$services_base dhcp/config" ;;
        tftp | udpserv | fileserv) echo "$services_base" ;;
        app) echo "*" ;;
        *) echo "?" ;;
    esac
}

# The folder a path belongs to: dhcp has one level more.
folder_of() {
    case "$1" in
        dhcp/*/*) echo "${1%%/*}/$(echo "$1" | cut -d/ -f2)" ;;
        *) echo "${1%%/*}" ;;
    esac
}

status=0
while IFS= read -r file; do
    from=$(folder_of "$file")
    rules=$(allowed "$from")
    [ "$rules" = "*" ] && continue
    if [ "$rules" = "?" ]; then
        echo "check-includes: $file: folder '$from' has no rule in scripts/check-includes.sh" >&2
        status=1
        continue
    fi
    while IFS= read -r target; do
        to=$(folder_of "$target")
        [ "$to" = "$from" ] && continue
        case " $rules " in *" $to "*) continue ;; esac
        echo "check-includes: $file includes \"$target\" ($from may not use $to)" >&2
        status=1
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\/[^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)
exit $status
