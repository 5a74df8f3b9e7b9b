#!/usr/bin/env python3
"""Cases of scripts/check-test-fixtures over a made-up file-API reply."""

import importlib.machinery
import importlib.util
import json
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
loader = importlib.machinery.SourceFileLoader("check_test_fixtures", str(HERE / "check-test-fixtures"))
spec = importlib.util.spec_from_loader(loader.name, loader)
check = importlib.util.module_from_spec(spec)
loader.exec_module(check)


def write_reply(folder, targets):
    """targets: (name, type, [(path, compiled)]) as CMake's file API writes them."""
    refs = []
    for i, (name, kind, sources) in enumerate(targets):
        file = f"target-{name}-{i}.json"
        listed = []
        for path, compiled in sources:
            entry = {"path": path, "backtrace": 1}
            if compiled:
                entry["compileGroupIndex"] = 0
            listed.append(entry)
        (folder / file).write_text(json.dumps({"name": name, "type": kind, "sources": listed}))
        refs.append({"name": name, "jsonFile": file})
    (folder / "codemodel-v2-1.json").write_text(json.dumps({"configurations": [{"name": "Debug", "targets": refs}]}))
    (folder / "index-2026-01-01T00-00-00-0000.json").write_text(
        json.dumps({"reply": {"codemodel-v2": {"kind": "codemodel", "jsonFile": "codemodel-v2-1.json"}}}))


class Offenders(unittest.TestCase):
    def test_only_libraries_compiling_testing_files_are_listed(self):
        cases = [
            # (target name, type, sources, expected offenders)
            ("store_graph", "STATIC_LIBRARY", [("libs/store/graph/testing/fixture.cpp", True)],
             [("store_graph", "libs/store/graph/testing/fixture.cpp")]),
            ("store_graph", "STATIC_LIBRARY", [("libs/store/graph/store.cpp", True),
                                               ("libs/store/graph/testing.cpp", True)], []),
            # Unity builds list the sources they group without compiling them
            # one by one: a .cpp file still counts.
            ("api", "STATIC_LIBRARY", [("libs/api/testing/helpers.cpp", False)],
             [("api", "libs/api/testing/helpers.cpp")]),
            ("api", "STATIC_LIBRARY", [("libs/api/testing/fixture.h", False)], []),
            ("api_testing", "STATIC_LIBRARY", [("libs/api/testing/helpers.cpp", True)], []),
            ("api_test", "EXECUTABLE", [("libs/api/testing/helpers.cpp", True)], []),
            ("kb", "OBJECT_LIBRARY", [("/abs/libs/kb/testing/fake.cpp", True)], [("kb", "/abs/libs/kb/testing/fake.cpp")]),
        ]
        for name, kind, sources, want in cases:
            with self.subTest(name=name, sources=sources), tempfile.TemporaryDirectory() as tmp:
                write_reply(Path(tmp), [(name, kind, sources)])
                self.assertEqual(check.offenders(tmp), want)

    def test_every_target_is_read(self):
        with tempfile.TemporaryDirectory() as tmp:
            write_reply(Path(tmp), [("core", "STATIC_LIBRARY", [("libs/core/json.cpp", True)]),
                                    ("tools_web", "STATIC_LIBRARY", [("libs/tools/web/testing/pages.cpp", True)])])
            self.assertEqual(check.offenders(tmp), [("tools_web", "libs/tools/web/testing/pages.cpp")])

    def test_missing_reply_is_an_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            with self.assertRaises(FileNotFoundError):
                check.offenders(tmp)


if __name__ == "__main__":
    unittest.main()
