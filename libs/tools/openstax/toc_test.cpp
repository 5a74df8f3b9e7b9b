#include "tools/openstax/toc.h"

#include <gtest/gtest.h>

#include "core/fsio.h"

namespace veltrani::tools::openstax {
namespace {

using Chapters = std::vector<Chapter>;

std::string fixture(const char* name) {
  auto text = core::fsio::read_file(std::string(VELTRANI_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text) << name;
  return text ? std::string(*text) : std::string();
}

TEST(ParseToc, NestedSelfClosingAndUnbalancedSubcollections) {
  // Units give no entries of their own; a module directly under a unit and
  // a loose top-level module are dropped; a title after the first module is
  // not the chapter's; the self-closing subcollection makes its parent a
  // unit; the stray close tag and the unclosed chapter change nothing.
  EXPECT_EQ(parse_toc(fixture("units.collection.xml")),
            (Chapters{{"Units & Measurement", {"m102", "m103"}},
                      {"(untitled chapter)", {"m104"}},
                      {"After the self-closing one", {"m302"}}}));
}

TEST(ParseToc, SmallCases) {
  struct Case {
    const char* what;
    const char* text;
    Chapters expected;
  };
  const Case cases[] = {
      {"flat book", R"(<col:module document="m1"/><md:title>Book</md:title><col:module document="m2"/>)",
       {{"(all sections)", {"m1", "m2"}}}},
      {"nothing", "<col:collection><md:title>x</md:title></col:collection>", {}},
      {"empty title kept",
       "<col:subcollection><md:title>  </md:title><col:module document=\"m1\"/></col:subcollection>",
       {{"", {"m1"}}}},
      {"second title ignored",
       "<col:subcollection><md:title>A</md:title><md:title>B</md:title><col:module document=\"m1\"/>"
       "</col:subcollection>",
       {{"A", {"m1"}}}},
      {"close without open", "</col:subcollection><col:module document=\"m9\"/>", {{"(all sections)", {"m9"}}}},
      {"attributes and line breaks",
       "<col:subcollection\n  id=\"c1\"><md:title>\n  Motion\n  in\tone line\n</md:title>"
       "<col:module  id=\"x\"\n  document=\"m7\" version=\"1\"/></col:subcollection>",
       {{"Motion in one line", {"m7"}}}},
      {"not a subcollection", "<col:subcollections><col:module document=\"m1\"/></col:subcollections>",
       {{"(all sections)", {"m1"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_toc(c.text), c.expected) << c.what;
}

}  // namespace
}  // namespace veltrani::tools::openstax
