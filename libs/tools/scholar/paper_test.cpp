/*
 * Pins down how records are merged, scored, rendered and turned into citation sources, and how the
 * text helpers treat edge cases. The merge tests build small records with paper, pass them in as
 * service groups and check the resulting count, order, scores or fields. The render tests compare
 * whole JSON dumps, so key order counts as well as content. The helpers are mostly checked through
 * tables of input and expected output, with the input or case name printed on failure. Tests share
 * no state and can run in any order.
 */
#include "tools/scholar/paper.h"

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "tools/citation/citation.h"

namespace veltrani::tools::scholar {
namespace {

using citation::Name;
using citation::SourceKind;

// Stores the DOI exactly as given, without normalize_doi, so callers must write it in normalised
// form.
Paper paper(std::string title, std::optional<std::int64_t> year = std::nullopt,
            std::optional<std::string> doi = std::nullopt) {
  Paper p;
  p.title = std::move(title);
  p.year = year;
  p.doi = std::move(doi);
  return p;
}

// Reduces a merged list to its titles, so that one comparison checks order and content.
std::vector<std::string> titles(const std::vector<Paper>& papers) {
  std::vector<std::string> out;
  for (const auto& p : papers) out.push_back(p.title);
  return out;
}

// The rows cover both routes of the duplicate test: two DOIs decide alone, and otherwise title and
// year must both agree.
TEST(Merge, MatchesByDoiElseByTitleAndYear) {
  const struct {
    const char* name;
    Paper a, b;
    bool same;
  } cases[] = {
      {"same DOI, different titles", paper("A", 2019, "10.1/x"), paper("B", 2001, "10.1/x"), true},
      {"different DOIs, same title and year", paper("Tidal", 2019, "10.1/x"), paper("Tidal", 2019, "10.1/y"), false},
      {"one DOI, title and year match", paper("Tidal Energy: A Review!", 2019, "10.1/x"),
       paper("tidal energy a review", 2019), true},
      {"a year against none", paper("Tidal", 2019), paper("Tidal", std::nullopt), false},
      {"no year on either", paper("Tidal"), paper("tidal"), true},
      {"titles that normalise to nothing", paper("???"), paper("!!!"), false},
      {"different years", paper("Tidal", 2019), paper("Tidal", 2020), false},
  };
  for (const auto& c : cases) {
    // The two records go in under different services, so a match has to be found across groups:
    // one result means they were combined, two that they were kept apart.
    auto merged = merge({{Backend::OpenAlex, {c.a}}, {Backend::SemanticScholar, {c.b}}});
    EXPECT_EQ(merged.size(), c.same ? 1u : 2u) << c.name;
  }
}

TEST(Merge, ScoresByWeightRankAndCitations) {
  Paper oa = paper("Dunes", 2020, "10.1/d");
  Paper s2 = paper("Dunes", 2020, "10.1/d");
  auto merged = merge({{Backend::OpenAlex, {oa}}, {Backend::SemanticScholar, {s2}}});
  ASSERT_EQ(merged.size(), 1u);
  // First place in both lists: 1.0/10 from OpenAlex plus 0.8/10 from Semantic Scholar.
  EXPECT_NEAR(merged[0].score, 0.1 + 0.08, 1e-12);
  EXPECT_EQ(merged[0].sources, (std::vector<Backend>{Backend::OpenAlex, Backend::SemanticScholar}));

  // The count sits on the later record alone, so it must be carried over by the merge before the
  // bonus of 0.01 * log10(9 + 1) = 0.01 lifts 0.18 to 0.19.
  s2.citations = 9;
  merged = merge({{Backend::OpenAlex, {oa}}, {Backend::SemanticScholar, {s2}}});
  EXPECT_NEAR(merged[0].score, 0.19, 1e-12);

  // The bonus stops at 0.05, reached at 99,999 citations.
  Paper cited = paper("Cited");
  // The largest 64-bit value: adding one as an integer would wrap to zero and lose the bonus. As a
  // double it gives about 0.19, which is capped at 0.05.
  cited.citations = 18446744073709551615ull;
  merged = merge({{Backend::Crossref, {cited}}});
  EXPECT_NEAR(merged[0].score, 0.05 + 0.05, 1e-12);
}

TEST(Merge, TakesServicesInOrderAndSortsStably) {
  // Crossref listed first is still taken last; equal scores keep the order
  // in which the papers first appeared.
  auto merged = merge({{Backend::Crossref, {paper("c0"), paper("c1")}},
                       {Backend::PubMed, {paper("p0"), paper("p1")}},
                       {Backend::SemanticScholar, {paper("s0"), paper("s1")}},
                       {Backend::OpenAlex, {paper("o0")}}});
  // The scores behind this order are 0.1 for o0, 0.08 for s0 and p0, 0.0727 for s1 and p1, 0.05
  // for c0 and 0.0455 for c1. The ties fall to Semantic Scholar because its group is taken before
  // PubMed's.
  EXPECT_EQ(titles(merged), (std::vector<std::string>{"o0", "s0", "p0", "s1", "p1", "c0", "c1"}));
  EXPECT_EQ(merged[5].sources, std::vector<Backend>{Backend::Crossref});

  // A paper that already names its sources keeps them.
  Paper listed = paper("x");
  // Differs from the group's service on purpose, to show that the group fills in an empty list and
  // does not replace a given one.
  listed.sources = {Backend::PubMed};
  merged = merge({{Backend::OpenAlex, {listed}}});
  EXPECT_EQ(merged[0].sources, std::vector<Backend>{Backend::PubMed});
}

// Three records share a DOI, so they merge although their titles and years disagree, and each
// field can be traced to the record it came from.
TEST(Merge, CombinesFieldByField) {
  Paper a = paper("  ", 2019, "10.1/x");
  a.authors = {"Ada Rivera", "Ben Osei"};
  a.citations = 5;
  a.venue = "journal of coastal studies";
  a.volume = "1";
  a.pages = "1-2";
  a.is_oa = false;
  a.tldr = "first";

  Paper b = paper("Dunes", 2021, "10.1/x");
  b.authors = {"Someone Else"};
  // Two names fit the two authors of the first record, so they are taken although this record's
  // own author list is not.
  b.names = {Name::create("Rivera", "Ada"), Name::create("Osei", "Ben")};
  b.citations = 3;
  // Differs from the first venue in case alone, like the Crossref one below, to show that the
  // service matters and not just the spelling.
  b.venue = "Journal of Coastal Studies";
  b.tldr = "second";
  b.abstract_text = "Abstract.";
  b.is_oa = true;

  Paper c = paper("Other title", std::nullopt, "10.1/x");
  c.citations = 40;
  c.venue = "Journal Of Coastal Studies";
  c.volume = "12";
  c.issue = "3";
  c.pages = "45-67";
  c.names = {Name::create("Lund", "Cy")};

  auto merged = merge({{Backend::OpenAlex, {a}}, {Backend::SemanticScholar, {b}}, {Backend::Crossref, {c}}});
  ASSERT_EQ(merged.size(), 1u);
  const Paper& m = merged[0];
  EXPECT_EQ(m.title, "Dunes");  // a blank title is replaced
  EXPECT_EQ(m.year, 2019);
  // The largest of 5, 3 and 40, not the first one seen.
  EXPECT_EQ(m.citations, 40u);
  EXPECT_EQ(m.authors, a.authors);
  EXPECT_EQ(m.names, b.names);  // as many names as authors
  EXPECT_EQ(m.tldr, "first");
  EXPECT_EQ(m.abstract_text, "Abstract.");
  // The first record says false and the second true; true wins whatever the order.
  EXPECT_EQ(m.is_oa, true);
  // Crossref's volume, issue and pages win; its venue only where the two
  // differ in case alone (Semantic Scholar's did not replace OpenAlex's).
  EXPECT_EQ(m.venue, "Journal Of Coastal Studies");
  EXPECT_EQ(m.volume, "12");
  EXPECT_EQ(m.issue, "3");
  EXPECT_EQ(m.pages, "45-67");
  EXPECT_EQ(m.sources, (std::vector<Backend>{Backend::OpenAlex, Backend::SemanticScholar, Backend::Crossref}));

  // A Crossref venue that differs in more than case does not replace.
  Paper d = paper("T", 2000, "10.1/z");
  d.venue = "Coastal Studies";
  Paper e = paper("T", 2000, "10.1/z");
  e.venue = "Journal of Coastal Studies";
  EXPECT_EQ(merge({{Backend::OpenAlex, {d}}, {Backend::Crossref, {e}}})[0].venue, "Coastal Studies");

  // Structured names whose count differs from the display names are not taken.
  Paper f = paper("T", 2000, "10.1/n");
  // Two display names against one structured name: accepting it would leave the second author
  // without a partner.
  f.authors = {"A One", "B Two"};
  Paper g = f;
  g.names = {Name::create("One", "A")};
  EXPECT_TRUE(merge({{Backend::OpenAlex, {f}}, {Backend::Crossref, {g}}})[0].names.empty());
}

// The first record sets nearly all fields, the second leaves most unset or blank.
TEST(Render, KeysInOrderAndOnlyWhenSet) {
  Paper p = paper("  Tidal \n energy  ", 2020, "10.1234/abc");
  p.authors = {"Ada Rivera", "Ben Osei", "Cy Lund", "Dee Moss"};
  p.venue = "Journal";
  p.oa_pdf = "https://x.test/a.pdf";
  // Set beside the PDF link, yet missing from the expected text, since the PDF takes precedence.
  p.oa_url = "https://x.test/a";
  p.citations = 7;
  p.tldr = "  Short. ";
  p.abstract_text = "An   abstract.";
  // An empty id is still written, because render asks whether the field is set and not whether it
  // is blank.
  p.pmid = "";
  p.sources = {Backend::OpenAlex, Backend::PubMed};
  EXPECT_EQ(render(p, 600).dump(),
            R"({"title":"Tidal energy","authors":"Ada Rivera, Ben Osei, Cy Lund et al.","year":2020,)"
            R"("venue":"Journal","doi":"https://doi.org/10.1234/abc","oaPdf":"https://x.test/a.pdf","citations":7,)"
            R"("tldr":"Short.","abstract":"An abstract.","pmid":"","sources":["OpenAlex","PubMed"]})");

  Paper bare = paper("T");
  bare.venue = "  ";
  bare.tldr = " ";
  bare.abstract_text = "";
  bare.oa_url = "https://x.test/landing";
  EXPECT_EQ(render(bare, 600).dump(), R"({"title":"T","oaUrl":"https://x.test/landing","sources":[]})");

  bare.work_type = "journal-article";
  auto cited = render_cited(bare, 600, citation::CitationStyle::Mla);
  EXPECT_EQ(cited["type"], "journal-article");
  EXPECT_EQ(cited["citation"], citation::citation(bare.citation_source(), citation::CitationStyle::Mla));
  // The last element of the object must be the citation, which fixes its place after the type.
  EXPECT_EQ(cited.back(), cited["citation"]);
  EXPECT_FALSE(render_cited(paper("T"), 600, citation::CitationStyle::Apa).contains("type"));
}

TEST(CitationSource, FromPaperFields) {
  Paper p = paper(" Tidal\tenergy ", 2020, "10.1234/abc");
  // "PhD" alone yields no name and drops out, and "Marsh, Rosa" is read with the family name
  // first, so three display names become two.
  p.authors = {"Ada Rivera", "PhD", "Marsh, Rosa"};
  p.venue = "  Journal  of Coastal Studies ";
  p.publisher = " ";
  p.volume = "12";
  p.issue = "3";
  p.pages = "45-67";
  // Present together with a DOI, so no PubMed link may appear until the DOI is reset below.
  p.pmid = "123";
  p.editors = {Name::create("Osei", "Ben")};
  auto s = p.citation_source();
  EXPECT_EQ(s.kind, SourceKind::Article);
  EXPECT_EQ(s.title, "Tidal energy");
  EXPECT_EQ(s.authors, (std::vector<Name>{Name::create("Rivera", "Ada"), Name::create("Marsh", "Rosa")}));
  EXPECT_EQ(s.editors, p.editors);
  EXPECT_EQ(s.date, (citation::Date{2020, std::nullopt, std::nullopt}));
  EXPECT_EQ(s.container, "Journal of Coastal Studies");
  EXPECT_EQ(s.publisher, std::nullopt);
  EXPECT_EQ(s.pages, "45\u201367");
  EXPECT_EQ(s.doi, "10.1234/abc");
  EXPECT_EQ(s.url, std::nullopt);  // the DOI is the link

  // One structured name now replaces all the display names, even though their numbers differ.
  p.names = {Name::create("Rivera", "A.")};
  p.doi.reset();
  // Written with a capital to show that the type word is matched without regard to case.
  p.work_type = "Book";
  s = p.citation_source();
  EXPECT_EQ(s.kind, SourceKind::Book);
  EXPECT_EQ(s.authors, p.names);
  EXPECT_EQ(s.container, std::nullopt);  // a book is its own container
  EXPECT_EQ(s.url, "https://pubmed.ncbi.nlm.nih.gov/123/");

  p.work_type = "book-chapter";
  // A blank id counts as none; otherwise the link would be the PubMed base with no article behind
  // it.
  p.pmid = "  ";
  s = p.citation_source();
  EXPECT_EQ(s.kind, SourceKind::Chapter);
  EXPECT_EQ(s.container, "Journal of Coastal Studies");
  EXPECT_EQ(s.url, std::nullopt);
}

TEST(Normalize, Dois) {
  // The rows cover prefix removal, trimming and lower-casing, then the ways a text fails: no
  // slash, a wrong or empty registrant, an empty suffix, or white space inside.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" DOI:10.1234/ABC.5 ", "10.1234/abc.5"},
      {"https://doi.org/10.1234/X", "10.1234/x"},
      {"http://dx.doi.org/ 10.1/x", "10.1/x"},
      {"doi: 10.1/x", "10.1/x"},
      {"HTTPS://DOI.ORG/10.1/x", std::nullopt},  // the prefix is matched exactly
      {"10.1002/(SICI)1097-4636", "10.1002/(sici)1097-4636"},
      {"10.1/\xC3\x89t\xC3\xA9", "10.1/\xC3\x89t\xC3\xA9"},  // non-ASCII keeps its case
      {"10.1234", std::nullopt},
      {"11.1234/x", std::nullopt},
      {"10.12a/x", std::nullopt},
      {"10./x", std::nullopt},
      {"10.1/", std::nullopt},
      {"10.1/x y", std::nullopt},
      {"10.1/x\xC2\xA0y", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_doi(in), out) << in;
}

TEST(Normalize, TitlesAuthorsKinds) {
  EXPECT_EQ(normalize_title("Tidal Energy: A Review!"), "tidal energy a review");
  // The literals are split because a hex escape swallows following hex digits: "\x9Cber" would
  // read on into "be". The dash turns into a space, while the superscript two counts as
  // alphanumeric and stays.
  EXPECT_EQ(normalize_title("  \xC3\x9C" "ber  WELLEN\xE2\x80\x94" "2\xC2\xB2 "), "\xC3\xBC" "ber wellen 2\xC2\xB2");
  EXPECT_EQ(normalize_title("???"), "");

  EXPECT_EQ(format_authors({}), "");
  // Three names are still listed in full; "et al." starts with the fourth.
  EXPECT_EQ(format_authors({"A", "B", "C"}), "A, B, C");
  EXPECT_EQ(format_authors({"Ada Rivera", "Ben Osei", "Cy Lund", "Dee Moss"}), "Ada Rivera, Ben Osei, Cy Lund et al.");

  const std::pair<std::string, SourceKind> kinds[] = {
      {"BOOK-CHAPTER", SourceKind::Chapter}, {"journal-article", SourceKind::Article},
      {"monograph", SourceKind::Book},       {"edited-book", SourceKind::EditedBook},
      {"BookSection", SourceKind::Chapter},  {"", SourceKind::Article},
  };
  for (const auto& [type, kind] : kinds) EXPECT_EQ(work_kind(type), kind) << type;
}

TEST(Normalize, BiomedicalQueries) {
  // Covers whole words, stems, a word that ends at punctuation and one that ends with the text.
  const std::pair<std::string, bool> cases[] = {
      {"CRISPR gene editing", true},
      {"Antibiotic resistance in soil", true},
      {"tumour growth", true},
      {"mRNA vaccines", true},
      {"DNA", true},
      {"the genesis of dunes", false},  // "genesis" is neither a word nor a stem
      {"tidal energy", false},
      {"dunes;cancer", true},
      {"\xC3\x9C" "BER IMMUNIT\xC3\x84T", true},  // lower-cased before matching
      {"", false},
  };
  for (const auto& [text, bio] : cases) EXPECT_EQ(reads_biomedical(text), bio) << text;
}

TEST(Truncate, CutsAtAWordInTheSecondHalf) {
  // Below the limit the white space is collapsed and no ellipsis is added.
  EXPECT_EQ(truncate_text("  short   text ", 300), "short text");

  std::string words;
  while (words.size() < 500) words += "lorem ipsum, ";
  // The phrase is 13 characters long, so 23 repeats fill 299 and their last space sits at 298,
  // past the half-way mark of 150. The cut falls there and the comma before it is stripped, which
  // leaves "ipsum" at the end.
  const std::string cut = truncate_text(words, 300);
  EXPECT_TRUE(cut.ends_with("ipsum\u2026") || cut.ends_with("lorem\u2026")) << cut;
  // One more than the limit, for the ellipsis.
  EXPECT_LE(core::utf8::scalar_count(cut), 301u);
  EXPECT_GT(core::utf8::scalar_count(cut), 150u);

  // Without a space to fall back on, the word itself is cut at the limit.
  EXPECT_EQ(truncate_text(std::string(400, 'w'), 300), std::string(300, 'w') + "\u2026");
  // The first nine characters are "ab cd.;:,". Their space is at 2, which is not past 9 / 2 = 4,
  // so the cut stays and the trailing punctuation goes.
  EXPECT_EQ(truncate_text("ab cd.;:, ef", 9), "ab cd\u2026");

  // The half-way test counts characters, not bytes: the only space of this
  // text sits at character 60, so the cut keeps all 300 characters.
  std::string cjk;
  // This character takes three bytes, so the space lies at byte 180 but character 60. Measured in
  // bytes it would pass the mark of 150 and shorten the text.
  for (int i = 0; i < 60; ++i) cjk += "\xE5\xAD\x97";
  cjk += ' ';
  for (int i = 0; i < 400; ++i) cjk += "\xE5\xAD\x97";
  EXPECT_EQ(core::utf8::scalar_count(truncate_text(cjk, 300)), 301u);
}

}  // namespace
}  // namespace veltrani::tools::scholar
