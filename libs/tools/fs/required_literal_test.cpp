#include "tools/fs/required_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrani::tools {
namespace {

TEST(RequiredLiteral, OnlyTextsOneOfWhichEveryMatchMustHold) {
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"error code", {"error code"}},
      {"err(or|no) code [0-9]{4}", {"error code ", "errno code "}},
      {"(gray|grey) cat", {"gray cat", "grey cat"}},
      {"(cat|dog)s", {"cats", "dogs"}},                   // one byte shared at the same offset
      {"(ab|cd)x", {"abx", "cdx"}},
      {"(ab|cde)x", {}},                                  // no byte shared at the same offset
      {"(x|yy|zzz) long tail", {" long tail"}},           // the set shares no byte; the text after it does
      {"(a|b)(c|d)(e|f)(g|h) common", {" common"}},       // 16 ways: too many
      {"(abc|abcdefgh)ijkl", {"abcijkl", "abcdefghijkl"}},  // the shortest of a set is what counts
      {"(a|b)cde(f|g)", {"acdef", "acdeg", "bcdef", "bcdeg"}},
      {"(on\\.|off) switch", {"on. switch", "off switch"}},
      {"(some|x+) text", {" text"}},                      // not plain alternatives
      {"(a|b)? more text", {" more text"}},
      {"colou?r scheme", {"r scheme"}},       // "u" may be missing, and so "colo" is shorter
      {"ab+cdef", {"bcdef"}},                 // one "b" is always there
      {"a.c", {}},                          // too short
      {"hit [59]$", {"hit "}},
      {"file\\.txt", {"file.txt"}},
      {"\\d+ apples", {" apples"}},
      {"cat|dog house", {}},                // alternation at the top
      {"(?i)needle", {}},                   // flags may fold case
      {"\\x41BCD", {}},                     // escapes it does not read
      {"[[:alpha:]]+ tail", {" tail"}},
      {"(a(b)c) middle (d)", {" middle d"}},
      {"été x", {"été x"}},
      {"abc{2}def", {"def"}},
  };
  for (const auto& c : cases) EXPECT_EQ(required_literals(c.pattern), c.want) << c.pattern;
}

}  // namespace
}  // namespace veltrani::tools
