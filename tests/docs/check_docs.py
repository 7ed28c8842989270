#!/usr/bin/env python3
"""Keeps the Markdown docs true: links between them resolve, and their commands run.

Usage: check_docs.py SOURCE_DIR [--run BUILD_DIR FILE.md ...]

Every relative link in README.md and docs/**/*.md must name an existing file,
and a #fragment a heading of that file. With --run, every ```sh block of the
named files runs with bash -e, in order, in one fresh directory per file,
where `build/` is the build folder and `examples/` the source's; a block that
fails fails the check. Blocks shown but not run (installation, long jobs) are
fenced ```console.
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)|!\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```(\w*)\s*$")


def anchor(heading):
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def headings(path):
    return {anchor(line.lstrip("#")) for line in path.read_text().splitlines() if line.startswith("#")}


def outside_code(text):
    inside = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield number, re.sub(r"`[^`]*`", "", line)


def check_links(root):
    problems = []
    files = [root / "README.md"] + sorted((root / "docs").rglob("*.md"))
    for path in files:
        for number, line in outside_code(path.read_text()):
            for match in LINK.finditer(line):
                target = match.group(1) or match.group(2)
                if re.match(r"^[a-z]+:", target):
                    continue  # an address outside the repository is not checked here
                name, _, fragment = target.partition("#")
                dest = (path.parent / name).resolve() if name else path
                where = f"{path.relative_to(root)}:{number}"
                if not dest.exists():
                    problems.append(f"{where}: link to a missing file {target}")
                elif fragment and dest.suffix == ".md" and fragment not in headings(dest):
                    problems.append(f"{where}: link to a missing heading {target}")
    return problems


def blocks(path):
    kind, lines, start = None, [], 0
    for number, line in enumerate(path.read_text().splitlines(), 1):
        match = FENCE.match(line)
        if match and kind is None:
            kind, lines, start = match.group(1), [], number
        elif match:
            if kind == "sh":
                yield start, "\n".join(lines)
            kind = None
        elif kind is not None:
            lines.append(line)


def run_commands(root, build, files):
    problems = []
    for name in files:
        with tempfile.TemporaryDirectory() as work:
            os.symlink(build, os.path.join(work, "build"))
            os.symlink(root / "examples", os.path.join(work, "examples"))
            env = dict(os.environ, MPLBACKEND="Agg", PYTHONDONTWRITEBYTECODE="1")
            for start, script in blocks(root / name):
                result = subprocess.run(["bash", "-e", "-c", script], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
                if result.returncode != 0:
                    problems.append(f"{name}:{start}: the block failed (exit {result.returncode}):\n"
                                    f"{script}\n--- output ---\n{result.stdout[-3000:]}")
    return problems


def main(argv):
    root = pathlib.Path(argv[1]).resolve()
    problems = check_links(root)
    if len(argv) > 2 and argv[2] == "--run":
        problems += run_commands(root, os.path.realpath(argv[3]), argv[4:])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
