#!/usr/bin/env python3
"""Cases for check_co_await.py: what it must refuse and what it must let by."""

import importlib.util
import pathlib
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("check_co_await", HERE / "check_co_await.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

# (source, lines of the findings)
CASES = [
    # Refused: a lambda or a braced object built in the operand.
    ("co_await rt::spawn_blocking([&] { return 1; });", [1]),
    ("co_await rt::spawn_blocking([x = std::move(x)]() mutable { return x; });", [1]),
    ("auto v = co_await f(1,\n  [](int a) -> int { return a; });", [1]),
    ("co_await [&]() -> Task<void> { co_return; }();", [1]),
    ("co_await ch.send(Event{1, 2});", [1]),
    ("co_await ch.send({1, 2});", [1]),
    ("co_await f(std::vector<int>{1});", [1]),
    ("if (!co_await g(Opts{})) return;", [1]),
    ("co_return co_await h(a, Options{.x = 1});", [1]),
    ("x = 1;\n\nco_await f(\n  T{});", [3]),
    # Let by: named objects, subscripts, and temporaries outside the operand.
    ("auto job = [x] { return x; };\nco_await rt::spawn_blocking(std::move(job));", []),
    ("Event e{1, 2};\nco_await ch.send(std::move(e));", []),
    ("co_await tasks[i];", []),
    ("co_await f(v[0], m[\"k\"]);", []),
    ("while (auto v = co_await ch.recv()) { use(v); }", []),
    ("if (co_await ready()) { go({1}); }", []),
    ("spawn(co_await this_coro::executor, [](int) -> Task<void> { co_return; }(1));", []),
    ("auto [a, b] = co_await pair_task();", []),
    ("x = co_await f() ? Opts{} : Opts{};", []),
    # Comments and literals do not count.
    ("co_await f(\"{ [] }\", '{');  // co_await g(T{})", []),
    ("/* co_await g([]{}) */ co_await h();", []),
    ('co_await f(R"({"a": [1]})");', []),
    ('co_await f(u8R"x(})x");', []),
    ("co_await sleep_for(100'000us); co_await g({});", [1]),
]


class CheckCoAwaitTest(unittest.TestCase):
    def test_cases(self):
        for source, lines in CASES:
            with self.subTest(source=source):
                self.assertEqual([line for line, _ in check.check_text(source)], lines)

    def test_the_message_says_what_to_do(self):
        [(line, message)] = check.check_text("co_await ch.send(Event{});")
        self.assertIn("a braced temporary", message)
        self.assertIn("name it in a variable first", message)

    def test_the_program_reports_each_finding_and_fails(self):
        with tempfile.TemporaryDirectory() as d:
            folder = pathlib.Path(d)
            (folder / "bad.cpp").write_text("Task<void> t() {\n  co_await f([] { return 1; });\n}\n")
            (folder / "good.h").write_text("Task<void> t() { auto j = [] {}; co_await f(std::move(j)); }\n")
            (folder / "notes.txt").write_text("co_await f({});\n")
            run = subprocess.run([sys.executable, str(HERE / "check_co_await.py"), d], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stdout.splitlines(), [f"{folder / 'bad.cpp'}:2: " + check.check_text("co_await f([]{});")[0][1]])
            (folder / "bad.cpp").unlink()
            run = subprocess.run([sys.executable, str(HERE / "check_co_await.py"), d], capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
