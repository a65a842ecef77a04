#!/usr/bin/env python3
"""The stack bound on small call graphs written here: the deepest path wins, each level adds a
frame, and what makes the bound unknowable (recursion, dynamic frames, a callee nowhere) stops
the check instead of passing it."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "stack_bound.py"


def graph(nodes: dict[str, int | tuple[int, str] | None], edges: list[tuple[str, str]]) -> str:
    lines = ['graph: { title: "x.cpp"']
    for name, frame in nodes.items():
        if frame is None:
            lines.append(f'node: {{ title: "{name}" label: "{name}\\n<built-in>" shape : ellipse }}')
            continue
        size, kind = frame if isinstance(frame, tuple) else (frame, "static")
        lines.append(f'node: {{ title: "{name}" label: "void {name}()\\nx.cpp:1:1\\n{size} bytes ({kind})" }}')
    for a, b in edges:
        lines.append(f'edge: {{ sourcename: "{a}" targetname: "{b}" label: "x.cpp:2:3" }}')
    lines.append("}")
    return "\n".join(lines) + "\n"


def run(text: str, *levels: str, stack: int = 512) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as d:
        ci = Path(d) / "x.cpp.ci"
        ci.write_text(text)
        args = [sys.executable, str(SCRIPT), "--callgraph", str(ci), "--main", "main", "--stack", str(stack)]
        for lv in levels:
            args += ["--level", lv]
        return subprocess.run(args, capture_output=True, text=True)


class StackBound(unittest.TestCase):
    # main: 16 + max(a 40, b 8 + c 100) = 124; priority 5: max(h1 24, h2 8 + c 100) = 108; priority
    # 3: 32. With two frames of 36: 124 + 108 + 36 + 32 + 36 = 336.
    NODES = {"main": 16, "a": 40, "b": 8, "c": 100, "h1": 24, "h2": 8, "u": 32}
    EDGES = [("main", "a"), ("main", "b"), ("b", "c"), ("h2", "c")]

    def test_deepest_path_per_level_plus_frames(self):
        r = run(graph(self.NODES, self.EDGES), "5=h1,h2", "3=u")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("main path: 124 bytes", r.stdout)
        self.assertIn("priority 5: 108 bytes + 36 frame: h2 (8) -> c (100)", r.stdout)
        self.assertIn("worst case 336 of 512", r.stdout)

    def test_bound_over_the_stack_less_its_reserve_fails(self):
        cases = [(400, 0), (399, 1)]  # 336 + 64 fits 400 exactly, not 399
        for stack, code in cases:
            with self.subTest(stack=stack):
                r = run(graph(self.NODES, self.EDGES), "5=h1,h2", "3=u", stack=stack)
                self.assertEqual(r.returncode, code, r.stdout)

    def test_unknowable_bounds_are_errors(self):
        cases = {
            "recursion": (graph({"main": 8, "a": 8, "b": 8}, [("main", "a"), ("a", "b"), ("b", "a")]), "recursion: a -> b -> a"),
            "dynamic": (graph({"main": 8, "a": (16, "dynamic")}, [("main", "a")]), "dynamic size"),
            "unknown callee": (graph({"main": 8, "memcpy": None}, [("main", "memcpy")]), "memcpy: no frame size"),
            "indirect": (graph({"main": 8, "__indirect_call": None}, [("main", "__indirect_call")]), "indirect call"),
        }
        for name, (text, message) in cases.items():
            with self.subTest(name):
                r = run(text)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
