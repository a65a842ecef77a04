#!/usr/bin/env python3
"""Static worst case of the one stack of a firmware image.

The compiler writes, per translation unit, the frame size of every function (-fstack-usage) and
the call graph with those sizes in its node labels (-fcallgraph-info=su, the .ci files). From
them this finds the deepest path from each root:

  - the main loop: ResetISR (which calls main) and all it calls;
  - every interrupt handler of the vector table, grouped by the priority the firmware gives it.

Handlers of one priority never nest among themselves, so the bound is the main path, plus the
deepest handler of each priority level, plus one exception frame per level (8 words pushed by
the processor, and up to one word of padding to 8-byte alignment; the image uses the soft-float
ABI, so no floating-point frame is ever stacked).

Functions the compiler did not describe (libgcc's floating-point helpers, memcpy and such) are
measured from the image's disassembly: every push, vpush and sub from sp in their body is
summed, which over-counts a function with several exit paths but never under-counts it, and
their own calls are followed the same way.

Anything that makes the bound unknowable is an error: recursion, a frame of dynamic size, an
indirect call, a function found nowhere. Exit status: 0 when the bound fits with the reserve, 1
when it does not, 2 on an error.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

EXCEPTION_FRAME = 8 * 4 + 4  # the stacked registers plus alignment padding

NODE_RE = re.compile(r'^node: \{ title: "(?P<title>[^"]*)" label: "(?P<label>[^"]*)"')
EDGE_RE = re.compile(r'^edge: \{ sourcename: "(?P<src>[^"]*)" targetname: "(?P<dst>[^"]*)"')
BYTES_RE = re.compile(r"\\n(?P<bytes>\d+) bytes \((?P<kind>[^)]*)\)")


class StackError(Exception):
    pass


@dataclass
class Function:
    name: str                 # title in the call graph (plain symbol or "file:mangled")
    frame: int | None = None  # bytes, None until known
    kind: str = ""            # static / dynamic / dynamic,bounded / disassembly
    calls: set[str] = field(default_factory=set)
    label: str = ""


def symbol_of(title: str) -> str:
    """The ELF symbol a call-graph title stands for ("path/x.cpp:_ZN..." -> "_ZN...")."""
    return title.rsplit(":", 1)[-1] if "/" in title else title


def read_call_graphs(paths: list[Path]) -> dict[str, Function]:
    functions: dict[str, Function] = {}
    for path in paths:
        for line in path.read_text().splitlines():
            if m := NODE_RE.match(line):
                f = functions.setdefault(m["title"], Function(m["title"]))
                if b := BYTES_RE.search(m["label"]):
                    f.frame = int(b["bytes"])
                    f.kind = b["kind"]
                    f.label = m["label"].split("\\n", 1)[0]
            elif m := EDGE_RE.match(line):
                functions.setdefault(m["src"], Function(m["src"])).calls.add(m["dst"])
                functions.setdefault(m["dst"], Function(m["dst"]))
    return functions


@dataclass
class Disassembly:
    frames: dict[str, int]
    calls: dict[str, set[str]]


PUSH_RE = re.compile(r"\b(?:push(?:\.w)?|stmdb(?:\.w)?\s+sp!,)\s*\{(?P<regs>[^}]*)\}")
VPUSH_RE = re.compile(r"\bvpush(?:\.\d+)?\s*\{(?P<regs>[^}]*)\}")
SUB_SP_RE = re.compile(r"\bsub(?:w|\.w)?\s+sp,\s*(?:sp,\s*)?#(?P<n>\d+)")
CALL_RE = re.compile(r"\b(?:bl|b(?:\.w|\.n)?|b[a-z]{2}(?:\.w|\.n)?)\s+[0-9a-f]+\s+<(?P<target>[^>+]+)(?P<off>\+0x[0-9a-f]+)?>")
INDIRECT_RE = re.compile(r"\bblx\s+r\d+|\bbx\s+r(?!14)\d+|\bmov\s+pc,")


def register_count(regs: str) -> int:
    n = 0
    for part in regs.split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            n += int(b.strip()[1:]) - int(a.strip()[1:]) + 1
        elif part:
            n += 1
    return n


def function_symbols(readelf: str, image: Path) -> set[str]:
    """Names of the image's FUNC symbols (assembly labels inside a function are not)."""
    out = subprocess.run([readelf, "-sW", str(image)], check=True, capture_output=True, text=True).stdout
    return {p[7] for p in (line.split() for line in out.splitlines()) if len(p) >= 8 and p[3] == "FUNC"}


def disassemble(objdump: str, readelf: str, image: Path) -> Disassembly:
    funcs = function_symbols(readelf, image)
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", str(image)], check=True,
                         capture_output=True, text=True).stdout
    frames: dict[str, int] = {}
    calls: dict[str, set[str]] = {}
    current = None
    for line in out.splitlines():
        if m := re.match(r"^[0-9a-f]+ <(?P<name>[^>]+)>:$", line):
            if m["name"] not in funcs and current is not None:
                continue  # a label inside the function before it
            current = m["name"]
            frames[current] = 0
            calls[current] = set()
            continue
        if current is None or not re.match(r"^\s+[0-9a-f]+:", line):
            continue
        if m := PUSH_RE.search(line):
            frames[current] += 4 * register_count(m["regs"])
        elif m := VPUSH_RE.search(line):
            regs = m["regs"]
            words = 2 if re.search(r"\bd\d", regs) else 1
            frames[current] += 4 * words * register_count(regs.replace("d", "r").replace("s", "r"))
        elif m := SUB_SP_RE.search(line):
            frames[current] += int(m["n"])
        if m := CALL_RE.search(line):
            if m["target"] != current and m["target"] in funcs and not m["off"]:
                calls[current].add(m["target"])
        if INDIRECT_RE.search(line):
            calls[current].add("<indirect>")
    return Disassembly(frames, calls)


class Analyser:
    def __init__(self, functions: dict[str, Function], disassembly: Disassembly | None,
                 from_image: set[str] = frozenset()):
        self.from_image = set(from_image)
        self.functions = functions
        self.dis = disassembly
        self.by_symbol = {symbol_of(t): t for t in functions}
        self.memo: dict[str, tuple[int, list[str]]] = {}

    def lookup(self, name: str) -> Function:
        if name in self.functions:
            return self.functions[name]
        if name in self.by_symbol:
            return self.functions[self.by_symbol[name]]
        f = Function(name)
        self.functions[name] = f
        return f

    def resolve(self, f: Function) -> None:
        if symbol_of(f.name) in self.from_image and f.kind != "disassembly":
            f.frame = None  # naked or assembly code: the compiler's figures leave out its calls
        if f.frame is not None:
            if f.kind not in ("static", "disassembly"):
                raise StackError(f"{f.label or f.name}: frame of {f.kind} size")
            return
        if f.name == "__indirect_call" or f.name == "<indirect>":
            raise StackError("an indirect call: its callee is not known")
        sym = symbol_of(f.name)
        if self.dis is None or sym not in self.dis.frames:
            raise StackError(f"{f.name}: no frame size (not in the call graph nor the image)")
        f.frame = self.dis.frames[sym]
        f.kind = "disassembly"
        f.calls = set(self.dis.calls[sym])

    def check_calls(self, f: Function) -> None:
        """The image's direct calls from f must all be in the graph (catches inline assembly)."""
        if self.dis is None or f.kind == "disassembly":
            return
        sym = symbol_of(f.name)
        known = {symbol_of(c) for c in f.calls}
        for callee in sorted(self.dis.calls.get(sym, set()) - known):
            raise StackError(f"{sym} calls {callee} in the image, which its call graph does not show")

    def deepest(self, name: str, active: tuple[str, ...] = ()) -> tuple[int, list[str]]:
        f = self.lookup(name)
        if f.name in active:
            cycle = " -> ".join(symbol_of(a) for a in active[active.index(f.name):] + (f.name,))
            raise StackError(f"recursion: {cycle}")
        if f.name in self.memo:
            return self.memo[f.name]
        self.resolve(f)
        self.check_calls(f)
        best, best_path = 0, []
        for callee in sorted(f.calls):
            depth, path = self.deepest(callee, active + (f.name,))
            if depth > best:
                best, best_path = depth, path
        result = (f.frame + best, [f"{symbol_of(f.name)} ({f.frame})"] + best_path)
        self.memo[f.name] = result
        return result


def vector_handlers(nm: str, image: Path) -> list[str]:
    """Names of the interrupt handlers in the image's vector table (entries 16 on)."""
    out = subprocess.run([nm, "-n", str(image)], check=True, capture_output=True, text=True).stdout
    symbols: dict[int, str] = {}
    vectors = None
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 3:
            continue
        addr, kind, name = int(parts[0], 16), parts[1], parts[2]
        if kind in "tTwW":
            symbols.setdefault(addr & ~1, name)
        if name == "g_pfnVectors":
            vectors = addr
    if vectors is None:
        raise StackError("the image has no g_pfnVectors")
    data = read_words(image, vectors, 155)
    handlers = []
    for entry in data[16:]:
        if entry and (entry & ~1) in symbols:
            name = symbols[entry & ~1]
            if name not in handlers:
                handlers.append(name)
    return handlers


def read_words(image: Path, address: int, count: int) -> list[int]:
    """Words at a load address of a 32-bit little-endian ELF file."""
    blob = image.read_bytes()
    import struct
    phoff, = struct.unpack_from("<I", blob, 0x1C)
    phentsize, phnum = struct.unpack_from("<HH", blob, 0x2A)
    for i in range(phnum):
        p_type, p_offset, p_vaddr, _, p_filesz = struct.unpack_from("<IIIII", blob, phoff + i * phentsize)
        if p_type == 1 and p_vaddr <= address < p_vaddr + p_filesz:
            start = p_offset + address - p_vaddr
            return list(struct.unpack_from(f"<{count}I", blob, start))
    raise StackError(f"address {address:#x} is in no loaded segment")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--callgraph", nargs="+", type=Path, required=True, help=".ci files of the image")
    ap.add_argument("--image", type=Path, help="the ELF file (vector table, library functions)")
    ap.add_argument("--main", default="ResetISR", help="root of the main path")
    ap.add_argument("--level", action="append", default=[], metavar="PRIO=H1,H2",
                    help="handlers at one priority level; repeat per level")
    ap.add_argument("--rest-at", type=int, metavar="PRIO",
                    help="every other handler of the vector table is at this level")
    ap.add_argument("--from-image", action="append", default=[], metavar="NAME",
                    help="measure this function from the disassembly (naked, assembly)")
    ap.add_argument("--ignore", action="append", default=[],
                    help="handlers left out (they stop the processor for ever)")
    ap.add_argument("--stack", type=int, default=512)
    ap.add_argument("--reserve", type=int, default=64)
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--readelf", default="arm-none-eabi-readelf")
    args = ap.parse_args()

    try:
        functions = read_call_graphs(args.callgraph)
        dis = disassemble(args.objdump, args.readelf, args.image) if args.image else None
        analyser = Analyser(functions, dis, set(args.from_image))

        levels: dict[int, list[str]] = {}
        named = set(args.ignore)
        for spec in args.level:
            prio, _, names = spec.partition("=")
            handlers = [n for n in names.split(",") if n]
            levels.setdefault(int(prio), []).extend(handlers)
            named.update(handlers)
        if args.rest_at is not None:
            if not args.image:
                raise StackError("--rest-at needs --image")
            rest = [h for h in vector_handlers(args.nm, args.image) if h not in named]
            levels.setdefault(args.rest_at, []).extend(rest)

        main_depth, main_path = analyser.deepest(args.main)
        total = main_depth
        print(f"main path: {main_depth} bytes: {' -> '.join(main_path)}")
        for prio in sorted(levels, reverse=True):  # the lowest urgency nests first
            if not levels[prio]:
                continue
            worst, worst_path = 0, []
            for h in levels[prio]:
                depth, path = analyser.deepest(h)
                print(f"  priority {prio} handler {h}: {depth} bytes")
                if depth > worst:
                    worst, worst_path = depth, path
            total += worst + EXCEPTION_FRAME
            print(f"priority {prio}: {worst} bytes + {EXCEPTION_FRAME} frame: {' -> '.join(worst_path)}")
    except (StackError, OSError, subprocess.CalledProcessError) as e:
        print(f"stack_bound: {e}", file=sys.stderr)
        return 2

    limit = args.stack - args.reserve
    verdict = "fits" if total <= limit else "DOES NOT FIT"
    print(f"worst case {total} of {args.stack} bytes, {args.stack - total} to spare "
          f"(at least {args.reserve} required): {verdict}")
    return 0 if total <= limit else 1


if __name__ == "__main__":
    sys.exit(main())
