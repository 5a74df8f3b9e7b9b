/*
 * Checks which sources become figure links and how the links are listed. The first test resolves a
 * table of sources against one module address and compares each with its normalised link or none;
 * the second runs figure_links with and without a mirror and checks the text figure_list makes.
 * Nothing is fetched: the addresses are only parsed and compared.
 */
#include "tools/openstax/figure.h"

#include <gtest/gtest.h>

namespace veltrani::tools::openstax {
namespace {

constexpr std::string_view kRaw = "https://raw.githubusercontent.com";

TEST(FigureLinks, OnlyMediaFilesOfATextbookRepository) {
  auto base = Url::parse(module_base("osbooks-example-book", "m10001"));
  ASSERT_TRUE(base);
  const std::string media = std::string(kRaw) + "/openstax/osbooks-example-book/main/media/";
  // Accepted rows show what normalising removes: the default port 443, upper case in the host and
  // "./" steps. Among the refused are port 8443, a user name, a bare "?" or "#", and a name that
  // needs an escape, since "%" is not allowed in a strict name.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"../../media/Figure_01_02.jpg", media + "Figure_01_02.jpg"},
      {"/openstax/osbooks-example-book/feature_x-1/media/x.png",
       std::string(kRaw) + "/openstax/osbooks-example-book/feature_x-1/media/x.png"},
      {"https://raw.githubusercontent.com:443/openstax/osbooks-example-book/main/media/x.png", media + "x.png"},
      {"https://RAW.githubusercontent.com/openstax/osbooks-example-book/main/media/x.png", media + "x.png"},
      {"./../../media/./y.svg", media + "y.svg"},
      {"media/x.png", std::nullopt},
      {"https://example.org/openstax/osbooks-example-book/main/media/x.png", std::nullopt},
      {"http://raw.githubusercontent.com/openstax/osbooks-example-book/main/media/x.png", std::nullopt},
      {"https://raw.githubusercontent.com:8443/openstax/osbooks-example-book/main/media/x.png", std::nullopt},
      {"https://user:pw@raw.githubusercontent.com/openstax/osbooks-example-book/main/media/x.png", std::nullopt},
      {"../../media/x.png?raw=true", std::nullopt},
      {"../../media/x.png?", std::nullopt},
      {"../../media/x.png#top", std::nullopt},
      {"../../media/x.png#", std::nullopt},
      {"../../media/fig 1.png", std::nullopt},
      {"../../media/%41.png", std::nullopt},
      {"../../media/", std::nullopt},
      {"../../images/x.png", std::nullopt},
      {"/openstax/osbooks-Example/main/media/x.png", std::nullopt},
      {"/openstax/osbooks-/main/media/x.png", std::nullopt},
      {"/other/osbooks-example-book/main/media/x.png", std::nullopt},
      {"../../media/sub/x.png", std::nullopt},
      {"http://[::1", std::nullopt},
  };
  for (const auto& [src, expected] : cases) EXPECT_EQ(validate_figure_src(*base, src), expected) << src;

  EXPECT_TRUE(is_strict_component("Fig_1-a.PNG"));
  EXPECT_FALSE(is_strict_component(""));
  EXPECT_FALSE(is_strict_component("f%20"));
  EXPECT_FALSE(is_strict_component("f\u00E9"));
}

TEST(FigureLinks, ListPointsAtTheMirrorWhenTheTextCameFromIt) {
  // The repeated source must come out twice, and the middle one, which resolves under modules/m1,
  // must vanish without disturbing the order.
  const std::vector<std::string> sources = {"../../media/a.png", "media/refused.png", "../../media/a.png"};
  const auto raw = figure_links("osbooks-physics", "m1", sources, std::nullopt);
  const std::string a = std::string(kRaw) + "/openstax/osbooks-physics/main/media/a.png";
  EXPECT_EQ(raw, (std::vector<std::string>{a, a}));
  // The mirror has a path of its own, so this also shows that the repository path is appended
  // after "/books" and does not take its place.
  const auto mirrored = figure_links("osbooks-physics", "m1", sources, std::string("https://mirror.example/books"));
  EXPECT_EQ(mirrored, (std::vector<std::string>{"https://mirror.example/books/openstax/osbooks-physics/main/media/a.png",
                                                "https://mirror.example/books/openstax/osbooks-physics/main/media/a.png"}));

  EXPECT_EQ(figure_list({}), "");
  EXPECT_EQ(figure_list({a}),
            "\n\nFigures in this section \u2014 embed the relevant ones in your reply exactly as written:\n![a.png](" + a +
                ")");
}

}  // namespace
}  // namespace veltrani::tools::openstax
