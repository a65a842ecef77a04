#!/usr/bin/env python3
"""Draws a flame graph (SVG) from folded stacks: one line per stack, frames separated by ';',
then a space and a count ("ResetISR;main;delayMs 4800"). The bottom bar is everything; each
frame stands on its caller, as wide as its share of the count; a frame's title gives its count
and share. Usage: flamegraph.py FOLDED [--title TEXT] [--unit cycles] > out.svg"""
import argparse
import html
import sys
import zlib

WIDTH = 1200
ROW = 17
MARGIN = 10
FONT = 11
CHAR_W = 6.4  # average glyph width at FONT px, for cutting labels to fit


class Frame:
    def __init__(self, name):
        self.name = name
        self.total = 0
        self.children = {}


def parse(lines):
    root = Frame("all")
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line:
            continue
        stack, _, count = line.rpartition(" ")
        if not stack or not count.isdigit():
            raise ValueError(f"line {number}: expected 'frame;frame COUNT', got {line!r}")
        n = int(count)
        root.total += n
        node = root
        for name in stack.split(";"):
            node = node.children.setdefault(name, Frame(name))
            node.total += n
    return root


def depth(frame):
    return 1 + max((depth(c) for c in frame.children.values()), default=0)


def colour(name):
    h = zlib.crc32(name.encode())
    return f"rgb({205 + h % 50},{80 + (h >> 8) % 120},{(h >> 16) % 60})"


def draw(root, title, unit):
    levels = depth(root)
    height = levels * ROW + 3 * MARGIN + 2 * ROW
    scale = (WIDTH - 2 * MARGIN) / root.total if root.total else 0
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
        f'viewBox="0 0 {WIDTH} {height}" font-family="monospace" font-size="{FONT}">',
        f'<rect x="0" y="0" width="{WIDTH}" height="{height}" fill="#f8f8f0"/>',
        f'<text x="{WIDTH / 2}" y="{MARGIN + ROW}" text-anchor="middle" font-size="{FONT + 4}">'
        f"{html.escape(title)}</text>",
    ]

    def frame(node, x, level):
        w = node.total * scale
        y = height - MARGIN - (level + 1) * ROW
        share = 100.0 * node.total / root.total if root.total else 0.0
        label = f"{node.name} ({node.total:,} {unit}, {share:.2f}%)"
        out.append(f'<g><title>{html.escape(label)}</title>'
                   f'<rect x="{x:.2f}" y="{y}" width="{max(w, 0.1):.2f}" height="{ROW - 1}" '
                   f'fill="{colour(node.name)}" rx="2"/>')
        fits = int((w - 4) / CHAR_W)
        if fits >= 3:
            text = node.name if len(node.name) <= fits else node.name[: fits - 2] + ".."
            out.append(f'<text x="{x + 3:.2f}" y="{y + ROW - 5}">{html.escape(text)}</text>')
        out.append("</g>")
        cx = x
        for child in sorted(node.children.values(), key=lambda c: c.name):
            frame(child, cx, level + 1)
            cx += child.total * scale

    frame(root, MARGIN, 0)
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("folded")
    ap.add_argument("--title", default="Flame graph")
    ap.add_argument("--unit", default="cycles")
    a = ap.parse_args()
    try:
        with open(a.folded) as f:
            root = parse(f)
    except (OSError, ValueError) as e:
        print(f"flamegraph.py: {a.folded}: {e}", file=sys.stderr)
        return 2
    sys.stdout.write(draw(root, a.title, a.unit))
    return 0


if __name__ == "__main__":
    sys.exit(main())
