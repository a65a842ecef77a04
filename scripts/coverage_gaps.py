#!/usr/bin/env python3
"""Lists what no test reaches, file by file, from an lcov tracefile: the lines never executed
(with their text) and the branches with a way never taken ("never taken" / "never falls
through" for the machine-code branches, "branch B,W" for gcov's).
Usage: coverage_gaps.py COVERAGE.info [PATH-PREFIX ...]   (only files under the prefixes)"""
import sys
from collections import defaultdict

MACHINE_BLOCK_BASE = 100000  # the board's branches; gcov's are numbered below


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    prefixes = sys.argv[2:]
    lines, branches = defaultdict(dict), defaultdict(lambda: defaultdict(dict))
    source = None
    with open(sys.argv[1]) as f:
        for raw in f:
            tag, _, rest = raw.strip().partition(":")
            if tag == "SF":
                source = rest
            elif tag == "DA":
                n, count = rest.split(",")[:2]
                lines[source][int(n)] = max(lines[source].get(int(n), 0), int(count))
            elif tag == "BRDA":
                n, block, way, taken = rest.split(",")
                branches[source][int(n)][(int(block), int(way))] = 0 if taken == "-" else int(taken)
    for path in sorted(lines):
        if prefixes and not any(path.startswith(p) for p in prefixes):
            continue
        try:
            text = open(path).read().splitlines()
        except OSError:
            text = []
        missed = [n for n, c in sorted(lines[path].items()) if c == 0]
        ways = []
        for n, by_way in sorted(branches[path].items()):
            for (block, way), taken in sorted(by_way.items()):
                if taken:
                    continue
                if block >= MACHINE_BLOCK_BASE:
                    what = "never taken" if way == 0 else "never falls through"
                    if all(by_way.get((block, w), 0) == 0 for w in (0, 1)):
                        what = "never reached" if way == 0 else None
                else:
                    what = f"gcov branch {block},{way} never taken"
                if what:
                    ways.append((n, what))
        if not missed and not ways:
            continue
        print(f"{path}: {len(missed)} lines never executed, {len(ways)} branch ways never taken")
        for n in missed:
            print(f"  line {n:5}: {text[n - 1].strip() if n <= len(text) else ''}")
        for n, what in ways:
            print(f"  branch at line {n}: {what}: {text[n - 1].strip() if n <= len(text) else ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
