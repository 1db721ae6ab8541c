#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each, all at once, for a
# bounded time from its seeds (written by its seeder from the generated media, plus the
# hand-made ones) and its kept failing inputs. The corpus starts afresh each run, so that
# replaying a grown corpus never eats the time of a slow target. Fails on any crash,
# hang (a per-input time limit), leak or sanitizer report; each failing input is copied into
# the target's fixtures folder, where the normal tests replay it.
#   scripts/fuzz.sh MEDIA_DIR [SECONDS]      (SECONDS also from VELMO_FUZZ_SECONDS; default 30)
set -euo pipefail
media=$(realpath -m "${1:?usage: scripts/fuzz.sh MEDIA_DIR [SECONDS]}")
cd "$(dirname "$0")/.."
seconds=${2:-${VELMO_FUZZ_SECONDS:-30}}
per_input=10
build=build-fuzz

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
  > "$probe/t.cpp"
if ! command -v clang++ >/dev/null || ! clang++ -fsanitize=fuzzer "$probe/t.cpp" -o "$probe/t" 2>/dev/null; then
  echo "fuzz: clang with libFuzzer not found; fuzzing skipped"
  exit 0
fi

rm -rf "$build/fuzz_targets" # written again for the targets there are now
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DVELMO_FUZZ=ON -DVELMO_TESTS=OFF >/dev/null
cmake --build "$build" --target velmo_fuzzers -j"${VELMO_FUZZ_JOBS:-8}" >/dev/null

run_target() {
  local manifest=$1 name binary seeder dict seeds fixtures
  # shellcheck disable=SC1090
  source "$manifest"
  local out=$build/runs/$name
  local corpus=$out/corpus generated=$out/seeds
  rm -rf "$out"
  mkdir -p "$corpus" "$generated" "$out/artifacts"
  if [ -n "$seeder" ] && ! "$seeder" "$media" "$generated" >"$out/seeder.log" 2>&1; then
    echo "fuzz $name: the seeder made no seeds from $media (see $out/seeder.log)"
  fi
  local dirs=("$corpus" "$generated") d
  for d in "$seeds" "$fixtures"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  local args=(-max_total_time="$seconds" -timeout="$per_input" -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix="$out/artifacts/")
  [ -n "$dict" ] && args+=(-dict="$dict")
  local status=0
  timeout $((seconds + 300)) "$binary" "${args[@]}" "${dirs[@]}" >"$out/log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -1)
  local found
  found=$(find "$out/artifacts" -type f | wc -l)
  echo "fuzz $name: ${runs:-?} executions in ${seconds}s, corpus $(find "$corpus" -type f | wc -l) inputs, exit $status, $found failing inputs" \
    | tee "$out/summary"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    grep -m1 -E "ERROR|ALARM|runtime error|out-of-memory|deadly signal" "$out/log" || true
    mkdir -p "$fixtures"
    local a
    for a in "$out/artifacts"/*; do
      [ -f "$a" ] || continue
      cp "$a" "$fixtures/"
      echo "fuzz $name: kept $(basename "$a") in $fixtures (replayed by the fuzz_fixtures_$name test)"
    done
    echo "fuzz $name: FAILED; the whole report is in $out/log"
    return 1
  fi
}

pids=()
for manifest in "$build"/fuzz_targets/*.txt; do
  [ -f "$manifest" ] || continue
  run_target "$manifest" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
exit $failed
