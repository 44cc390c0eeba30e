#!/usr/bin/env bash
# Installs what Quilo needs, builds it and runs it in the foreground on the
# sample settings of the repository (Ctrl-C stops it). The settings it runs
# on are a copy in the build folder, made once from sample/quilo.ini with the
# sample's folders made absolute, so that changes made with quilo-console
# leave the checkout untouched.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-packages.sh" packages.txt
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILO_TESTS=OFF
cmake --build "$top/build" -j"$(nproc)"
ini="$top/build/quilo.ini"
if [ ! -e "$ini" ]; then
  sed -e "s|=sample/|=$top/sample/|" "$top/sample/quilo.ini" > "$ini"
  chmod 600 "$ini"
fi
exec "$top/build/src/app/quilo" -i "$ini" "$@"
