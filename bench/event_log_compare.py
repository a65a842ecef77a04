#!/usr/bin/env python3
"""Runs scenario scripts on two controller images (the same sudora-vboard, its own core) and
compares what reaches the outside: the modem's line (both ways), the console, the LCD, the
digits, the LED, the motor and the text messages. Each kind of event must come in the same order
with the same content in both runs; where it does, the largest shift in time between paired
events of each kind is printed.

  event_log_compare.py VBOARD BEFORE.elf AFTER.elf SCENARIO.script... [--for SECONDS]
"""
import json
import os
import subprocess
import sys
import tempfile

# What an event of each kind says, without when it was said.
KINDS = {
    "modem_rx": lambda e: (e.get("line"), e.get("message", False)),
    "modem_tx": lambda e: (e.get("line"), e.get("echo", False)),
    "console_tx": lambda e: e.get("byte"),
    "lcd": lambda e: (e.get("line1"), e.get("line2"), e.get("display_on")),
    "seg7": lambda e: e.get("text"),
    "led": lambda e: e.get("colour"),
    "motor": lambda e: (e.get("running"), e.get("pa2"), e.get("pa3")),
    "sms": lambda e: json.dumps({k: v for k, v in e.items() if k not in ("t", "cycle", "type")}, sort_keys=True),
    "upload": lambda e: json.dumps({k: v for k, v in e.items() if k not in ("t", "cycle", "type")}, sort_keys=True),
}
# Displays: a run of the same content counts once, and only what stood for at least STABLE
# seconds counts at all (the half-written frames of a redraw and the digits seen while the LCD
# drives the shared lines last microseconds, and when they are sampled depends on timing).
COLLAPSE = {"lcd", "seg7"}
STABLE = 0.0101


def run(vboard, image, script, seconds):
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "events.jsonl")
        subprocess.run([vboard, image, "--script", script, "--events", log, "--for", str(seconds)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(log) as f:
            events = [json.loads(line) for line in f if line.strip()]
    by_kind = {k: [] for k in KINDS}
    for e in events:
        k = e.get("type")
        if k not in KINDS:
            continue
        what = KINDS[k](e)
        seq = by_kind[k]
        if k in COLLAPSE and seq and seq[-1][1] == what:
            continue
        seq.append((e["t"], what))
    for k in COLLAPSE:
        seq = by_kind[k]
        kept = [seq[i] for i in range(len(seq)) if i + 1 == len(seq) or seq[i + 1][0] - seq[i][0] >= STABLE]
        by_kind[k] = [w for i, w in enumerate(kept) if i == 0 or kept[i - 1][1] != w[1]]
    return by_kind


def main():
    args = sys.argv[1:]
    seconds = 420
    if "--for" in args:
        i = args.index("--for")
        seconds = float(args[i + 1])
        del args[i:i + 2]
    vboard, before, after, scripts = args[0], args[1], args[2], args[3:]
    same = True
    for script in scripts:
        a, b = run(vboard, before, script, seconds), run(vboard, after, script, seconds)
        print(f"{os.path.basename(script)} ({seconds:g} s)")
        for k in KINDS:
            x, y = a[k], b[k]
            if [w for _, w in x] != [w for _, w in y]:
                same = False
                n = next((i for i, (p, q) in enumerate(zip(x, y)) if p[1] != q[1]), min(len(x), len(y)))
                print(f"  {k:10s} DIFFER: {len(x)} against {len(y)} events; first difference at #{n}: "
                      f"{x[n] if n < len(x) else None} / {y[n] if n < len(y) else None}")
                continue
            shift = max((abs(q[0] - p[0]) for p, q in zip(x, y)), default=0.0)
            print(f"  {k:10s} same {len(x):6d} events, largest shift {1000 * shift:8.3f} ms")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
