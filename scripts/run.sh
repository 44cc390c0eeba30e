#!/usr/bin/env bash
# Installs what Quilo needs, builds it and runs it in the foreground on the
# sample settings of the repository (Ctrl-C stops it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-packages.sh" packages.txt
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILO_TESTS=OFF
cmake --build "$top/build" -j"$(nproc)"
cd "$top"
exec "$top/build/src/app/quilo" -i "$top/sample/quilo.ini" "$@"
