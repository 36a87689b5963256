#!/bin/sh
# Builds and runs every test for `make test`, in two configured build folders:
#   run-tests.sh <release build folder> <sanitizer build folder>
#
# 1. The release build, with all jobs.
# 2. The release tests, and meanwhile the sanitizer build at a lower priority: the tests wait a
#    lot (windows, browsers, child processes), and the build takes the processor time they
#    leave. Its output goes to <sanitizer build folder>/build.log, shown when it fails.
# 3. The unit tests (with the fuzz corpus replays) under the sanitizers.
#
# Every step runs even when an earlier one failed, so one run tells everything; the exit status
# is 1 when anything failed. JOBS (default: the processors we may use) sets the parallelism.
set -u
release=$1
asan=$2
jobs=${JOBS:-$(nproc)}

failed=""
summary=""
now() { date +%s; }
took() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
record() { summary="$summary$(printf '  %-44s %s' "$1" "$(took "$2")")
"; }

start=$(now)
t=$(now)
cmake --build "$release" -j "$jobs" || failed="$failed release-build"
record "release build" $(($(now) - t))

t=$(now)
nice -n 5 cmake --build "$asan" -j "$jobs" >"$asan/build.log" 2>&1 &
asan_build=$!
if [ -z "$failed" ]; then
    ctest --test-dir "$release" --output-on-failure -j "$jobs" || failed="$failed release-tests"
    record "release tests (sanitizer build beside them)" $(($(now) - t))
fi
asan_status=0
wait $asan_build || asan_status=$?
record "sanitizer build, finished" $(($(now) - t))
if [ $asan_status -ne 0 ]; then
    tail -n 200 "$asan/build.log"
    failed="$failed sanitizer-build"
fi

record "so far" $(($(now) - start))
printf '\nTimes:\n%s\n' "$summary"

# Last, so that the run ends with the test runner's own summary (and its total time).
if [ $asan_status -eq 0 ]; then
    ctest --test-dir "$asan" --output-on-failure -j "$jobs" -L unit || failed="$failed sanitizer-tests"
fi
if [ -n "$failed" ]; then
    echo "Failed:$failed" >&2
    exit 1
fi
