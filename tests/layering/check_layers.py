#!/usr/bin/env python3
"""Checks that each layer of the library includes only the layers below it.

Usage: check_layers.py ROOT. Reads include/tessara/<layer>/ and src/<layer>/
(public includes <tessara/<layer>/x.hpp> and private ones "<layer>/x.hpp"),
and apps/ and python/src/, which may use the public headers only. Prints one
line per violation and exits 1 if there is any.
"""
import pathlib
import re
import sys

# Each layer and the layers it may include besides itself.
ALLOWED = {
    "core": set(),
    "models": {"core"},
    "analysis": {"core"},
    "render": {"core", "analysis"},
    "io": {"core", "models", "analysis"},
    "legacy": {"core", "models", "analysis", "render", "io"},
    "pipeline": {"core", "models", "analysis", "render", "io"},
    "distributed": {"core", "models", "analysis", "render", "io", "pipeline"},
}
PUBLIC = re.compile(r'^\s*#\s*include\s*<tessara/(\w+)(/[\w./-]+)?\.hpp>')
PRIVATE = re.compile(r'^\s*#\s*include\s*"(\w+)/[\w./-]+"')
SOURCES = (".hpp", ".cpp", ".h", ".cc")


def includes(path):
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = PUBLIC.match(line)
        if match and match.group(2):
            yield number, match.group(1), "public"
        elif match:
            yield number, match.group(1), "top"  # tessara/tessara.hpp, tessara/version.hpp
        match = PRIVATE.match(line)
        if match:
            yield number, match.group(1), "private"


def check(root):
    problems = []
    for kind in ("include/tessara", "src"):
        for layer, allowed in ALLOWED.items():
            for path in sorted((root / kind / layer).rglob("*")):
                if path.suffix not in SOURCES:
                    continue
                for number, used, how in includes(path):
                    where = f"{path.relative_to(root)}:{number}"
                    if how == "top" and used != "version":
                        problems.append(f"{where}: the {layer} layer includes the umbrella header tessara/{used}.hpp")
                    elif how != "top" and used in ALLOWED and used != layer and used not in allowed:
                        problems.append(f"{where}: the {layer} layer includes tessara/{used} "
                                        f"(it may use {', '.join(sorted(allowed)) or 'nothing else'})")
                    elif how == "private" and kind == "include/tessara" and used in ALLOWED:
                        problems.append(f"{where}: a public header includes the private header of {used}")
    for front in ("apps", "python/src"):
        for path in sorted((root / front).rglob("*")):
            if path.suffix not in SOURCES:
                continue
            for number, used, how in includes(path):
                if how == "private" and used in ALLOWED:
                    problems.append(f"{path.relative_to(root)}:{number}: {front} uses the library's private "
                                    f"header {used}/...; front ends use the public headers only")
    return problems


def main():
    root = pathlib.Path(sys.argv[1])
    if not (root / "include" / "tessara").is_dir():
        print(f"{root} holds no include/tessara")
        return 2
    problems = check(root)
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
