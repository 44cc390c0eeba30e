#!/bin/sh
# Driver database build for 5,000 generated network INFs (about 100 MB, one in
# five UTF-16LE, 8 models for NTx86.5.1 and 20 to 50 for NTamd64 each: 40,000
# records) side by side with "cat" of the same files (the floor) and a plain
# Python reader of the same rules (the reference). Warm cache; three rounds or
# more; prints each time in milliseconds and the ratios.
# Goal: at most 4 x cat, at least 15 x faster than the Python reader.
# Usage: bench/binl/database.sh [build-dir] [rounds] [inf-count]
set -u
BUILD=${1:-build}
ROUNDS=${2:-3}
COUNT=${3:-5000}
HERE=$(cd "$(dirname "$0")" && pwd)
BENCH=$(cd "$BUILD" && pwd)/bench/binl/driver_bench
[ -x "$BENCH" ] || { echo "no $BENCH; build the target driver_bench first"; exit 1; }
WORK=$(mktemp -d /tmp/quilo-binl-db-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM
/usr/bin/python3 "$HERE/make_infs.py" "$WORK" "$COUNT"
I386=$WORK/WIA_RIS/bench/I386
cat "$I386"/*.inf >/dev/null  # warm the cache

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
printf '%-6s %10s %10s %10s %10s %12s\n' round cat-ms build-ms python-ms build/cat python/build
i=1
while [ "$i" -le "$ROUNDS" ]; do
    start=$(now_ms); cat "$I386"/*.inf >/dev/null; cat_ms=$(( $(now_ms) - start ))
    start=$(now_ms); "$BENCH" "$WORK" bench >/dev/null || { echo "build failed"; exit 1; }; build_ms=$(( $(now_ms) - start ))
    start=$(now_ms); /usr/bin/python3 "$HERE/reference_reader.py" "$I386" >/dev/null; py_ms=$(( $(now_ms) - start ))
    awk -v r="$i" -v c="$cat_ms" -v b="$build_ms" -v p="$py_ms" \
        'BEGIN { printf "%-6s %10d %10d %10d %10.2f %12.2f\n", r, c, b, p, b / (c ? c : 1), p / (b ? b : 1) }'
    i=$((i + 1))
done
