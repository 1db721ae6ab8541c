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
# The real VapourSynth and AviSynth+ (tests/realhosts): the folder VELMO_REAL_HOSTS names (one
# that unpack.sh wrote), else ../shared/hosts unpacked into the build folder. Without them the
# other tests still run, unless VELMO_REQUIRE_REAL_HOSTS=1 (CI).
hosts=${VELMO_REAL_HOSTS:-}
if [ -z "$hosts" ] && [ -f ../shared/hosts/unpack.sh ]; then
  if bash ../shared/hosts/unpack.sh "$build/realhosts" >"$build/realhosts.log" 2>&1; then
    hosts=$PWD/$build/realhosts
    grep -v '^env: ' "$build/realhosts.log" || true # the two host versions
  else
    cat "$build/realhosts.log" >&2
  fi
fi
ctest_args=()
if [ -n "$hosts" ]; then
  if [ ! -f "$hosts/env.sh" ]; then
    echo "test.sh: $hosts holds no env.sh (write it with unpack.sh DIR)" >&2
    exit 1
  fi
  VELMO_REAL_HOSTS=$(cd "$hosts" && pwd) # the tests run in the build folder
  export VELMO_REAL_HOSTS
elif [ "${VELMO_REQUIRE_REAL_HOSTS:-0}" = 1 ]; then
  echo "test.sh: the real hosts cannot be set up (no VELMO_REAL_HOSTS, ../shared/hosts failed or missing)" >&2
  exit 1
else
  echo "The real-host tests were not run (no VELMO_REAL_HOSTS and no ../shared/hosts)."
  ctest_args=(-LE realhosts)
fi
(cd "$build" && ctest -j"$(nproc)" --output-on-failure "${ctest_args[@]}" "$@")
# The parsers of outside bytes under libFuzzer, each for a bounded time (VELMO_FUZZ_SECONDS,
# 0 to skip), seeded from the media the tests generated.
if [ "${VELMO_FUZZ_SECONDS:-30}" != 0 ]; then
  bash scripts/fuzz.sh "$build/media" "${VELMO_FUZZ_SECONDS:-30}"
fi
