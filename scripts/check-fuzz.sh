#!/usr/bin/env bash
# Builds the reply fuzzers (fuzz/) with clang in build-fuzz and runs each for a bounded time on a
# copy of its seed corpus, so that the repository is left as it was. Fails when a target finds a
# crash, an undefined behaviour, a broken invariant or a leak.
#
#   scripts/check-fuzz.sh                  every target, FUZZ_SECONDS (default 20) each
#   scripts/check-fuzz.sh qr_reply ...     only these targets
#
# The targets run side by side, as many at once as there are processors (TUMO_JOBS caps them).
# Each target runs twice: first it explores with the fast unwinder and leak checking off, then
# everything it kept is replayed with full stacks and leak checking on. The one leak suppressed
# (fuzz/lsan-fuzz.supp) is only recognised by its full stack, and full stacks on every allocation
# would slow the search about sixfold.
# Findings are kept in build-fuzz/findings/<target>/; replay one with build-fuzz/fuzz/fuzz_<target> FILE.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${FUZZ_SECONDS:-20}
jobs=${TUMO_JOBS:-$(nproc)}

"$root/scripts/install-deps.sh" fuzz || exit 1

# The store is rewritten on every input: a memory file system makes the search several times faster.
tmpbase=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && tmpbase=/dev/shm
work=$(mktemp -d "$tmpbase/tumo-fuzz.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

cxx=$(command -v clang++-14 || command -v clang++) || { echo "clang++ not found" >&2; exit 1; }
# A cache made from another source folder cannot be reused.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
    rm -rf "$build"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DTUMO_BUILD_FUZZERS=ON -DTUMO_BUILD_TESTS=OFF -DTUMO_BUILD_SERVER=OFF -DTUMO_BUILD_EXAMPLES=OFF \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target tumo_fuzzers >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; exit 1; }

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for dir in "$root"/fuzz/corpus/*/; do
        targets+=("$(basename "$dir")")
    done
fi

# fuzz_one TARGET: explores, replays, and writes its verdict line (and its findings' excerpts) to
# $work/TARGET/verdict; the first word of the verdict is PASS or FAIL.
fuzz_one() {
    local target=$1
    local exe="$build/fuzz/fuzz_$target"
    local seeds="$root/fuzz/corpus/$target"
    local dir="$work/$target"
    mkdir -p "$dir/corpus" "$dir/findings" "$dir/tmp"
    if [ ! -x "$exe" ] || [ ! -d "$seeds" ]; then
        echo "FAIL $target: no fuzzer or no seed corpus" >"$dir/verdict"
        return
    fi
    cp "$seeds"/* "$dir/corpus/"

    TMPDIR="$dir/tmp" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
        timeout $((seconds + 120)) "$exe" -max_total_time="$seconds" -timeout=10 -detect_leaks=0 \
        -dict="$root/fuzz/replies.dict" -artifact_prefix="$dir/findings/" -print_final_stats=1 \
        "$dir/corpus" >"$dir/explore.log" 2>&1
    local explore=$?

    TMPDIR="$dir/tmp" ASAN_OPTIONS=fast_unwind_on_malloc=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        LSAN_OPTIONS="suppressions=$root/fuzz/lsan-fuzz.supp:print_suppressions=0" \
        timeout 300 "$exe" -runs=0 -timeout=10 -artifact_prefix="$dir/findings/" "$dir/corpus" \
        >"$dir/replay.log" 2>&1
    local replay=$?

    local runs kept
    runs=$(grep -Eo '^stat::number_of_executed_units: [0-9]+' "$dir/explore.log" | grep -Eo '[0-9]+$')
    kept=$(find "$dir/corpus" -type f | wc -l)
    if [ $explore -eq 0 ] && [ $replay -eq 0 ]; then
        echo "PASS $target: ${runs:-?} inputs in ${seconds}s, $kept kept and replayed for leaks" >"$dir/verdict"
        return
    fi
    {
        echo "FAIL $target (explore exit $explore, replay exit $replay)"
        for log in explore replay; do
            grep -E -A25 '^==[0-9]+==ERROR|runtime error|reply fuzzer:|deadly signal|timeout after' \
                "$dir/$log.log" | head -60
        done
        mkdir -p "$build/findings/$target"
        cp "$dir"/findings/* "$dir"/*.log "$build/findings/$target/" 2>/dev/null
        echo "  findings and logs: $build/findings/$target/"
    } >"$dir/verdict"
}

for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n
    done
    fuzz_one "$target" &
done
wait

# shellcheck source=lib/checks.sh
. "$root/scripts/lib/checks.sh"
for target in "${targets[@]}"; do
    verdict="$work/$target/verdict"
    [ -f "$verdict" ] || echo "FAIL $target: no verdict" >"$verdict"
    # The verdict's first line counts; the lines after it are the findings' excerpts.
    read -r outcome line <"$verdict"
    if [ "$outcome" = PASS ]; then result OK "$line"; else result FAIL "$line"; fi
    tail -n +2 "$verdict"
done

checks_summary
