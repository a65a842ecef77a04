#!/usr/bin/env bash
# make coverage: the firmware's line and branch coverage over the whole test suite, in one
# report. Every board of the suite that loads an image records what the image executed
# (SUDORA_COVERAGE_DIR: one lcov tracefile per board); the host-compiled firmware modules of the
# unit tests add their gcov counts. lcov merges it all into build/coverage/coverage.info,
# genhtml draws build/coverage/html/, and the per-file summary goes to
# build/coverage/summary.txt and the terminal.
set -euo pipefail
JOBS=${JOBS:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/host
out=$root/build/coverage
runs=$out/runs
lcov_rc=(--rc lcov_branch_coverage=1 --rc geninfo_no_exception_branch=1)

rm -rf "$out"
mkdir -p "$runs"
# Host counts from this run only.
find "$build" -name '*.gcda' -delete

echo "coverage: running the test suite with coverage recording (${JOBS} jobs)"
set +e
SUDORA_COVERAGE_DIR=$runs ctest --test-dir "$build" -j "$JOBS" --output-on-failure > "$out/ctest.log" 2>&1
suite=$?
set -e
tail -n 3 "$out/ctest.log"

shopt -s nullglob
tracefiles=("$runs"/*.info)
echo "coverage: merging ${#tracefiles[@]} tracefiles of the boards"
# lcov merges a few dozen files per call quickly; merge in groups, then the groups.
groups=()
for ((i = 0; i < ${#tracefiles[@]}; i += 50)); do
    args=()
    for f in "${tracefiles[@]:i:50}"; do args+=(-a "$f"); done
    g=$out/group-$((i / 50)).info
    lcov --quiet "${lcov_rc[@]}" "${args[@]}" -o "$g"
    groups+=(-a "$g")
done
lcov --quiet "${lcov_rc[@]}" "${groups[@]}" -o "$out/boards.info"

echo "coverage: the unit tests' gcov counts of the host-compiled firmware modules"
lcov --quiet "${lcov_rc[@]}" --capture --directory "$build/tests" -o "$out/host-all.info"
lcov --quiet "${lcov_rc[@]}" --extract "$out/host-all.info" "$root/firmware/*" -o "$out/host.info"

lcov --quiet "${lcov_rc[@]}" -a "$out/boards.info" -a "$out/host.info" -o "$out/coverage.info"
rm -f "$out"/group-*.info "$out/host-all.info"
genhtml --quiet --branch-coverage --demangle-cpp --prefix "$root" -o "$out/html" "$out/coverage.info" > /dev/null
lcov "${lcov_rc[@]}" --list "$out/coverage.info" | sed -e "s|$root/||" -e '/^\[\]$/d' -e '/^Reading tracefile/d' \
    > "$out/summary.txt"
python3 "$root/scripts/coverage_gaps.py" "$out/coverage.info" "$root/firmware/" | sed "s|$root/||" > "$out/unreached.txt"
cat "$out/summary.txt"
echo "coverage: what no test reaches, by file: ${out#$root/}/unreached.txt"
echo "coverage: report in ${out#$root/}/html/index.html, tracefile ${out#$root/}/coverage.info"
if [[ $suite -ne 0 ]]; then
    echo "coverage: the test suite failed (see ${out#$root/}/ctest.log)" >&2
    exit 1
fi
