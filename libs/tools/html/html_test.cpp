/*
 * Feeds HTML through the article extractor and the Markdown converter and compares the resulting
 * text or the refusal message. One saved page is judged by phrases that must be present or absent,
 * small snippets are compared in full, and generated pages of repeated tags probe the nesting
 * limits. Pages meant to cross a limit are sized from its constant, so they still cross it when
 * the constant changes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tools/html/dom.h"
#include "tools/html/markdown.h"
#include "tools/html/readability.h"

namespace veltrani::tools::html {
namespace {

// A file that cannot be opened yields an empty string, which the extractor refuses, so the test
// using it stops at its first assertion.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELTRANI_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Readability, KeepsTheArticleAndDropsThePageAroundIt) {
  auto article = extract_article(fixture("article_page.html"));
  ASSERT_TRUE(article) << article.error();
  EXPECT_EQ(article->title(), "How Tides Work | The Coastal Review");
  // The resolver completes links that start with "/" and answers others with an empty string,
  // which leaves the link target as written.
  std::string md = article->to_markdown([](std::string_view href) {
    return href.starts_with("/") ? "https://coastal.example" + std::string(href) : std::string();
  });
  for (const char* kept : {"# How Tides Work", "## Spring and neap tides", "Twice a day, the sea",
                           "*spring tides*", "**neap tides**",
                           "[guide to moon phases](https://coastal.example/science/moon-phases)",
                           "- Spring tides: new moon and full moon.", "barely notice the tide at all."}) {
    EXPECT_NE(md.find(kept), std::string::npos) << "missing: " << kept << "\n" << md;
  }
  for (const char* dropped : {"TRACKING-SCRIPT", "STYLE-RULE", "Subscribe today", "ACCEPT-COOKIES",
                              "BUY-CHEAP-BOATS", "COMMENT-TEXT", "SIDEBAR-LINK", "NEWSLETTER-PROMO", "FOOTER-TEXT",
                              "Tweet"}) {
    EXPECT_EQ(md.find(dropped), std::string::npos) << "kept: " << dropped << "\n" << md;
  }
}

TEST(Readability, PagesWithoutText) {
  EXPECT_FALSE(extract_article(""));
  // Script source does not count as text, so a page that is filled in by script alone is refused.
  EXPECT_FALSE(extract_article("<html><body><script>render()</script><div id=app></div></body></html>"));
  // One short paragraph is enough; there is no minimum length that would reject it.
  auto tiny = extract_article("<p>Hello.</p>");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->to_markdown(), "Hello.");
}

// Nesting far deeper than any real page is refused before the parser,
// whose time grows with the square of the depth, ever sees it; ordinary
// pages with many elements left open are not.
TEST(Readability, DeepNesting) {
  std::string deep;
  // "<=" makes 1025 divs, one more than the limit of 1024.
  for (std::size_t i = 0; i <= kMaxNesting; ++i) deep += "<div>";
  deep += "deep text";
  EXPECT_EQ(extract_article(deep).error(), "the page is nested too deeply");
  EXPECT_EQ(html_to_markdown(deep).error(), "the page is nested too deeply");
  std::string nested;
  // 300 open elements with html, body and the text make 303 levels, below the tree limit of 400.
  for (std::size_t i = 0; i < 150; ++i) nested += "<div><span>";
  nested += "deep text";
  ASSERT_TRUE(extract_article(nested));
  EXPECT_EQ(extract_article(nested)->to_markdown(), "deep text");

  // Items left open make the tree twice as deep as the tags suggest.
  std::string lists;
  // 210 rounds count as 210 in the tag scan, which skips "li", and pass the limit of 1024. The
  // parsed tree has over 420 levels, so the second check refuses it.
  for (std::size_t i = 0; i < kMaxTreeDepth / 2 + 10; ++i) lists += "<ul><li>";
  EXPECT_EQ(extract_article(lists + "x").error(), "the page is nested too deeply");
  EXPECT_EQ(html_to_markdown(lists + "x").error(), "the page is nested too deeply");
  lists.clear();
  // (400 - 10) / 5 gives 78 rounds, 390 tags in all, so quotes, lists, bold and links are rendered
  // deeply nested while the tree stays within its limit.
  for (std::size_t i = 0; i < (kMaxTreeDepth - 10) / 5; ++i) lists += "<blockquote><ul><li><b><a href=x>";
  EXPECT_TRUE(html_to_markdown(lists + "x"));

  std::string open;
  // No tag here raises the estimate: "li", "p", "br" and "img" are shallow, and the div is inside
  // a comment.
  for (int i = 0; i < 5000; ++i) open += "<li><p>item <br> <img src=x.png><!-- <div> --><script>a<b</script>";
  EXPECT_LT(estimated_depth(open), 10u);
  // The outer div and the section make 2; the self-closed div adds nothing.
  EXPECT_EQ(estimated_depth("<div><div/><section></section></div>"), 2u);
}

TEST(Markdown, Conversions) {
  const std::pair<const char*, const char*> cases[] = {
      {"<h3>Title  <em>here</em></h3><p>One\n   two</p><p>three</p>", "### Title *here*\n\nOne two\n\nthree"},
      {"<ol start=3><li>a</li><li>b<ul><li>c</li></ul></li></ol>", "3. a\n4. b\n\n   - c"},
      {"<blockquote><p>quoted</p><p>more</p></blockquote>", "> quoted\n>\n> more"},
      {"<pre><code>int x;\n  y();\n</code></pre>", "```\nint x;\n  y();\n```"},
      {"<p>use <code>x`y</code> and <code>z</code></p>", "use ``x`y`` and `z`"},
      {"<p><a href=\"/a b\">link</a> <a href=\"#top\">top</a> <a href=\"/x\"></a></p>", "[link](/a%20b) top"},
      {"<p><img src=\"/i.png\" alt=\"pic\"><img src=\"data:image/png;base64,AA\"></p>", "![pic](/i.png)"},
      {"<p>a<br>b</p><hr><p>c</p>", "a\nb\n\n---\n\nc"},
      {"<table><tr><th>k</th><th>v</th></tr><tr><td>a|b</td><td>1</td></tr></table>",
       "| k | v |\n| --- | --- |\n| a\\|b | 1 |"},
      {"<p>x</p><script>bad()</script><style>p{}</style><form><input value=no></form>", "x"},
      {"<p>&lt;tag&gt; &amp; caf&eacute;</p>", "<tag> & caf\xC3\xA9"},
  };
  // A refused page becomes "?", which no row expects, so a refusal fails as a plain mismatch.
  for (const auto& [html, md] : cases) EXPECT_EQ(html_to_markdown(html).value_or("?"), md) << html;
}

}  // namespace
}  // namespace veltrani::tools::html
