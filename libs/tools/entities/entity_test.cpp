/*
 * Runs one table through the decoder, covering named and numeric references, the limits of each,
 * and malformed ones that must stay as written. Rows such as "&amp;lt;" hold it to a single pass.
 */
#include "tools/entities/entity.h"

#include <gtest/gtest.h>

namespace veltrani::tools::entity {
namespace {

TEST(DecodeEntities, Table) {
  // The two names sit on either side of the length limit: 33 letters still make an unknown name,
  // which becomes a space, while 34 leave the whole text untouched.
  const std::string name33(33, 'a');
  const std::string name34(34, 'a');
  // Pairs of std::string, not of C strings, because the row for "&#0;" expects a NUL byte, at
  // which a C string would end.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text, no references", "plain text, no references"},
      {"AT&T", "AT&T"},
      {"a & b", "a & b"},
      {"a & b; c", "a & b; c"},
      {"&lt;b&gt;", "<b>"},
      {"&quot;&apos;&amp;", "\"'&"},
      {"a&nbsp;b", "a\xC2\xA0" "b"},
      {"&LT;", " "},
      {"&mdash;&copy;", "  "},
      {"&#65;&#x41;&#X41;&#+65;&#x+41;", "AAAAA"},
      {"&#-65;", "&#-65;"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#xZZ;", "&#xZZ;"},
      {"&#+;", "&#+;"},
      {"&#55296;", " "},
      {"&#xDFFF;", " "},
      {"&#1114112;", " "},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#4294967295;", " "},
      {"&#4294967296;", "&#4294967296;"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {std::string("&#0;"), std::string(1, '\0')},
      {"&" + name33 + ";", " "},
      {"&" + name34 + ";", "&" + name34 + ";"},
      {"&amp;amp;", "&amp;"},
      {"&amp;lt;", "&lt;"},
      {"&caf\xC3\xA9;", "&caf\xC3\xA9;"},
      {"&a-b;", "&a-b;"},
      // An ampersand that starts nothing stays, and a later reference still counts.
      {"fish & chips &amp; peas", "fish & chips & peas"},
      {"&&lt;", "&<"},
      {"tail &", "tail &"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_entities(in), out) << in;
}

}  // namespace
}  // namespace veltrani::tools::entity
