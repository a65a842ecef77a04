#!/bin/bash
# Host instructions per guest instruction of our core, counted by callgrind (deterministic, so
# that a change can be judged on a shared machine): the call/push/pop mix (20 M cycles on a bare
# core) and 3 s of the controller's wash, each minus the same program doing no work.
#   scripts/host_instructions.sh [CORE_WORK] [LABEL]   (default build/host/bench/core_work)
set -euo pipefail
B=${1:-build/host/bench/core_work}; L=${2:-m4}
run() { valgrind --tool=callgrind --callgrind-out-file=/dev/null $B "$@" 2>&1 | awk '/instructions/{for(i=1;i<=NF;i++) if($i=="instructions") g=$(i-1)} /Collected/{c=$NF} END{print g, c}'; }
read g0 c0 < <(run mix m4 0)
read g1 c1 < <(run mix m4 20000000)
read w0 d0 < <(run wash m4 0)
read w1 d1 < <(run wash m4 3)
echo "$L mix: $(python3 -c "print(round(($c1-$c0)/($g1-$g0),3))") ($c1-$c0 over $g1-$g0)  wash: $(python3 -c "print(round(($d1-$d0)/$w1,3))") ($d1-$d0 over $w1)"
