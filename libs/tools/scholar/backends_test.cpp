/*
 * Checks the scholarly backends without a network: request builders are compared with complete
 * URLs, and parsers are fed fixture files and small inline bodies. The URL tests come first, then
 * one group per service, then the SearchQuery filter. Fixtures cover realistic records, while the
 * inline bodies pin the edges: missing lists, mistyped fields, and answers that are not JSON or
 * not PubMed XML. Expected values separate "unknown" (nullopt) from known values such as 0, false
 * or an empty string, and that difference is part of what the parsers promise.
 */
#include "tools/scholar/backends.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace veltrani::tools::scholar {
namespace {

using citation::Name;

// Reads a whole test data file as raw bytes. A file that can't be opened gives an empty string, so
// a wrong path shows up as a failed parse or count in the calling test.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELTRANI_TESTDATA_DIR) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Used only for the long field lists. The search text and filters in the expected URLs are written
// out already encoded, so they do not depend on this function.
std::string enc(std::string_view s) { return form::encode(s); }

// The default limit of 5 differs from SearchQuery's own 8, so a builder that ignored the caller's
// limit would produce a different URL.
SearchQuery query(std::string text, std::optional<std::int64_t> from = std::nullopt,
                  std::optional<std::int64_t> to = std::nullopt, bool oa = false, std::uint32_t limit = 5) {
  return SearchQuery{std::move(text), from, to, oa, limit};
}

TEST(SearchUrls, QueryPairsInTheServicesOrder) {
  // The expected URLs are built from these same constants, so an accidental edit to a field list
  // would pass the comparisons below. The lengths catch an edit that changes the size; update them
  // together with the list.
  EXPECT_EQ(kOpenAlexSelect.size(), 161u);
  EXPECT_EQ(kS2Fields.size(), 103u);
  EXPECT_EQ(kCrossrefSelect.size(), 162u);
  const std::string oa_select = "&select=" + enc(kOpenAlexSelect);
  const std::string s2_fields = "&fields=" + enc(kS2Fields);
  const std::string cr_select = "&select=" + enc(kCrossrefSelect);

  // The same year bounds take a different form for each service. OpenAlex gets full dates, so 2019
  // to 2021 becomes 2019-01-01 and 2021-12-31. Semantic Scholar gets one range whose open side
  // stays blank, "2019-" or "-2020". Crossref gets bare years. PubMed is sent both ends, so a
  // missing one is filled with 1800 or 3000. The open access flag becomes a filter, a bare
  // parameter or an extra search term, but leaves no trace in a Crossref URL, as its plain case
  // shows by setting it.
  const struct {
    std::string name;
    UrlOrError url;
    std::string expected;
  } cases[] = {
      {"OpenAlex, plain", openalex_search_url("https://oa.test", query("coastal dunes & tides")),
       "https://oa.test/works?search=coastal+dunes+%26+tides&per-page=5" + oa_select},
      {"OpenAlex, trailing slashes", openalex_search_url("https://oa.test//", query("coastal dunes & tides")),
       "https://oa.test/works?search=coastal+dunes+%26+tides&per-page=5" + oa_select},
      {"OpenAlex, every filter", openalex_search_url("https://oa.test", query("x", 2019, 2021, true, 20)),
       "https://oa.test/works?search=x&per-page=20" + oa_select +
           "&filter=from_publication_date%3A2019-01-01%2Cto_publication_date%3A2021-12-31%2Cis_oa%3Atrue"},
      {"OpenAlex, an upper year and open access",
       openalex_search_url("https://oa.test", query("x", std::nullopt, 2020, true)),
       "https://oa.test/works?search=x&per-page=5" + oa_select +
           "&filter=to_publication_date%3A2020-12-31%2Cis_oa%3Atrue"},
      {"Semantic Scholar, plain", s2_search_url("https://s2.test/", query("x")),
       "https://s2.test/graph/v1/paper/search?query=x&limit=5" + s2_fields},
      {"Semantic Scholar, both years", s2_search_url("https://s2.test", query("x", 2019, 2023)),
       "https://s2.test/graph/v1/paper/search?query=x&limit=5" + s2_fields + "&year=2019-2023"},
      {"Semantic Scholar, a lower year", s2_search_url("https://s2.test", query("x", 2019)),
       "https://s2.test/graph/v1/paper/search?query=x&limit=5" + s2_fields + "&year=2019-"},
      {"Semantic Scholar, an upper year and open access",
       s2_search_url("https://s2.test", query("x", std::nullopt, 2020, true)),
       "https://s2.test/graph/v1/paper/search?query=x&limit=5" + s2_fields + "&year=-2020&openAccessPdf"},
      {"Crossref, plain", crossref_search_url("https://cr.test", query("x", std::nullopt, std::nullopt, true)),
       "https://cr.test/works?query=x&rows=5" + cr_select},
      {"Crossref, years", crossref_search_url("https://cr.test", query("x", 2019, 2021)),
       "https://cr.test/works?query=x&rows=5" + cr_select + "&filter=from-pub-date%3A2019%2Cuntil-pub-date%3A2021"},
      {"PubMed, plain", pubmed_esearch_url("https://pm.test/entrez/eutils/", query("query")),
       "https://pm.test/entrez/eutils/esearch.fcgi?db=pubmed&term=query&retmax=5&retmode=json&sort=relevance"},
      {"PubMed, years and open access", pubmed_esearch_url("https://pm.test/e", query("query", 2019, 2021, true)),
       "https://pm.test/e/esearch.fcgi?db=pubmed&term=%28query%29+AND+free+full+text%5Bsb%5D&retmax=5"
       "&retmode=json&sort=relevance&datetype=pdat&mindate=2019&maxdate=2021"},
      {"PubMed, a lower year", pubmed_esearch_url("https://pm.test/e", query("q", 2019)),
       "https://pm.test/e/esearch.fcgi?db=pubmed&term=q&retmax=5&retmode=json&sort=relevance"
       "&datetype=pdat&mindate=2019&maxdate=3000"},
      {"PubMed, an upper year", pubmed_esearch_url("https://pm.test/e", query("q", std::nullopt, 1990)),
       "https://pm.test/e/esearch.fcgi?db=pubmed&term=q&retmax=5&retmode=json&sort=relevance"
       "&datetype=pdat&mindate=1800&maxdate=1990"},
      {"PubMed fetch", pubmed_efetch_url("https://pm.test/e", {"123", "456"}),
       "https://pm.test/e/efetch.fcgi?db=pubmed&id=123%2C456&retmode=xml"},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT, because the next line dereferences the result. The case name
    // tells which row failed.
    ASSERT_TRUE(c.url.has_value()) << c.name << ": " << c.url.error();
    EXPECT_EQ(*c.url, c.expected) << c.name;
  }
}

TEST(WorkUrls, EveryDoiPieceIsOneEncodedSegment) {
  const std::string select = "?select=" + enc(kOpenAlexSelect);
  // Pairs of a DOI and the path it must give. Dot segments are removed without taking their parent
  // along: "10.1/../../admin" keeps "10.1" and gives "/10.1/admin", where ordinary path resolution
  // would climb to "/admin". Empty segments stay, as in "a//b". An already encoded "%2e" has its
  // percent sign encoded again, so one round of decoding gives back the literal text and not a
  // dot.
  const std::pair<std::string, std::string> cases[] = {
      {"10.1234/abc.5", "/10.1234/abc.5"},
      {"10.1002/(sici)1097-4636(199907)", "/10.1002/(sici)1097-4636(199907)"},
      // Nothing in a DOI can start a query or fragment, escape, or climb.
      {"10.1/x?select=y#z", "/10.1/x%3Fselect=y%23z"},
      {"10.1/%2e%2e/admin", "/10.1/%252e%252e/admin"},
      {"10.1/../../admin", "/10.1/admin"},
      {"10.1/./x", "/10.1/x"},
      {"10.1/a//b", "/10.1/a//b"},
      {"10.1/a\\b c\"<>`{}", "/10.1/a%5Cb%20c%22%3C%3E%60%7B%7D"},
      {"10.1/\xC3\xA9t\xC3\xA9", "/10.1/%C3%A9t%C3%A9"},
  };
  for (const auto& [doi, path] : cases) {
    auto openalex = openalex_work_url("https://oa.test/", doi);
    ASSERT_TRUE(openalex.has_value()) << openalex.error();
    // OpenAlex puts "doi:" directly before the first segment, so the leading slash of `path` is
    // cut: "/10.1/x" becomes "/works/doi:10.1/x".
    const std::string oa_path = "/works/doi:" + path.substr(1);
    EXPECT_EQ(*openalex, "https://oa.test" + oa_path + select) << doi;
    // This base has a path of its own and two trailing slashes: "/api" must survive and the
    // slashes must not double up. Unlike the OpenAlex address, the Crossref one carries no select
    // parameter.
    auto crossref = crossref_work_url("https://cr.test/api//", doi);
    ASSERT_TRUE(crossref.has_value()) << crossref.error();
    EXPECT_EQ(*crossref, "https://cr.test/api/works" + path) << doi;
  }
}

TEST(Urls, BadEndpoints) {
  // The reason is taken from Url::parse on the joined text, so the test pins the message format
  // without fixing the parser's wording.
  EXPECT_EQ(openalex_search_url("not a url", query("x")),
            std::unexpected(std::string("bad endpoint not a url: ") + Url::parse("not a url/works").error()));
  EXPECT_EQ(s2_search_url("", query("x")).error().rfind("bad endpoint : ", 0), 0u);
  // An opaque URL parses but has no path segments to append to, so the message ends after the base
  // with no reason. The check runs only if Url reports such a path for this input.
  auto opaque = Url::parse("mailto:someone@example.test");
  if (opaque && opaque->has_opaque_path()) {
    EXPECT_EQ(crossref_work_url("mailto:someone@example.test", "10.1/x"),
              std::unexpected(std::string("bad endpoint mailto:someone@example.test")));
  }
}

TEST(ParseOpenAlex, SearchBody) {
  auto papers = parse_openalex_search(fixture("openalex_search.json"));
  ASSERT_TRUE(papers.has_value()) << papers.error();
  // The count has to hold before the records are indexed, so a mismatch ends the test here.
  ASSERT_EQ(papers->size(), 3u);

  const Paper& a = (*papers)[0];
  // The inner run of spaces survives: this parser does not collapse white space in titles.
  EXPECT_EQ(a.title, "Migration of coastal   dunes");
  EXPECT_EQ(a.work_type, "article");
  EXPECT_EQ(a.venue, "Journal of Coastal Studies");
  EXPECT_EQ(a.authors, (std::vector<std::string>{"Ada Rivera", "Ben Osei"}));
  EXPECT_EQ(a.year, 2019);
  EXPECT_EQ(a.publisher, "Harbor Press");
  EXPECT_EQ(a.volume, "12");
  EXPECT_EQ(a.issue, "3");
  EXPECT_EQ(a.pages, "45-67");
  EXPECT_EQ(a.doi, "10.1234/dunes.2019.7");
  EXPECT_EQ(a.oa_pdf, "https://harbor.example/dunes.pdf");
  EXPECT_EQ(a.oa_url, "https://harbor.example/dunes");
  EXPECT_EQ(a.is_oa, true);
  // Positions in document order; the first word listed at a position wins,
  // positions past 9999 are dropped.
  EXPECT_EQ(a.abstract_text, "Dunes migrate landward when winds persist; they migrate slowly.");
  EXPECT_EQ(a.citations, 42u);
  EXPECT_EQ(a.references, 31u);
  EXPECT_EQ(a.sources, std::vector<Backend>{Backend::OpenAlex});

  const Paper& chapter = (*papers)[1];
  EXPECT_EQ(chapter.title, "Sediment budgets of barrier islands");  // from display_name
  EXPECT_EQ(chapter.venue, "Handbook of Coasts");                   // a chapter's raw source name
  EXPECT_EQ(chapter.pages, "5");
  EXPECT_EQ(chapter.is_oa, false);
  EXPECT_EQ(chapter.doi, std::nullopt);
  EXPECT_EQ(chapter.publisher, std::nullopt);
  EXPECT_EQ(chapter.abstract_text, std::nullopt);
  // A count of zero is kept as a known value, while the missing reference count on the next line
  // stays unset.
  EXPECT_EQ(chapter.citations, 0u);
  EXPECT_EQ(chapter.references, std::nullopt);

  // Mistyped fields stay empty.
  const Paper& odd = (*papers)[2];
  EXPECT_EQ(odd.title, "Wave climate");
  EXPECT_EQ(odd.doi, std::nullopt);
  EXPECT_EQ(odd.year, std::nullopt);
  EXPECT_EQ(odd.is_oa, std::nullopt);
  EXPECT_EQ(odd.citations, std::nullopt);
  EXPECT_EQ(odd.pages, std::nullopt);  // a last page alone is no range

  // Valid JSON without the results list is an error, not an empty result, so a changed or failed
  // answer can't pass for "nothing found".
  EXPECT_EQ(parse_openalex_search("{\"meta\":{}}"), std::unexpected(std::string("response had no results list")));
  auto html = parse_openalex_search("<html>busy</html>");
  ASSERT_FALSE(html.has_value());
  // Only the prefix is compared, because the rest of the message comes from the JSON parser.
  EXPECT_EQ(html.error().rfind("unparseable response: ", 0), 0u);
}

// The index maps each word to the positions where it stands, and the text is rebuilt by ordering
// the positions. In the first case "the" takes 0 and 3 and "cat" takes 1, which gives "the cat
// the" although position 2 is empty.
TEST(ParseOpenAlex, AbstractIndex) {
  auto rebuild = [](const char* json) { return reconstruct_abstract(core::parse_json(json).value()); };
  EXPECT_EQ(rebuild(R"({"the":[0,3],"cat":[1]})"), "the cat the");
  // "a" and "b" both claim position 0; the one listed first keeps it and "b" disappears.
  EXPECT_EQ(rebuild(R"({"a":[0],"b":[0],"c":[5]})"), "a c");  // a gap leaves no mark
  // None of these entries yields a usable position: 10000 is beyond the limit, "x" is not a list,
  // and the rest are negative, fractional or text. With no word left the result is nullopt, not an
  // empty string.
  EXPECT_EQ(rebuild(R"({"a":[10000],"b":"x","c":[-1, 1.5, "2"]})"), std::nullopt);
  EXPECT_EQ(rebuild(R"([["a",0]])"), std::nullopt);
  EXPECT_EQ(rebuild("null"), std::nullopt);
}

TEST(ParseSemanticScholar, SearchBody) {
  auto papers = parse_s2_search(fixture("s2_search.json"));
  ASSERT_TRUE(papers.has_value()) << papers.error();
  ASSERT_EQ(papers->size(), 2u);
  const Paper& a = (*papers)[0];
  EXPECT_EQ(a.title, "Migration of coastal dunes");
  EXPECT_EQ(a.oa_pdf, "https://harbor.example/dunes.pdf");
  EXPECT_EQ(a.is_oa, true);
  EXPECT_EQ(a.work_type, "article");
  EXPECT_EQ(a.volume, "12");
  EXPECT_EQ(a.issue, "3");
  EXPECT_EQ(a.pages, "45-67");
  EXPECT_EQ(a.authors, (std::vector<std::string>{"Ada Rivera", "Ben Osei"}));
  EXPECT_EQ(a.year, 2019);
  EXPECT_EQ(a.venue, "Journal of Coastal Studies");
  EXPECT_EQ(a.doi, "10.1234/dunes.2019.7");
  EXPECT_EQ(a.abstract_text, "Dunes migrate landward when winds persist.");
  EXPECT_EQ(a.tldr, "Dunes move with the wind.");
  EXPECT_EQ(a.citations, 40u);
  EXPECT_EQ(a.pmid, "31000001");
  EXPECT_EQ(a.sources, std::vector<Backend>{Backend::SemanticScholar});

  const Paper& b = (*papers)[1];
  EXPECT_EQ(b.work_type, "book-section");
  EXPECT_EQ(b.volume, "12 A");
  EXPECT_EQ(b.issue, std::nullopt);
  EXPECT_EQ(b.venue, std::nullopt);
  // With no sign of an open copy the flag stays unset; it is not turned into false.
  EXPECT_EQ(b.is_oa, std::nullopt);

  // A body without a result list counts as zero papers here, unlike the OpenAlex and Crossref
  // searches, which report an error for it.
  EXPECT_EQ(parse_s2_search("{\"total\":0}"), std::vector<Paper>{});
  auto html = parse_s2_search("<!doctype html><p>Too many requests</p>");
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error().rfind("unparseable response: ", 0), 0u);

  // The title is needed because a record without one yields no paper, and the .value() call on the
  // result would then throw.
  auto types = [](const char* json) {
    return parse_s2_paper(core::parse_json(json).value()).value().work_type;
  };
  // "Book" decides the type although "Review" is listed first, so the choice does not simply take
  // the first entry. Lists that are empty or hold no strings leave the type unset.
  EXPECT_EQ(types(R"({"title":"t","publicationTypes":["Review","Book"]})"), "book");
  EXPECT_EQ(types(R"({"title":"t","publicationTypes":[]})"), std::nullopt);
  EXPECT_EQ(types(R"({"title":"t","publicationTypes":[1, null]})"), std::nullopt);
}

TEST(ParseCrossref, SearchAndWorkBodies) {
  auto papers = parse_crossref_search(fixture("crossref_search.json"));
  ASSERT_TRUE(papers.has_value()) << papers.error();
  ASSERT_EQ(papers->size(), 2u);
  const Paper& a = (*papers)[0];
  EXPECT_EQ(a.title, "Migration of Coastal Dunes");
  // `names` keeps the structured parts and `authors` the display form of the same people in the
  // same order. A group has no given name, so it is a Name with only its first member set.
  EXPECT_EQ(a.names, (std::vector<Name>{Name::create("Rivera", "Ada"), Name::create("Osei", "Ben"),
                                        Name{"Coastal Research Group", std::nullopt, std::nullopt}}));
  EXPECT_EQ(a.authors, (std::vector<std::string>{"Ada Rivera", "Ben Osei", "Coastal Research Group"}));
  EXPECT_EQ(a.year, 2019);  // a null issued year falls back to published
  EXPECT_EQ(a.venue, "Journal of Coastal Studies");
  EXPECT_EQ(a.work_type, "journal-article");
  EXPECT_EQ(a.publisher, "Harbor Press");
  EXPECT_EQ(a.volume, "12");
  EXPECT_EQ(a.issue, "3");
  EXPECT_EQ(a.pages, "45-67");
  EXPECT_EQ(a.doi, "10.1234/dunes.2019.7");
  EXPECT_EQ(a.abstract_text, "Dunes migrate landward & slowly.");
  EXPECT_EQ(a.citations, 44u);
  EXPECT_EQ(a.references, std::nullopt);  // "references-count" is there, as null
  EXPECT_EQ(a.sources, std::vector<Backend>{Backend::Crossref});

  const Paper& b = (*papers)[1];
  EXPECT_EQ(b.editors, std::vector<Name>{Name::create("Lund", "Cy")});
  // Editors are kept in their own list and do not stand in for missing authors.
  EXPECT_TRUE(b.authors.empty());
  EXPECT_EQ(b.isbn, "978-0-00-000000-2");
  EXPECT_EQ(b.abstract_text, "results");
  EXPECT_EQ(b.references, 12u);
  EXPECT_EQ(b.place, "Boston");

  auto work = parse_crossref_work(fixture("crossref_work.json"));
  ASSERT_TRUE(work.has_value()) << work.error();
  EXPECT_EQ(work->title, "Sediment budgets of barrier islands");
  EXPECT_EQ(work->references, 12u);
  EXPECT_EQ(work->abstract_text, "Barrier islands keep their sand.");

  EXPECT_EQ(parse_crossref_search(R"({"message":{}})"), std::unexpected(std::string("response had no items list")));
  // When one work is asked for, a missing title is an error, since there is no other record to
  // return. A title of blanks counts as missing, as the next case shows.
  EXPECT_EQ(parse_crossref_work(R"({"status":"ok"})"), std::unexpected(std::string("the record had no title")));
  EXPECT_EQ(parse_crossref_work(R"({"message":{"title":[" "]}})"),
            std::unexpected(std::string("the record had no title")));
  EXPECT_EQ(parse_crossref_work("Resource not found.").error().rfind("unparseable response: ", 0), 0u);
}

TEST(ParseCrossref, MarkupAndHelpers) {
  // Tags turn into spaces, so neighbouring elements don't run together; the cost is that
  // "a<jats:italic>b</jats:italic>c" comes out as "a b c". Entities are decoded. The heading word
  // is dropped in either case, but only when text follows it, so a lone "Abstract" stays.
  const std::pair<std::string, std::string> markup[] = {
      {"<jats:title>Abstract</jats:title><jats:p>Cells &amp; tissues</jats:p>", "Cells & tissues"},
      {"<p>ABSTRACT results</p>", "results"},
      {"Abstract", "Abstract"},
      {"<jats:p>a<jats:italic>b</jats:italic>c</jats:p>", "a b c"},
      {"plain  text", "plain text"},
      {"", ""},
  };
  for (const auto& [in, out] : markup) EXPECT_EQ(markup_text(in), out) << in;

  // Each key covers one rule of first_str: "a" skips the blank entry and trims "  x  " to "x", "b"
  // is a plain string and not a list, and "c" skips the number to reach "z".
  const auto obj = core::parse_json(R"({"a":["", "  x  ", "y"],"b":"text","c":[1,"z"]})").value();
  EXPECT_EQ(first_str(obj, "a"), "x");
  EXPECT_EQ(first_str(obj, "b"), std::nullopt);
  EXPECT_EQ(first_str(obj, "c"), "z");
  EXPECT_EQ(first_str(obj, "missing"), std::nullopt);
  EXPECT_EQ(flat("  a \n\t b  "), "a b");

  // An entry needs a non-blank family name or organisation name. A given name alone is dropped,
  // and so is the last entry, whose fields are only blanks; the remaining two keep their order.
  const auto people = core::parse_json(R"([{"given":"Only"},{"name":"Org"},{"family":"F"},{"family":" ","name":" "}])").value();
  EXPECT_EQ(crossref_names(&people),
            (std::vector<Name>{Name{"Org", std::nullopt, std::nullopt}, Name::create("F", "")}));
  // A null pointer stands for an absent list and gives no names.
  EXPECT_TRUE(crossref_names(nullptr).empty());
}

TEST(ParsePubmed, IdsAndRecords) {
  EXPECT_EQ(parse_pubmed_esearch(fixture("pubmed_esearch.json")), (std::vector<std::string>{"31000001", "31000002"}));
  EXPECT_EQ(parse_pubmed_esearch(R"({"esearchresult":{"ERROR":"x"}})"),
            std::unexpected(std::string("response had no id list")));

  auto papers = parse_pubmed_efetch(fixture("pubmed_efetch.xml"));
  // parse_pubmed_efetch has no error channel, so the number of papers is the only sign that the
  // XML was understood.
  ASSERT_EQ(papers.size(), 2u);
  const Paper& a = papers[0];
  EXPECT_EQ(a.title, "Microbial mats on dunes.");
  EXPECT_EQ(a.abstract_text, "BACKGROUND: We study mats. Unlabelled & plain.");
  EXPECT_EQ(a.names, (std::vector<Name>{Name::create("Smith", "John"), Name::create("M\xC3\xBCller", "J"),
                                        Name{"Dune Consortium", std::nullopt, std::nullopt}}));
  // The display form uses family name and initials, while `names` above holds the given name where
  // the record has one: "Smith JA" beside "John".
  EXPECT_EQ(a.authors, (std::vector<std::string>{"Smith JA", "M\xC3\xBCller J", "Dune Consortium"}));
  EXPECT_EQ(a.doi, "10.1234/mats.1");  // the article's own location, before the id list
  // The link is built from the record's PubMed Central id on top of kPmcBase, and the open access
  // flag is set along with it. The second record, with a blank id, has neither.
  EXPECT_EQ(a.oa_url, "https://pmc.ncbi.nlm.nih.gov/articles/PMC7000001/");
  EXPECT_EQ(a.is_oa, true);
  EXPECT_EQ(a.year, 1998);  // from "1998 Dec-1999 Jan"
  EXPECT_EQ(a.venue, "Journal of Coastal Studies");
  EXPECT_EQ(a.volume, "12");
  EXPECT_EQ(a.issue, "3");
  EXPECT_EQ(a.pages, "45-67");
  EXPECT_EQ(a.pmid, "31000001");
  EXPECT_EQ(a.work_type, "journal-article");
  EXPECT_EQ(a.sources, std::vector<Backend>{Backend::PubMed});

  const Paper& b = papers[1];
  EXPECT_EQ(b.year, 2021);  // an unreadable PubDate year, then the article date
  EXPECT_EQ(b.venue, "");   // the element is there, empty
  EXPECT_EQ(b.volume, std::nullopt);
  EXPECT_EQ(b.doi, "10.1234/flats.2");
  EXPECT_EQ(b.oa_url, std::nullopt);  // the first pmc id is blank: no open copy
  EXPECT_EQ(b.is_oa, std::nullopt);

  // Text that holds no PubMed records gives an empty list and no failure, whether it is another
  // kind of markup or nothing at all.
  EXPECT_TRUE(parse_pubmed_efetch("<html>not a PubMed answer</html>").empty());
  EXPECT_TRUE(parse_pubmed_efetch("").empty());
}

TEST(ParsePubmed, Years) {
  // Surrounding blanks and a sign are accepted. The first Year element decides alone: "20x" is
  // unreadable, and the valid 2021 after it is not tried.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"<d><Year> 2020 </Year></d>", 2020},
      {"<d><Year>+2020</Year></d>", 2020},
      {"<d><Year>-44</Year></d>", -44},
      {"<d><Year>20x</Year><Year>2021</Year></d>", std::nullopt},
      {"<d><Month>Jan</Month></d>", std::nullopt},
  };
  for (const auto& [xml_text, year] : cases) {
    // `nodes` owns the parsed tree, so it has to outlive the element passed to pubmed_year.
    auto nodes = xml::parse(xml_text);
    EXPECT_EQ(pubmed_year(*nodes[0].element()), year) << xml_text;
  }
  // Wraps a free-text date in the smallest record that still parses. The title is required, since
  // the result is dereferenced without a check.
  auto medline = [](const std::string& date) {
    auto nodes = xml::parse("<PubmedArticle><MedlineCitation><Article><ArticleTitle>t</ArticleTitle><Journal>"
                            "<JournalIssue><PubDate><MedlineDate>" + date +
                            "</MedlineDate></PubDate></JournalIssue></Journal></Article></MedlineCitation>"
                            "</PubmedArticle>");
    return parse_pubmed_article(*nodes[0].element())->year;
  };
  // Only a number at the start counts, after leading blanks: " 1998 Dec-1999 Jan" is read up to
  // the space after 1998. "Spring 2000" starts with a word, so the later number is not searched
  // for.
  EXPECT_EQ(medline(" 1998 Dec-1999 Jan"), 1998);
  EXPECT_EQ(medline("-123 BC"), -123);
  EXPECT_EQ(medline("Spring 2000"), std::nullopt);
}

TEST(SearchQuery, AcceptsByYearAndOpenAccess) {
  auto dated = [](std::optional<std::int64_t> year) {
    Paper p;
    p.year = year;
    return p;
  };
  const SearchQuery any = query("x");
  const SearchQuery open_only = query("x", std::nullopt, std::nullopt, true);
  EXPECT_TRUE(any.accepts(dated(std::nullopt)));
  // Equal bounds accept exactly that year, which shows that both ends are inclusive.
  EXPECT_TRUE(query("x", 2019, 2019).accepts(dated(2019)));
  EXPECT_FALSE(query("x", 2020).accepts(dated(2019)));
  EXPECT_FALSE(query("x", std::nullopt, 2018).accepts(dated(2019)));
  EXPECT_FALSE(query("x", 2000).accepts(dated(std::nullopt)));  // no year passes no bound

  // One paper is changed step by step, so the order of these lines matters. An unset flag and an
  // explicit false are both refused. Either link is then enough even though the flag still says
  // false, and each link is cleared before the next step so that every sign is tested alone. Last,
  // the flag passes without a link.
  Paper p = dated(2019);
  EXPECT_FALSE(open_only.accepts(p));
  p.is_oa = false;
  EXPECT_FALSE(open_only.accepts(p));
  p.oa_url = "https://x.test";
  EXPECT_TRUE(open_only.accepts(p));
  p.oa_url.reset();
  p.oa_pdf = "https://x.test/a.pdf";
  EXPECT_TRUE(open_only.accepts(p));
  p.oa_pdf.reset();
  p.is_oa = true;
  EXPECT_TRUE(open_only.accepts(p));
}

}  // namespace
}  // namespace veltrani::tools::scholar
