#!/usr/bin/env python3
"""Cases for unity_groups.py: files that define the same name never share a
group, and nothing else keeps files apart."""

import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent

# (name, {file: source}, header source, size, groups expected: sets of files)
CASES = [
    ("helpers of the same name in anonymous namespaces stay apart",
     {"a.cpp": "namespace x { namespace {\nint parsed(int v) { return v; }\n} }\n",
      "b.cpp": "namespace x { namespace {\nint parsed(int v) { return v; }\n} }\n",
      "c.cpp": "namespace x { namespace {\nint other() { return 1; }\n} }\n"},
     "", 6, [{"a.cpp", "c.cpp"}]),
    ("the same name in different namespaces does not clash",
     {"a.cpp": "namespace x { namespace {\nint f() { return 1; }\n} }\n",
      "b.cpp": "namespace y { namespace {\nint f() { return 1; }\n} }\n"},
     "", 6, [{"a.cpp", "b.cpp"}]),
    ("fixtures, constants, types and enumerators count",
     {"a.cpp": "class Fixture {};\n", "b.cpp": "class Fixture {};\n",
      "c.cpp": "constexpr int kLimit = 3;\n", "d.cpp": "constexpr int kLimit = 4;\n",
      "e.cpp": "enum Mode { kFast };\n", "f.cpp": "enum Other { kFast };\n"},
     "", 6, [{"a.cpp", "c.cpp", "e.cpp"}, {"b.cpp", "d.cpp", "f.cpp"}]),
    ("constants that ctags cannot read count by name",
     {"a.cpp": "namespace {\nconst Json kNothing = Json{{\"a\", Json::array()}};\n}\n",
      "b.cpp": "namespace {\nconst Json kNothing = Json{{\"a\", Json::array()}};\n}\n"},
     "", 6, []),
    ("definitions of what a header declares group freely",
     {"a.cpp": "namespace x {\nint parse(int v) { return v; }\n}\n",
      "b.cpp": "namespace x {\nint parse(double v) { return 1; }\n}\n"},
     "namespace x {\nint parse(int v);\nint parse(double v);\n}\n", 6, [{"a.cpp", "b.cpp"}]),
    ("members and tests never clash",
     {"a.cpp": "struct A { void run(); };\nvoid A::run() {}\nTEST(S, One) {}\n",
      "b.cpp": "struct B { void run(); };\nvoid B::run() {}\nTEST(S, Two) {}\n"},
     "", 6, [{"a.cpp", "b.cpp"}]),
    ("a file that defines a macro is compiled alone",
     {"a.cpp": "#define LIMIT 3\nint a() { return LIMIT; }\n", "b.cpp": "int b() { return 1; }\n",
      "c.cpp": "int c() { return 1; }\n"},
     "", 6, [{"b.cpp", "c.cpp"}]),
    ("groups hold at most the size",
     {f"{n}.cpp": f"int f{n}() {{ return 1; }}\n" for n in "abcde"},
     "", 2, [{"a.cpp", "b.cpp"}, {"c.cpp", "d.cpp"}]),
]


def groups_of(output, root):
    """The groups the generated CMake file sets, as sets of file names."""
    found = []
    for line in output.splitlines():
        m = re.match(r"set_source_files_properties\((.*) TARGET_DIRECTORY (\S+) PROPERTIES UNITY_GROUP", line)
        if m:
            found.append({pathlib.Path(p).name for p in re.findall(r'"([^"]+)"', m.group(1))})
    return found


class UnityGroups(unittest.TestCase):
    def test_cases(self):
        for name, files, header, size, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                (root / "include").mkdir()
                (root / "include" / "decl.h").write_text(header)
                manifest = []
                for file, text in files.items():
                    (root / file).write_text(text)
                    manifest.append(f"t\t{root / file}")
                (root / "manifest").write_text("\n".join(manifest) + "\n")
                subprocess.run([sys.executable, str(HERE / "unity_groups.py"), str(root / "manifest"),
                                str(root / "out.cmake"), "--size", str(size), "--headers", str(root / "include")],
                               check=True)
                got = groups_of((root / "out.cmake").read_text(), root)
                self.assertEqual(sorted(map(sorted, got)), sorted(map(sorted, expected)))


if __name__ == "__main__":
    unittest.main()
