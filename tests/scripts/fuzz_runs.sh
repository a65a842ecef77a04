#!/bin/sh
# Runs a libFuzzer binary for a fixed number of inputs, so that how far it gets does not depend on
# how fast the host is. New inputs go to a scratch folder (libFuzzer writes to its first folder)
# that is removed afterwards, so no run starts from what an earlier run found; the seeds are only
# read.
# usage: fuzz_runs.sh FUZZER RUNS SEED_DIR [libFuzzer flags...]
fuzzer=$1
runs=$2
seeds=$3
shift 3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz_runs.XXXXXX") || exit 1
ASAN_OPTIONS=detect_leaks=0 "$fuzzer" -runs="$runs" "$@" "$scratch" "$seeds"
status=$?
rm -rf "$scratch"
exit $status
