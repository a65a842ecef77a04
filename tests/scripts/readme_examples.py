#!/usr/bin/env python3
"""Every example of README.md and bench/README.md, checked against the tree as it is.

Each fenced block must be preceded, on the line before its opening fence, by a marker that says
what it is; a block without one fails the check, so no example can be added unchecked:

  <!-- example: run -->              commands, run in a scratch folder (a `sh` block: every line
                                     but comments; a transcript: the lines that start with "$ ");
                                     each must succeed. ", except PROG" leaves out the commands of
                                     PROG (a program that opens a window).
  <!-- example: output of: CMD -->   every line of the block is a whole line of what CMD prints
                                     (standard output and error); "..." stands for any text, a
                                     run of blanks for any other
  <!-- example: gdb -->              a debugger session: the "$ ... --gdb PORT &" line starts the
                                     board (on a free port), the "(gdb) " lines go to gdb-multiarch
                                     in batch mode, and every other line must be a line of what
                                     the two print ("  <- " starts a note, "..." any text)
  <!-- example: file PATH -->        the block is the file's text, exactly (a .txt file of
                                     docs/examples is also a script the program must accept)
  <!-- example: events -->           JSON lines of the event log: each has the keys, in order, of
                                     the same type's events in real runs
  <!-- example: layout -->           the tree's layout: every folder named exists, and every
                                     folder of the tree (two levels down) is named
  <!-- example: shown: REASON -->    not run, for the reason given (a terminal, a real board)

README.md must also name every target and variable of the Makefile, every request the web
server answers (vboard/app/web/web_server.cpp) and every option of `sudora-vboard --help`, and
name no option that neither the program nor one of the other tools it shows has. The figures section of bench/README.md is
written by `make bench` and needs no markers. A figure
the text quotes from it carries <!-- bench "LABEL" N VALUE -->: the N-th number after LABEL on a
line of that section must be within a quarter of VALUE, and VALUE must be in the paragraph.

  readme_examples.py SOURCE_DIR FIRMWARE_DIR HOST_BUILD_DIR (the program in HOST_BUILD_DIR/vboard)
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

MARKER = re.compile(r"^<!-- example: (run|output of:|gdb|file|events|layout|shown)(.*?) -->$")
BENCH = re.compile(r'<!-- bench "([^"]+)" (\d+) ([0-9.]+) -->')
FIGURES_BEGIN, FIGURES_END = "<!-- figures: make bench -->", "<!-- end of figures -->"

failures: list[str] = []


def fail(where: str, why: str) -> None:
    failures.append(f"{where}: {why}")


def blocks(text: str):
    """(line number of the fence, language, marker line, block lines, inside the figures section)."""
    lines = text.split("\n")
    in_figures = False
    i = 0
    while i < len(lines):
        if lines[i].strip() == FIGURES_BEGIN:
            in_figures = True
        elif lines[i].strip() == FIGURES_END:
            in_figures = False
        m = re.match(r"^```(\w*)\s*$", lines[i])
        if m:
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            yield i + 1, m.group(1), lines[i - 1] if i > 0 else "", lines[i + 1:end], in_figures
            i = end
        i += 1


def commands(lang: str, body: list[str]) -> list[str]:
    if lang == "sh":
        return [l for l in body if l.strip() and not l.lstrip().startswith("#")]
    return [l[2:] for l in body if l.startswith("$ ")]


def run_commands(where: str, cmds: list[str], skip: set[str], scratch: Path) -> None:
    for cmd in cmds:
        if cmd.split()[0] in skip:
            continue
        r = subprocess.run(["bash", "-c", cmd], cwd=scratch, capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            fail(where, f"`{cmd}` exited with {r.returncode}: {(r.stderr or r.stdout).strip()[-600:]}")


def check_output(where: str, cmd: str, body: list[str], scratch: Path) -> None:
    r = subprocess.run(["bash", "-c", cmd], cwd=scratch, capture_output=True, text=True, timeout=600)
    printed = (r.stdout + r.stderr).splitlines()
    for line in body:
        if not like(line, printed):
            fail(where, f"`{cmd}` printed no line like {line!r}")


def like(expected: str, printed: list[str]) -> bool:
    """Whether a printed line matches `expected` ("..." any text; runs of blanks as one)."""
    squash = lambda t: re.sub(r"\s+", " ", t.strip())
    pattern = re.compile(".*".join(re.escape(part) for part in squash(expected).split("...")))
    return any(pattern.fullmatch(squash(p)) for p in printed)


def check_gdb(where: str, body: list[str], scratch: Path) -> None:
    start = next((l[2:] for l in body if l.startswith("$ ") and "--gdb" in l), None)
    debugger = next((l[2:] for l in body if l.startswith("$ gdb-multiarch")), None)
    if start is None or debugger is None:
        return fail(where, "no board started with --gdb, or no gdb-multiarch line")
    port_given = re.search(r"--gdb (\d+)", start).group(1)
    board = subprocess.Popen(["bash", "-c", "exec " + start.rstrip(" &").replace(f"--gdb {port_given}", "--gdb 0")],
                             cwd=scratch, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = board.stderr.readline()
        port = re.search(r"127\.0\.0\.1:(\d+)", first)
        if port is None:
            return fail(where, f"the board did not say its port: {first!r}")
        commands = [re.sub(r"\s{2,}#.*$", "", l[len("(gdb) "):]).replace(f":{port_given}", f":{port.group(1)}")
                    for l in body if l.startswith("(gdb) ")]
        args = [a for c in commands for a in ("-ex", c)]
        r = subprocess.run(["bash", "-c", debugger + ' -batch -nx "$@"', "gdb", *args], cwd=scratch,
                           capture_output=True, text=True, timeout=120)
        try:  # a board whose image ends its run after the debugger left (the probe's fault)
            rest = board.communicate(timeout=10)[1]
        except subprocess.TimeoutExpired:
            board.terminate()
            rest = board.communicate(timeout=30)[1]
        printed = [l.replace(port.group(1), port_given) for l in [first] + rest.splitlines()]
        printed += (r.stdout + r.stderr).splitlines()
        for line in body:
            if line.startswith("$ ") or line.startswith("(gdb) "):
                continue
            expected = line.split("  <- ")[0]
            if not like(expected, printed):
                fail(where, f"no line like {expected!r} in the session:\n" + "\n".join(printed))
    finally:
        if board.poll() is None:
            board.terminate()
            board.wait(timeout=30)


def check_script_samples(source: Path, program: str, fw: Path, scratch: Path) -> None:
    for sample in sorted((source / "docs/examples").glob("*.txt")):
        r = subprocess.run([program, str(fw / "firmware/Sudora/Sudora.elf"), "--for", "0.001", "--script", sample.name],
                           cwd=scratch, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            fail(f"docs/examples/{sample.name}", f"refused as a script: {r.stderr.strip()}")


def event_keys(program: str, scratch: Path, fw: Path) -> dict[str, list[str]]:
    """Key order of the first event of each type in an aborted wash and in the probe image's fault."""
    runs = [[str(fw / "firmware/Sudora/Sudora.elf"), "--for", "45", "--script", "abort.txt"],
            [str(fw / "tests/images/debug_probe/debug_probe.elf"), "--for", "1"]]
    keys: dict[str, list[str]] = {}
    for args in runs:
        r = subprocess.run([program, *args, "--events", "-"], cwd=scratch, capture_output=True, text=True, timeout=300)
        for line in r.stdout.splitlines():
            if line.startswith("{"):
                e = json.loads(line)
                keys.setdefault(e["type"], list(e.keys()))
    return keys


def check_events(where: str, body: list[str], keys: dict[str, list[str]]) -> None:
    for line in body:
        sample = json.loads(line)
        real = keys.get(sample.get("type"))
        if real is None:
            fail(where, f"no {sample.get('type')!r} event in the runs")
        elif list(sample.keys()) != real:
            fail(where, f"keys {list(sample.keys())} differ from a real {sample['type']!r} event's {real}")


def check_layout(where: str, body: list[str], source: Path) -> None:
    text = "\n".join(body)
    for line in body:
        first = line.split()[0] if line[:1].strip() else ""  # the folders that start a line
        if first.endswith("/") and not (source / first).is_dir():
            fail(where, f"{first} does not exist")
    tracked = subprocess.run(["git", "-C", str(source), "ls-files"], capture_output=True, text=True).stdout.split()
    folders = {str(Path(f).parent) for f in tracked if "/" in f}
    folders = {"/".join(f.split("/")[:2]) for f in folders}
    for folder in sorted(folders):
        name = folder.split("/")[-1]
        if f"{folder}/" not in text and not re.search(rf"(^|[\s(,]){re.escape(name)}/", text):
            fail(where, f"{folder}/ is not in the layout")


def check_bench_quotes(name: str, text: str, figures: str) -> None:
    for paragraph in re.split(r"\n\s*\n", text):
        for label, n, value in BENCH.findall(paragraph):
            line = next((l for l in figures.splitlines() if l.strip().startswith(label)), None)
            if line is None:
                fail(name, f'no line "{label}" in the figures of make bench')
                continue
            numbers = re.findall(r"\d+(?:\.\d+)?", line.strip()[len(label):])
            if len(numbers) < int(n):
                fail(name, f'"{label}" has no number {n}')
                continue
            measured = float(numbers[int(n) - 1])
            quoted = float(value)
            if abs(quoted - measured) > measured / 4:
                fail(name, f'"{label}" number {n} is {measured} at the last make bench; the text says {value}')
            visible = BENCH.sub("", paragraph)
            if not re.search(rf"(?<![\d.]){re.escape(value)}(?![\d])", visible):
                fail(name, f"the figure {value} of \"{label}\" is not in its paragraph")


def check_named(source: Path, readme: str) -> None:
    makefile = (source / "Makefile").read_text()
    phony = re.search(r"^\.PHONY:(.*)$", makefile, re.M)
    for target in phony.group(1).split() if phony else []:
        if f"make {target}" not in readme:
            fail("README.md", f"the make target {target} is not described (as `make {target}`)")
    for variable in re.findall(r"^([A-Z_]+) \?=", makefile, re.M):
        if not re.search(rf"`{variable}`|{variable}=", readme):
            fail("README.md", f"the make variable {variable} is not described")
    server = (source / "vboard/app/web/web_server.cpp").read_text()
    for route in re.findall(r's\.(?:Get|Post)\((?:R"\()?"?(/(?:api|download)/[^"()]*)', server):
        if route not in readme:
            fail("README.md", f"the web request {route} is not in the HTTP interface")


# Options the README shows of other programs (lcov, genhtml, gtest, picocom, ...).
OTHER_TOOLS_OPTIONS = {
    "--branch-coverage", "--build", "--demangle-cpp", "--gtest_brief", "--gtest_filter", "--inclusive",
    "--omap", "--preset", "--protocol-decoder-samplenum", "--rc", "--reload-rules", "--sshloginfile",
    "--target", "--test-dir", "--title",
    # sudora-campaign's
    "--classes", "--first-seed", "--max-faults", "--max-shrink", "--max-wash", "--min-wash", "--seeds", "--show",
}


def check_options(readme: str, program: str) -> None:
    r = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60)
    offered = set(re.findall(r"--[a-z][a-z0-9-]*", r.stdout + r.stderr)) - {"--help"}
    named = set(re.findall(r"--[a-z][a-z0-9_-]*", readme))
    for option in sorted(offered - named):
        fail("README.md", f"the option {option} of sudora-vboard is not described")
    for option in sorted(named - offered - OTHER_TOOLS_OPTIONS):
        fail("README.md", f"{option} is no option of sudora-vboard (nor of the other tools shown)")


def main() -> int:
    source, fw, host = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    # A stopped test (ctest's timeout, Ctrl-C) still removes its scratch folder.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(2))
    program = str(host / "vboard/sudora-vboard")
    scratch = Path(tempfile.mkdtemp(prefix="readme_examples_"))
    try:
        # The README's paths, as in a checkout: build/host/vboard/sudora-vboard, build/firmware/...
        (scratch / "build").mkdir()
        os.symlink(host, scratch / "build/host")
        os.symlink(fw, scratch / "build/firmware")
        os.symlink(source / "scripts", scratch / "scripts")
        for sample in (source / "docs/examples").iterdir():
            shutil.copy(sample, scratch / sample.name)
        figures_text = (source / "bench/README.md").read_text()
        figures = figures_text[figures_text.find(FIGURES_BEGIN):figures_text.find(FIGURES_END)]
        keys = None
        check_script_samples(source, program, fw, scratch)
        check_named(source, (source / "README.md").read_text())
        check_options((source / "README.md").read_text(), program)
        for name in ("README.md", "bench/README.md"):
            text = (source / name).read_text()
            check_bench_quotes(name, text, figures)
            for line, lang, marker_line, body, in_figures in blocks(text):
                where = f"{name}:{line}"
                if in_figures:
                    continue
                m = MARKER.match(marker_line.strip())
                if not m:
                    fail(where, "a block without an example marker on the line before it (<!-- example: run -->, <!-- example: shown: REASON -->, ...: see tests/scripts/readme_examples.py)")
                    continue
                kind, rest = m.group(1), m.group(2).strip()
                if kind == "run":
                    skip = set(rest.removeprefix(", except").split()) if rest.startswith(", except") else set()
                    run_commands(where, commands(lang, body), skip, scratch)
                elif kind == "gdb":
                    check_gdb(where, body, scratch)
                elif kind == "output of:":
                    check_output(where, rest, body, scratch)
                elif kind == "file":
                    path = source / rest
                    if not path.is_file() or path.read_text() != "\n".join(body) + "\n":
                        fail(where, f"the block is not {rest} as it is in the tree")
                elif kind == "events":
                    keys = keys if keys is not None else event_keys(program, scratch, fw)
                    check_events(where, body, keys)
                elif kind == "layout":
                    check_layout(where, body, source)
                elif kind == "shown" and not rest.startswith(":"):
                    fail(where, "a shown block needs its reason (<!-- example: shown: REASON -->)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for f in failures:
        print(f)
    print(f"{len(failures)} problem(s) in the READMEs' examples" if failures else "every example of the READMEs holds")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
