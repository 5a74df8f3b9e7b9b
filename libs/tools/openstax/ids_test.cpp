/*
 * Pins down the naming rules with tables of accepted and refused names, then the splitting of
 * references and the titles made from them. The cases keep close to the edges: the bare prefix,
 * empty text, dashes at either end, letters outside ASCII and a byte that is not UTF-8.
 */
#include "tools/openstax/ids.h"

#include <gtest/gtest.h>

namespace veltrani::tools::openstax {
namespace {

TEST(BookIds, RepositoryNamesAndSlugs) {
  const std::pair<const char*, bool> ids[] = {
      {"osbooks-", false},          {"osbooks-a", true},          {"osbooks-college-physics", true},
      {"osbooks-v2.1", true},       {"osbooks-Physics", false},   {"osbooks-a_b", false},
      {"osbooks-a b", false},       {"osbook-physics", false},    {"xosbooks-physics", false},
      {"osbooks-f\u00EDsica", false}, {"", false},
  };
  for (const auto& [id, valid] : ids) EXPECT_EQ(is_valid_book_id(id), valid) << id;

  // The same accented word passes here and fails above, since slugs allow Unicode letters and
  // repository names do not. Arabic digits and a Chinese character pass too, having no upper case;
  // the lone byte FF fails to decode.
  const std::pair<const char*, bool> slugs[] = {
      {"physics", true},        {"college-physics-2e", true}, {"physics-", true},  {"a--b", true},
      {"f\u00EDsica", true},    {"F\u00EDsica", false},       {"f\u00CDsica", false}, {"-physics", false},
      {"", false},              {"a_b", false},               {"a.b", false},       {"\u0663\u0664", true},
      {"\u5B66", true},         {"a b", false},               {"\xFF", false},
  };
  for (const auto& [slug, valid] : slugs) EXPECT_EQ(is_valid_slug(slug), valid) << slug;
}

TEST(BookIds, ParseBookRef) {
  auto whole = parse_book_ref("osbooks-physics");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->repository, "osbooks-physics");
  EXPECT_EQ(whole->slug, std::nullopt);

  auto bundled = parse_book_ref("osbooks-bundle/f\u00EDsica-1");
  ASSERT_TRUE(bundled);
  EXPECT_EQ(bundled->repository, "osbooks-bundle");
  EXPECT_EQ(bundled->slug, "f\u00EDsica-1");

  // "osbooks-bundle/" has a slash but an empty slug and is refused, not read as the whole
  // repository.
  for (const char* bad : {"osbooks-bundle/", "osbooks-bundle/-x", "osbooks-bundle/Physics", "osbooks-bundle/a/b",
                          "Osbooks-physics", "physics", "osbooks-/x", ""}) {
    EXPECT_EQ(parse_book_ref(bad).has_value(), false) << bad;
  }
}

TEST(BookIds, BookTitle) {
  // book_title does not validate, so text without the prefix gets a title too. In "ßeta" one
  // character becomes two.
  const std::pair<const char*, const char*> cases[] = {
      {"osbooks-microbiology", "Microbiology"},
      {"microbiology", "Microbiology"},
      {"osbooks-college-physics", "College Physics"},
      {"osbooks-bundle/university-physics-volume-1", "University Physics Volume 1"},
      {"osbooks-a--b", "A  B"},
      {"osbooks-physics-", "Physics "},
      {"osbooks-bundle/", ""},
      {"\u00DFeta", "SSeta"},
      {"osbooks-", ""},
  };
  for (const auto& [id, title] : cases) EXPECT_EQ(book_title(id), title) << id;
}

}  // namespace
}  // namespace veltrani::tools::openstax
