#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
build=build-test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=ON -DVELMO_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
# The sanitizers exit with their own status (86, not the host's 1 for a failed creation or
# request), so that a fault on an error path cannot pass as the error a test expects.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=86
export LSAN_OPTIONS=exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86
(cd "$build" && ctest -j"$(nproc)" --output-on-failure "$@")
# The parsers of outside bytes under libFuzzer, each for a bounded time (VELMO_FUZZ_SECONDS,
# 0 to skip), seeded from the media the tests generated.
if [ "${VELMO_FUZZ_SECONDS:-30}" != 0 ]; then
  bash scripts/fuzz.sh "$build/media" "${VELMO_FUZZ_SECONDS:-30}"
fi
