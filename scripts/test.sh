#!/usr/bin/env bash
# Installs what the tests need, builds Quilo and its tests with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs the whole suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-packages.sh" packages.txt test-packages.txt
"$top/scripts/check-includes.sh"
build="$top/build-test"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUILO_SANITIZE=ON -DQUILO_TESTS=ON
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600)

# Once more under ThreadSanitizer, building only what the settings race test
# needs: the console replacing the settings while TFTP and DHCP serve.
tsan="$top/build-tsan"
cmake -S "$top" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DQUILO_TSAN=ON -DQUILO_TESTS=ON
cmake --build "$tsan" -j"$(nproc)" --target quilo_tests_race
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$tsan/tests/quilo_tests_race"

# The fuzz targets once more as libFuzzer programs (clang, every library
# instrumented for coverage), each run for a few seconds over its corpus, so
# that a target that stops building or crashes on a known input fails here.
fuzz="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz" -DCMAKE_BUILD_TYPE=Debug -DQUILO_FUZZ=ON -DQUILO_SANITIZE=ON -DQUILO_TESTS=ON
cmake --build "$fuzz" -j"$(nproc)" --target $(cd "$top/fuzz" && ls */*_fuzz.cpp | xargs -n1 basename | sed 's/\.cpp$//')
(cd "$fuzz" && ctest --output-on-failure -L fuzz --timeout 120)
