#!/usr/bin/env bash
# Runs the random-modem campaign: seed ranges of CHUNK seeds as jobs of sudora-campaign under GNU
# parallel (JOBS at a time, PARALLEL_ARGS passed on, e.g. --sshloginfile for other machines that
# hold this checkout, built, at the same path). Every job's report goes to standard output and to
# $OUT/campaign.txt; then every violation with its reproducing command and one summary line:
#   campaign: N seeds in J jobs, R runs, V violating seeds, W s wall-clock, X runs per second
# Called by `make campaign` (SEEDS, FIRST_SEED, CHUNK, JOBS, CLASSES, CAMPAIGN_ARGS, PARALLEL_ARGS,
# NICE: the jobs' niceness, e.g. 19 on a machine shared with builds).
set -euo pipefail
: "${SEEDS:=1000}" "${FIRST_SEED:=1}" "${CHUNK:=50}" "${JOBS:=$(nproc)}" "${CLASSES:=all}" "${OUT:=build/campaign}"
: "${CAMPAIGN_ARGS:=}" "${PARALLEL_ARGS:=}" "${NICE:=0}"
program=${CAMPAIGN_PROGRAM:-build/host/tests/sudora-campaign}
[[ -x $program ]] || { echo "campaign: $program not built (make host)" >&2; exit 2; }
mkdir -p "$OUT"
report=$OUT/campaign.txt
last=$((FIRST_SEED + SEEDS - 1))
here=$(pwd)
start=$(date +%s.%N)
# shellcheck disable=SC2086  # the argument lists are word lists on purpose
seq "$FIRST_SEED" "$CHUNK" "$last" |
    parallel -j "$JOBS" $PARALLEL_ARGS --halt never \
        "cd $here && n=\$(( $last - {} + 1 )); [ \$n -gt $CHUNK ] && n=$CHUNK; \
         nice -n $NICE $program --first-seed {} --seeds \$n --classes $CLASSES $CAMPAIGN_ARGS; true" > "$report"
end=$(date +%s.%N)
awk '/^VIOLATION/,/^$/' "$report"
python3 - "$report" "$start" "$end" "$SEEDS" <<'PY'
import re, sys
path, start, end, asked = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
text = open(path).read()
seeds = runs = bad = jobs = 0
for m in re.finditer(r"^campaign: .*?: (\d+) seeds, (\d+) runs, (\d+) violating", text, re.M):
    jobs += 1
    seeds += int(m[1]); runs += int(m[2]); bad += int(m[3])
broken = {}
for name, n in re.findall(r"^broken: (\S+) (\d+)", text, re.M):
    broken[name] = broken.get(name, 0) + int(n)
wall = end - start
for name, n in sorted(broken.items()):
    print(f"broken: {name}: {n} violations")
if seeds != asked:
    print(f"campaign: only {seeds} of {asked} seeds reported (a job did not finish)", file=sys.stderr)
print(f"campaign: {seeds} seeds in {jobs} jobs, {runs} runs, {bad} violating seeds, "
      f"{wall:.1f} s wall-clock, {runs / wall if wall > 0 else 0:.2f} runs per second")
sys.exit(1 if bad or seeds != asked else 0)
PY
