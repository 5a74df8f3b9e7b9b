#include "tools/fs/required_literal.h"

#include <gtest/gtest.h>

namespace veltrani::tools {
namespace {

TEST(RequiredLiteral, OnlyTextEveryMatchMustHold) {
  struct Case {
    const char* pattern;
    const char* want;
  };
  const Case cases[] = {
      {"error code", "error code"},
      {"err(or|no) code [0-9]{4}", " code "},
      {"colou?r scheme", "r scheme"},       // "u" may be missing, and so "colo" is shorter
      {"ab+cdef", "bcdef"},                 // one "b" is always there
      {"a.c", ""},                          // too short
      {"hit [59]$", "hit "},
      {"file\\.txt", "file.txt"},
      {"\\d+ apples", " apples"},
      {"cat|dog house", ""},                // alternation at the top
      {"(?i)needle", ""},                   // flags may fold case
      {"\\x41BCD", ""},                     // escapes it does not read
      {"[[:alpha:]]+ tail", " tail"},
      {"(a(b)c) middle (d)", " middle "},
      {"été x", "été x"},
      {"abc{2}def", "def"},
  };
  for (const auto& c : cases) EXPECT_EQ(required_literal(c.pattern), c.want) << c.pattern;
}

}  // namespace
}  // namespace veltrani::tools
