#!/usr/bin/env python3
"""Refuses a co_await whose operand builds a lambda or a braced temporary inline.

g++ 12 can destroy a temporary that lives across the suspension of a
co_await expression twice (`co_await ch.send(Event{...})`,
`co_await rt::spawn_blocking([x] {...})`). ASan does not always see it and
release builds crash. Name the object first, then await with std::move:

    auto job = [x] { ... };
    co_await rt::spawn_blocking(std::move(job));

Usage: check_co_await.py [FILE_OR_FOLDER ...]   (default: libs apps tests bench)
Prints "path:line: ..." for each finding and exits 1 when there is any.
"""

import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".cc", ".cpp"}
DEFAULT_ROOTS = ("libs", "apps", "tests", "bench")
OPEN = "([{"
CLOSE = ")]}"
HINT = "name it in a variable first (g++ 12 destroys such temporaries twice; see DEVELOPERS.md)"


RAW_STRING = re.compile(r'(?<![A-Za-z0-9_])(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(')


def blank_out(text):
    """The text with comments and string and character literals replaced by
    spaces; line breaks stay, so lines keep their numbers."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        raw = RAW_STRING.match(text, i) if c in "uULR" else None
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
        elif raw:
            close = ")" + raw.group(1) + '"'
            end = text.find(close, raw.end())
            end = n if end < 0 else end + len(close)
        elif c == '"' or (c == "'" and not _digit_separator(text, i)):
            end = i + 1
            while end < n and text[end] != c and text[end] != "\n":
                end += 2 if text[end] == "\\" else 1
            end = min(end + 1, n)
        else:
            out.append(c)
            i += 1
            continue
        out.append(re.sub(r"[^\n]", " ", text[i:end]))
        i = end
    return "".join(out)


def _digit_separator(text, i):
    """Whether the quote at i separates digits (100'000), not a literal."""
    j = i - 1
    while j >= 0 and (text[j].isalnum() or text[j] in "_'."):
        j -= 1
    return j + 1 < i and text[j + 1].isdigit()


KEYWORDS_BEFORE_EXPRESSION = {"co_await", "co_return", "co_yield", "return", "throw", "case", "else", "do"}


def previous_token(code, i):
    """The identifier, or the single character, before position i."""
    j = i - 1
    while j >= 0 and code[j].isspace():
        j -= 1
    if j < 0:
        return ""
    if not (code[j].isalnum() or code[j] == "_"):
        return code[j]
    k = j
    while k >= 0 and (code[k].isalnum() or code[k] == "_"):
        k -= 1
    return code[k + 1 : j + 1]


def operand_end(code, start):
    """Where the operand that starts at `start` ends: at depth 0, the first
    ';', ',', '?', a lone ':', an assignment, '&&', '||', or a closing bracket
    that belongs to an enclosing expression."""
    depth = 0
    i, n = start, len(code)
    while i < n:
        c = code[i]
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            if depth == 0:
                return i
            depth -= 1
        elif depth == 0:
            two = code[i : i + 2]
            if c in ";,?":
                return i
            if c == ":" and two != "::" and code[i - 1] != ":":
                return i
            if two in ("&&", "||"):
                return i
            if c == "=" and two != "==" and code[i - 1] not in "=!<>":
                return i
        i += 1
    return n


def next_significant(code, i):
    while i < len(code) and code[i].isspace():
        i += 1
    return code[i:]


def matching(code, i):
    """Index of the bracket that closes the one at i."""
    depth = 0
    for j in range(i, len(code)):
        if code[j] in OPEN:
            depth += 1
        elif code[j] in CLOSE:
            depth -= 1
            if depth == 0:
                return j
    return len(code)


def find_inline_temporary(code, start, end):
    """(offset, kind) of the first lambda or braced temporary in
    code[start:end], or None."""
    i = start
    while i < end:
        c = code[i]
        if c == "[":
            before = previous_token(code, i)
            close = matching(code, i)
            after = next_significant(code, close + 1)
            subscript = before not in KEYWORDS_BEFORE_EXPRESSION and (
                before[:1].isalnum() or before[:1] == "_" or before in (")", "]", ">")
            )
            if not subscript and re.match(r"(\(|\{|<|->|mutable\b|constexpr\b|noexcept\b)", after):
                return i, "a lambda"
        elif c == "{":
            return i, "a braced temporary"
        i += 1
    return None


def check_text(text):
    """(line, message) for each co_await in `text` whose operand builds a
    lambda or braced temporary inline."""
    code = blank_out(text)
    findings = []
    for m in re.finditer(r"\bco_await\b", code):
        start = m.end()
        end = operand_end(code, start)
        hit = find_inline_temporary(code, start, end)
        if hit:
            _, kind = hit
            line = code.count("\n", 0, m.start()) + 1
            findings.append((line, f"co_await operand builds {kind} inline; {HINT}"))
    return findings


def source_files(paths):
    for p in paths:
        path = pathlib.Path(p)
        if path.is_dir():
            yield from sorted(f for f in path.rglob("*") if f.suffix in SOURCE_SUFFIXES and f.is_file())
        elif path.is_file():
            yield path


def main(argv):
    root = pathlib.Path(__file__).resolve().parent.parent
    paths = argv[1:] or [root / r for r in DEFAULT_ROOTS if (root / r).exists()]
    count = 0
    for f in source_files(paths):
        for line, message in check_text(f.read_text(encoding="utf-8", errors="replace")):
            shown = f.relative_to(root) if f.is_absolute() and root in f.parents else f
            print(f"{shown}:{line}: {message}")
            count += 1
    if count:
        print(f"check_co_await: {count} co_await expression(s) build a temporary inline", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
