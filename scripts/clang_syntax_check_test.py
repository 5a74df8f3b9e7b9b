#!/usr/bin/env python3
"""Cases for clang_syntax_check.py: the compile commands it rewrites, the
flags each header borrows, and that it refuses what only g++ accepts."""

import importlib.util
import json
import os
import pathlib
import shutil
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("clang_syntax_check", HERE / "clang_syntax_check.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

# The visitor helper as g++ 12 takes it, and as clang 16 needs it.
OVERLOADED = """
#include <variant>
template <class... F> struct Overloaded : F... { using F::operator()...; };
%s
int main() {
  std::variant<int, char> v = 1;
  return std::visit(Overloaded{[](int) { return 0; }, [](char) { return 1; }}, v);
}
"""
GUIDE = "template <class... F> Overloaded(F...) -> Overloaded<F...>;"


class Rewrite(unittest.TestCase):
    def test_outputs_and_launcher_dropped(self):
        ninja_line = ("/usr/bin/cmake -E env CCACHE_BASEDIR=/w /usr/bin/ccache /usr/bin/clang++-16 -DX=1 -I/w/libs "
                      "-std=c++2b -MD -MT a.o -MF a.o.d -o a.o -c /w/a.cpp")
        argv = ninja_line.split()
        self.assertEqual(check.source_of(argv), "/w/a.cpp")
        self.assertEqual(check.syntax_only(argv),
                         ["clang++-16", "-DX=1", "-I/w/libs", "-std=c++2b", "/w/a.cpp", "-fsyntax-only"])


class Headers(unittest.TestCase):
    def test_nearest_folder_with_sources_lends_its_flags_test_support_left_out(self):
        with tempfile.TemporaryDirectory() as tmp:
            tree = pathlib.Path(tmp)
            for path in ("libs/mod/a.h", "libs/mod/testing/support.h", "libs/mod/sub/b.h", "libs/lone.h"):
                (tree / path).parent.mkdir(parents=True, exist_ok=True)
                (tree / path).write_text("#pragma once\n")
            build = tree / "build"
            build.mkdir()
            # The sub-folder's files compiled as a unity group, which lives in the build folder.
            unity = build / "libs/mod/sub/CMakeFiles/mod_sub.dir/Unity/unity_g0_cxx.cxx"
            entries = [
                {"directory": str(build), "file": str(tree / "libs/mod/a.cpp"),
                 "command": f"clang++-16 -DMOD -o a.o -c {tree}/libs/mod/a.cpp"},
                {"directory": str(build), "file": str(unity),
                 "command": f"clang++-16 -DSUB -o b.o -c {unity}"},
            ]
            (build / "compile_commands.json").write_text(json.dumps(entries))
            units = dict(check.header_units(build, tree, ("libs",)))
            self.assertEqual(sorted(units), ["libs/mod", "libs/mod/sub"])
            for folder, define, headers in (("libs/mod", "-DMOD", ["a.h"]), ("libs/mod/sub", "-DSUB", ["b.h"])):
                argv = units[folder]
                self.assertIn(define, argv, folder)
                self.assertNotIn("-o", argv)
                self.assertNotIn(f"{tree}/libs/mod/a.cpp", argv)
                self.assertNotIn(str(unity), argv)
                unit = pathlib.Path(argv[-1])
                self.assertEqual(unit.read_text(), "".join(f'#include "{tree / folder / h}"\n' for h in headers))


@unittest.skipUnless(shutil.which(check.CLANG) or os.environ.get("CI") == "true", "clang++-16 is not installed")
class Refusal(unittest.TestCase):
    def test_aggregate_deduction_only_g_plus_plus_takes(self):
        with tempfile.TemporaryDirectory() as tmp:
            units = []
            for name, guide in (("without.cpp", ""), ("with.cpp", GUIDE)):
                source = pathlib.Path(tmp) / name
                source.write_text(OVERLOADED % guide)
                argv = ["clang++-16", "-std=c++2b", "-o", "x.o", "-c", str(source)]
                units.append((name, check.syntax_only(argv)))
            self.assertEqual(check.check(units[:1], tmp, 1), 1)
            self.assertEqual(check.check(units[1:], tmp, 1), 0)
            self.assertEqual(sorted(os.listdir(tmp)), ["with.cpp", "without.cpp"])


if __name__ == "__main__":
    unittest.main()
