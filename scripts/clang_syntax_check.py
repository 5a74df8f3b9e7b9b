#!/usr/bin/env python3
"""Compiles the tree's headers and the fuzz programs' sources with clang 16,
syntax only (no objects, no link).

The test and release builds use g++ 12, which accepts a few constructs
clang rejects (deduction for aggregates, for one); the fuzz build is clang's
and is otherwise only built by `make fuzz`, so such a construct would go
unnoticed until someone fuzzes. This check costs a small part of a build.

Usage: clang_syntax_check.py [--jobs N] [BUILD_DIR]
       (default: as many jobs as processors, build/clang-check)

BUILD_DIR is configured with clang-16 as the fuzz build is (VELTRANI_FUZZ),
but in unity groups as the test build is (the heavy headers parsed once per
group) and with its compile commands exported, when it has no build.ninja
yet; nothing is built in it. The sources are those the target fuzz_all compiles, with their own
flags; the headers under libs/ and fuzz/ (but test support) are checked a
folder at a time with the flags of the nearest folder that has compiled
sources. Prints each failing unit's
diagnostics and exits 1 when there is any.
"""

import json
import os
import pathlib
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parent.parent
CLANG = "clang++-16"
HEADER_ROOTS = ("libs", "fuzz")
# Compiler driver arguments that name outputs; each takes the next argument.
OUTPUT_ARGS = {"-o", "-MF", "-MT", "-MQ"}
DROPPED = {"-c", "-MD", "-MMD"}


def configure(build):
    env = dict(os.environ, CC="clang-16", CXX=CLANG)
    subprocess.run(
        ["cmake", "-G", "Ninja", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Debug",
         "-DVELTRANI_SANITIZE=address,undefined", "-DVELTRANI_FUZZ=ON", "-DVELTRANI_BUILD_TESTS=OFF",
         "-DVELTRANI_UNITY=ON", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
        env=env, check=True, stdout=subprocess.DEVNULL)


def syntax_only(argv):
    """A compile command's arguments as a syntax-only check: the compiler
    (without a launcher such as ccache) and every flag but the outputs."""
    while argv and not os.path.basename(argv[0]).startswith("clang"):
        argv = argv[1:]
    out = [CLANG]
    skip = False
    for arg in argv[1:]:
        if skip:
            skip = False
        elif arg in OUTPUT_ARGS:
            skip = True
        elif arg not in DROPPED:
            out.append(arg)
    return out + ["-fsyntax-only"]


def source_of(argv):
    for i, arg in enumerate(argv[:-1]):
        if arg == "-c":
            return argv[i + 1]
    return None


def fuzz_units(build):
    """The C++ compile commands behind fuzz_all, as syntax-only checks."""
    listed = subprocess.run(["ninja", "-C", str(build), "-t", "commands", "fuzz_all"], check=True,
                            capture_output=True, text=True).stdout
    units = []
    for line in listed.splitlines():
        argv = shlex.split(line)
        source = source_of(argv)
        if not source or not any(os.path.basename(a).startswith("clang++") for a in argv):
            continue
        units.append((source, syntax_only(argv)))
    return units


def header_units(build, tree=ROOT, roots=HEADER_ROOTS):
    """The headers of each folder together in one unit (parsing the heavy
    headers they share once), with the flags of the nearest folder that has
    a compiled source; test support (testing/ folders) left out. The units
    are written under BUILD_DIR/syntax-headers."""
    flags = {}
    for entry in json.loads((build / "compile_commands.json").read_text()):
        source = pathlib.Path(entry["file"])
        argv = entry.get("arguments") or shlex.split(entry["command"])
        check = syntax_only(argv)
        check.remove(source_of(argv) or entry["file"])
        folder = source.parent
        if build in source.parents and "CMakeFiles" in source.relative_to(build).parts:
            # A unity group's file, generated under the target's build folder.
            parts = source.relative_to(build).parts
            folder = tree.joinpath(*parts[:parts.index("CMakeFiles")])
        flags.setdefault(folder, check)
    folders = {}
    for root in roots:
        for header in sorted((tree / root).rglob("*.h")):
            # Test support is compiled only into g++ test programs, against
            # the test tree's fakes, which this build does not configure.
            if "testing" in header.relative_to(tree).parts:
                continue
            folders.setdefault(header.parent, []).append(header)
    units = []
    for folder, headers in sorted(folders.items()):
        owner = folder
        while owner not in flags and owner != tree:
            owner = owner.parent
        if owner not in flags:
            continue
        name = folder.relative_to(tree)
        unit = build / "syntax-headers" / name / "headers.cpp"
        unit.parent.mkdir(parents=True, exist_ok=True)
        unit.write_text("".join(f'#include "{h}"\n' for h in headers))
        units.append((str(name), flags[owner] + [str(unit)]))
    return units


def check(units, cwd, jobs):
    def run(unit):
        name, argv = unit
        done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True)
        return name, done.returncode, done.stdout + done.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, code, text in pool.map(run, units):
            if code != 0:
                failed += 1
                print(f"{name}: clang-16 refuses it\n{text}", end="" if text.endswith("\n") else "\n")
    return failed


def main(argv):
    args = argv[1:]
    jobs = os.cpu_count() or 2
    if args[:1] == ["--jobs"] and len(args) > 1:
        jobs = max(1, int(args[1]))
        args = args[2:]
    build = pathlib.Path(args[0] if args else ROOT / "build" / "clang-check").resolve()
    if not (build / "build.ninja").exists() or not (build / "compile_commands.json").exists():
        configure(build)
    units = fuzz_units(build) + header_units(build)
    failed = check(units, build, jobs)
    print(f"clang-16 syntax check: {len(units)} units, {failed} refused")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
