#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/) with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer, writes their seed corpora and runs every
# target for a fixed time. Exits non-zero when any target finds a crash, a
# leak, a timeout or a memory blow-up, or when the build fails.
#
#   bash scripts/fuzz.sh               # each target for 25 seconds (CI)
#   bash scripts/fuzz.sh 600           # each target for 10 minutes
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh
#   FUZZ_TARGETS="fuzz_uuid fuzz_codec" bash scripts/fuzz.sh 60
#
# Installs the Debian packages it needs when they are missing (as root, or
# through sudo). Targets run side by side, up to FUZZ_PARALLEL (default: the
# number of processors) at a time, one libFuzzer process each, so the wall
# time is about the per-target time when there are enough processors.
#
# Environment:
#   FUZZ_SECONDS    seconds of fuzzing per target (default 25; an argument wins)
#   FUZZ_TARGETS    the targets to run (default: all built)
#   FUZZ_PARALLEL   targets run at once (default: nproc)
#   FUZZ_BUILD_DIR  build directory, relative to the source tree (default: build-fuzz)
#   TOLVAR_CMAKE_ARGS  extra arguments for the configure step
#
# In the build directory: fuzz-seeds/<target>/ (regenerated each run),
# fuzz-corpus/<target>/ (grows across runs), fuzz-logs/<target>.log, and
# fuzz-artifacts/<target>-crash-... etc. for anything found. Re-run a found
# input with: <build>/fuzz/<target> <artifact>.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The fuzz build leaves the tests out, so GoogleTest is not needed here.
packages=(clang libclang-rt-14-dev cmake pkg-config libssl-dev libzstd-dev liblz4-dev)

. scripts/packages.sh
tolvar_install_missing fuzz.sh "${packages[@]}"

seconds=${1:-${FUZZ_SECONDS:-25}}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
parallel=${FUZZ_PARALLEL:-$(nproc)}
if ! [[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]]; then
    echo "fuzz.sh: the time per target must be a positive number of seconds" >&2
    exit 2
fi

read -r -a cmake_args <<<"${TOLVAR_CMAKE_ARGS:-}"

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVAR_FUZZ=ON -DTOLVAR_TESTS=OFF -DTOLVAR_BENCH=OFF -DTOLVAR_SANITIZE=address,undefined \
    "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target tolvar_fuzz_all

bin="$build_dir/fuzz"
seeds="$build_dir/fuzz-seeds"
rm -rf "$seeds"
"$bin/tolvar_fuzz_seeds" "$seeds"

if [[ -n ${FUZZ_TARGETS:-} ]]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
else
    targets=()
    for f in "$bin"/fuzz_*; do
        [[ -x $f ]] && targets+=("$(basename "$f")")
    done
fi
mkdir -p "$build_dir/fuzz-corpus" "$build_dir/fuzz-logs" "$build_dir/fuzz-artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target in the background's place: libFuzzer's exit status goes to
# <log>.rc and the CPU seconds it used (user and system) to <log>.cpu, since
# statuses reaped by wait -n are not kept for a later wait.
run_one() {
    local t=$1 corpus="$build_dir/fuzz-corpus/$1" log="$build_dir/fuzz-logs/$1.log"
    mkdir -p "$corpus" "$seeds/$t"
    local TIMEFORMAT='%U %S' rc=0
    { time "$bin/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$build_dir/fuzz-artifacts/$t-" \
            "$corpus" "$seeds/$t" >"$log" 2>&1 || rc=$?; } 2>"$log.cpu"
    echo "$rc" >"$log.rc"
}

echo "fuzz.sh: ${#targets[@]} targets, ${seconds}s each, $parallel at a time"
failed=()
for t in "${targets[@]}"; do
    rm -f "$build_dir/fuzz-logs/$t.log.rc" "$build_dir/fuzz-logs/$t.log.cpu"
    if [[ ! -x $bin/$t ]]; then
        echo "fuzz.sh: no such target: $t" >&2
        failed+=("$t")
        continue
    fi
    while (($(jobs -rp | wc -l) >= parallel)); do
        wait -n || true
    done
    run_one "$t" &
done
wait

for t in "${targets[@]}"; do
    log="$build_dir/fuzz-logs/$t.log"
    [[ -x $bin/$t ]] || continue
    rc=$(cat "$log.rc" 2>/dev/null || echo missing)
    [[ $rc == 0 ]] || failed+=("$t")
    cpu=$(awk 'NR == 1 { printf "%.1f", $1 + $2 }' "$log.cpu" 2>/dev/null || true)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    printf 'fuzz.sh: %-22s %10s runs %8ss CPU  exit %s\n' "$t" "${runs:-?}" "${cpu:-?}" "$rc"
done

if ((${#failed[@]} > 0)); then
    for t in "${failed[@]}"; do
        log="$build_dir/fuzz-logs/$t.log"
        echo "fuzz.sh: $t FAILED; the end of $log:" >&2
        [[ -f $log ]] && tail -n 60 "$log" >&2
    done
    echo "fuzz.sh: failed: ${failed[*]} (inputs in $build_dir/fuzz-artifacts/)" >&2
    exit 1
fi
echo "fuzz.sh: no failures"
