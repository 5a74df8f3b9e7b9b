/*
 * Runs a table of labels and byte strings through decode_by_charset and compares the UTF-8 that
 * comes out, printing the label on a mismatch.
 */
#include "tools/web/text_body.h"

#include <gtest/gtest.h>

namespace veltrani::tools {
namespace {

TEST(DecodeByCharset, Table) {
  // The literals with "b" are split because a hex escape takes in all hex digits that follow it.
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"text/html", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/html", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"text/html; charset=UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/html; Charset=\"ISO-8859-1\"", "caf\xE9 \x93q\x94", "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D"},
      {"text/plain;charset=windows-1251", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"text/plain; charset=no-such-charset", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=shift_jis", "a\x82\xA0" "b\xFF", "a\xE3\x81\x82" "b\xEF\xBF\xBD"},
  };
  for (const auto& [type, in, out] : cases) EXPECT_EQ(decode_by_charset(in, type), out) << type;
}

}  // namespace
}  // namespace veltrani::tools
