/*
 * Runs scholar_search and scholar_paper against scripted literature services and pins what comes
 * back: the JSON text, error messages, details and recorded sources. In the fixture-based tests
 * each call goes from the registry through a tool and the shared client to the fakes, and the
 * papers returned end in the shared sink. A test therefore sets works or queued answers on the
 * fakes first, calls, then looks at the result and the sink. Two groups bypass that path on
 * purpose: the argument parser and the failing DOI lookups are called directly, so that input the
 * schema would refuse still reaches them.
 */
#include "tools/scholar/tools.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fakes/scholar_services.h"
#include "platform/rt/runtime.h"
#include "tools/framework/registry.h"
#include "tools/scholar/testing/test_client.h"

namespace veltrani::tools::scholar {
namespace {

using namespace std::chrono_literals;
using fakes::ScholarService;
using fakes::ScholarWork;
using fakes::ScriptedAnswer;

// One work with all the fields the expected outputs draw on. The page range has a plain hyphen
// here, because the tests check where it turns into an en dash, and the DOI is lower case so that
// a lookup in capitals has something to be matched against.
ScholarWork dunes() {
  ScholarWork w;
  w.doi = "10.1234/dunes.7";
  w.title = "Migration of coastal dunes";
  w.year = 2019;
  w.authors = {{"Ada", "Rivera"}, {"Ben", "Osei"}};
  w.venue = "Journal of Coastal Studies";
  w.abstract = "Dunes migrate landward when winds persist.";
  w.citations = 9;
  w.references = 31;
  w.volume = "12";
  w.issue = "3";
  w.pages = "45-67";
  w.publisher = "Harbor Press";
  w.oa_pdf = "https://harbor.example/dunes.pdf";
  w.type = "article";
  return w;
}

// Joins the text parts in order and skips parts of other kinds, so a result without text gives an
// empty string.
std::string text_of(const ExecutedTool& out) {
  std::string text;
  for (const auto& part : out.content) {
    if (const auto* t = std::get_if<engine::TextPart>(&part)) text += t->text;
  }
  return text;
}

// The tools through a real registry, against the services on loopback.
class ScholarToolsTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 1};
  // Declared before the client, which is built from it: members are initialised in declaration
  // order and destroyed in reverse, so the client goes away before the services it talks to.
  fakes::ScholarServices services;
  std::shared_ptr<ScholarClient> client = fake_services_client(services);
  std::shared_ptr<SourceSink> sink = std::make_shared<SourceSink>();
  // Read by the style callback during each tool call, possibly on a runtime thread, hence atomic.
  // Assigning it between calls changes the style without rebuilding the tools.
  std::atomic<int> style{citation::CitationStyle::Apa};
  ToolRegistry registry;

  void SetUp() override { build(std::nullopt); }

  // Replaces the registry with one whose search tool has the given discipline. Client and sink are
  // reused, so cached answers and recorded sources carry over from one build to the next within a
  // test.
  void build(std::optional<std::string> discipline) {
    // Captures the fixture itself, so the registered tools must not be used after it is gone.
    auto style_of = [this] { return citation::CitationStyle(static_cast<citation::CitationStyle::Value>(style.load())); };
    registry = ToolRegistry();
    registry.register_tool(std::make_shared<ScholarSearchTool>(ScholarSearchTool(client)
                                                                   .with_discipline(std::move(discipline))
                                                                   .with_citation_style(style_of)
                                                                   .with_source_sink(sink)));
    registry.register_tool(
        std::make_shared<ScholarPaperTool>(ScholarPaperTool(client).with_citation_style(style_of).with_source_sink(sink)));
  }

  // Blocks until the tool has finished. The token is new for each call and nothing cancels it, so
  // a result is the tool's own answer or the registry's refusal.
  ExecutedTool call(const std::string& name, Json args) {
    return runtime.block_on(registry.execute(name, std::move(args), rt::CancellationToken()));
  }
};

// The tools are built bare, without discipline, style or sink, which shows that their definitions
// need none of these. Schemas are compared as dumped text, so the order of the keys counts as well
// as their content.
TEST(ScholarTools, DefinitionsAsTheModelSeesThem) {
  auto client = ScholarClient::create(ScholarEndpoints::defaults(), Pacing::live(), RetryPolicy::live());
  ScholarSearchTool search(client);
  ScholarPaperTool paper(client);
  EXPECT_EQ(search.name(), "scholar_search");
  EXPECT_EQ(paper.name(), "scholar_paper");
  EXPECT_EQ(search.timeout(), 60s);
  EXPECT_EQ(paper.timeout(), 60s);
  EXPECT_EQ(search.execution_class(), ExecutionClass::Direct);
  EXPECT_FALSE(search.sequential());
  EXPECT_TRUE(search.description().starts_with("Search peer-reviewed literature (OpenAlex, Semantic Scholar, "));
  EXPECT_TRUE(search.description().ends_with("scholar_paper gives one DOI's fuller abstract; web_fetch_pdf reads an oaPdf."));
  EXPECT_TRUE(paper.description().ends_with("To read the paper itself, pass its oaPdf link to web_fetch_pdf."));
  EXPECT_EQ(search.input_schema().dump(),
            R"({"type":"object","properties":{"query":{"type":"string","description":"Topic or claim to find papers on."},)"
            R"("yearFrom":{"type":"integer","description":"Earliest publication year."},)"
            R"("yearTo":{"type":"integer","description":"Latest publication year."},)"
            R"("openAccessOnly":{"type":"boolean","description":"Only papers with a free full text."},)"
            R"("limit":{"type":"integer","minimum":1,"maximum":20,"description":"Results wanted (default 8)."}},)"
            R"("required":["query"],"additionalProperties":false})");
  EXPECT_EQ(paper.input_schema().dump(),
            "{\"type\":\"object\",\"properties\":{\"doi\":{\"type\":\"string\",\"description\":\"The DOI, bare "
            "(10.\u2026) or as a doi.org link.\"}},\"required\":[\"doi\"],\"additionalProperties\":false}");
}

// Calls the parser without the registry's schema check. The limits show two different rules: 0 and
// 50 are integers and are clamped to 1 and 20, while -3 and 5.0 fall back to 8. A negative
// yearFrom is kept as it is, but 2020.0 counts as mistyped and leaves yearTo unset. Arguments that
// are an array instead of an object give all the fallbacks.
TEST(ScholarTools, SearchArguments) {
  const struct {
    Json args;
    std::string text;
    std::optional<std::int64_t> from, to;
    bool open;
    std::uint32_t limit;
  } cases[] = {
      {Json{{"query", "  dunes  "}}, "dunes", std::nullopt, std::nullopt, false, 8},
      {Json{{"query", 5}, {"limit", 0}}, "", std::nullopt, std::nullopt, false, 1},
      {Json{{"limit", 50}}, "", std::nullopt, std::nullopt, false, 20},
      {Json{{"limit", 5.0}}, "", std::nullopt, std::nullopt, false, 8},
      {Json{{"limit", -3}}, "", std::nullopt, std::nullopt, false, 8},
      {Json{{"limit", 7}, {"openAccessOnly", true}}, "", std::nullopt, std::nullopt, true, 7},
      {Json{{"yearFrom", -500}, {"yearTo", 2020.0}, {"openAccessOnly", "yes"}}, "", -500, std::nullopt, false, 8},
      {Json::array(), "", std::nullopt, std::nullopt, false, 8},
  };
  for (const auto& c : cases) {
    SearchQuery q = search_query_from_args(c.args);
    EXPECT_EQ(q.text, c.text) << c.args.dump();
    EXPECT_EQ(q.year_from, c.from) << c.args.dump();
    EXPECT_EQ(q.year_to, c.to) << c.args.dump();
    EXPECT_EQ(q.open_access_only, c.open) << c.args.dump();
    EXPECT_EQ(q.limit, c.limit) << c.args.dump();
  }
}

// Semantic Scholar appears under consulted although it had no works to give, while the paper's own
// sources name only OpenAlex. The page range 45-67 is written with an en dash in the citation.
TEST_F(ScholarToolsTest, SearchResultAndDetails) {
  services.set_works(ScholarService::OpenAlex, {dunes()});
  auto out = call("scholar_search", Json{{"query", "coastal dunes"}, {"limit", 1}});
  ASSERT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(text_of(out),
            R"({"results":[{"title":"Migration of coastal dunes","authors":"Ada Rivera, Ben Osei","year":2019,)"
            R"("venue":"Journal of Coastal Studies","doi":"https://doi.org/10.1234/dunes.7",)"
            R"("oaPdf":"https://harbor.example/dunes.pdf","citations":9,)"
            R"("abstract":"Dunes migrate landward when winds persist.","sources":["OpenAlex"],"type":"article",)"
            "\"citation\":\"Rivera, A., & Osei, B. (2019). Migration of coastal dunes. *Journal of Coastal Studies*, "
            "*12*(3), 45\u201367. https://doi.org/10.1234/dunes.7\"}]}");
  EXPECT_EQ(out.details.dump(),
            R"({"count":1,"consulted":["OpenAlex","Semantic Scholar"],"pubmed":false,"citationStyle":"apa"})");
}

// Covers three levels of failure: arguments the tool refuses, a search in which each service asked
// fails, and input the registry turns away.
TEST_F(ScholarToolsTest, SearchRefusalsAndFailures) {
  const std::pair<Json, std::string> refusals[] = {
      {Json{{"query", "   "}}, "scholar_search needs a non-empty query."},
      {Json{{"query", "x"}, {"yearFrom", 2020}, {"yearTo", 2010}}, "scholar_search: yearFrom 2020 is after yearTo 2010."},
  };
  for (const auto& [args, text] : refusals) {
    auto out = call("scholar_search", args);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(text_of(out), text);
    // A refusal carries its message alone, with no details object.
    EXPECT_TRUE(out.details.is_null());
  }
  // OpenAlex gets its 503 three times so that the retries fail too; the 404s are queued once per
  // service.
  for (ScholarService s : {ScholarService::OpenAlex, ScholarService::OpenAlex, ScholarService::OpenAlex,
                           ScholarService::SemanticScholar, ScholarService::Crossref}) {
    services.enqueue(s, ScriptedAnswer{s == ScholarService::OpenAlex ? 503 : 404, {}, "{}", "application/json"});
  }
  // Equal years form a valid range of one year, so this call passes the check that refused 2020 to
  // 2010 and gets as far as the services.
  auto out = call("scholar_search", Json{{"query", "x"}, {"yearFrom", 2010}, {"yearTo", 2010}});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out),
            "scholar_search failed: every scholarly source failed \u2014 OpenAlex: HTTP 503; Semantic Scholar: HTTP 404; "
            "Crossref: HTTP 404. Try again later, or fall back to web_search and say the literature search was "
            "unavailable.");
  // Neither the refusals nor the failed search may leave anything in the sink.
  EXPECT_TRUE(sink->sources().empty());

  // The registry checks the schema before the tool runs.
  auto invalid = call("scholar_search", Json{{"query", "x"}, {"limit", 50}});
  // The parser alone would have clamped 50 to 20, but the schema's maximum of 20 stops the call
  // first.
  EXPECT_TRUE(invalid.is_error);
  EXPECT_TRUE(text_of(invalid).starts_with("Invalid tool input for tool scholar_search: ")) << text_of(invalid);
}

// OpenAlex fails through its retries and Crossref holds only a paper from 2019, which yearFrom
// 2030 excludes. The result is still a success with an empty list, and the notes give the outage
// first and the advice second. The failed service is left out of consulted.
TEST_F(ScholarToolsTest, NothingMatchedIsANoteNotAFailure) {
  services.enqueue(ScholarService::OpenAlex, ScriptedAnswer{500, {}, "{}", "application/json"});
  services.enqueue(ScholarService::OpenAlex, ScriptedAnswer{500, {}, "{}", "application/json"});
  services.enqueue(ScholarService::OpenAlex, ScriptedAnswer{500, {}, "{}", "application/json"});
  services.set_works(ScholarService::Crossref, {dunes()});
  auto out = call("scholar_search", Json{{"query", "x"}, {"yearFrom", 2030}});
  ASSERT_FALSE(out.is_error);
  EXPECT_EQ(text_of(out),
            R"({"results":[],"notes":["OpenAlex unavailable (HTTP 500); results come from the other sources.",)"
            R"("No papers matched. Broaden the query or relax the year/open-access filters; do not cite anything for )"
            R"(this claim from memory."]})");
  EXPECT_EQ(out.details.dump(),
            R"({"count":0,"consulted":["Semantic Scholar","Crossref"],"pubmed":false,"citationStyle":"apa"})");
}

// The discipline is matched with case, so "Biology" does not bring PubMed in. The last row shows
// that the wording of the query can do so by itself, whatever the discipline.
TEST_F(ScholarToolsTest, PubmedByDisciplineOrQuery) {
  const struct {
    std::optional<std::string> discipline;
    std::string query;
    bool pubmed;
  } cases[] = {
      {"biology", "coastal dunes", true},     {"microbiology", "coastal dunes", true},
      {"Biology", "coastal dunes", false},    {std::nullopt, "coastal dunes", false},
      {"physics", "tumour growth", true},
  };
  for (const auto& c : cases) {
    // Only the tools are new for each row; the client keeps its cache, which the request count at
    // the end depends on.
    build(c.discipline);
    auto out = call("scholar_search", Json{{"query", c.query}});
    ASSERT_FALSE(out.is_error) << text_of(out);
    EXPECT_EQ(out.details["pubmed"], c.pubmed) << c.discipline.value_or("-") << " " << c.query;
  }
  // An esearch for each query (the second "coastal dunes" is cached); no
  // ids, so no efetch.
  EXPECT_EQ(services.requests(ScholarService::PubMed).size(), 2u);
}

// Needs two different query texts: a repeated query could be answered from the client's cache, and
// the reordered works would then never be seen.
TEST_F(ScholarToolsTest, SourcesAreKeptOncePerWorkInFirstOrder) {
  ScholarWork a = dunes();
  ScholarWork b = dunes();
  // A DOI of its own makes the copy a separate work; the title alone is changed later, and the
  // entry must still be recognised as the same one.
  b.doi = "10.1234/tides";
  b.title = "Tides";
  services.set_works(ScholarService::OpenAlex, {a, b});
  ASSERT_FALSE(call("scholar_search", Json{{"query", "one"}, {"limit", 2}}).is_error);
  ASSERT_EQ(sink->sources().size(), 2u);

  // The same works again, in the other order and with a new title for one:
  // each stays where it first came, with its latest fields.
  b.title = "Tides, revised";
  services.set_works(ScholarService::OpenAlex, {b, a});
  // Set without calling build again, so the "chicago" below proves that the style is read at the
  // time of the call.
  style = citation::CitationStyle::Chicago;
  auto out = call("scholar_search", Json{{"query", "two"}, {"limit", 2}});
  EXPECT_EQ(out.details["citationStyle"], "chicago");
  auto kept = sink->sources();
  ASSERT_EQ(kept.size(), 2u);
  // The second search returned the tides paper first, yet the dunes paper keeps the front place it
  // got from the first search.
  EXPECT_EQ(kept[0].doi, "10.1234/dunes.7");
  EXPECT_EQ(kept[1].title, "Tides, revised");
}

// The DOI goes in as a link with capitals and comes out in lower case, bare in the details and as
// a link in the text. The reply has fields a search result lacks: references, publisher, volume,
// issue and pages.
TEST_F(ScholarToolsTest, PaperLookup) {
  services.set_works(ScholarService::OpenAlex, {dunes()});
  style = citation::CitationStyle::Mla;
  auto out = call("scholar_paper", Json{{"doi", "https://doi.org/10.1234/DUNES.7"}});
  ASSERT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(text_of(out),
            R"({"title":"Migration of coastal dunes","authors":"Ada Rivera, Ben Osei","year":2019,)"
            R"("venue":"Journal of Coastal Studies","doi":"https://doi.org/10.1234/dunes.7",)"
            R"("oaPdf":"https://harbor.example/dunes.pdf","citations":9,)"
            R"("abstract":"Dunes migrate landward when winds persist.","sources":["OpenAlex"],"type":"article",)"
            "\"citation\":\"Rivera, Ada, and Ben Osei. \u201cMigration of coastal dunes.\u201d *Journal of Coastal "
            "Studies*, vol. 12, no. 3, 2019, pp. 45\u201367, https://doi.org/10.1234/dunes.7.\","
            R"("references":31,"publisher":"Harbor Press","volume":"12","issue":"3","pages":"45-67"})");
  EXPECT_EQ(out.details.dump(), R"({"doi":"10.1234/dunes.7","citationStyle":"mla"})");
  ASSERT_EQ(sink->sources().size(), 1u);
  // The recorded source has the en dash, while the pages field of the reply above keeps the hyphen
  // of the service's data.
  EXPECT_EQ(sink->sources()[0].pages, "45\u201367");
}

// Malformed DOIs are quoted with their quotes and line breaks escaped, so the message stays on one
// line. A number in place of the string is reported as an empty DOI. The last row is well formed
// but unknown to both services, and the message gives the answer of each.
TEST_F(ScholarToolsTest, PaperLookupFailures) {
  const std::pair<Json, std::string> cases[] = {
      {Json{{"doi", "not a \"doi\"\n"}},
       "scholar_paper: \"not a \\\"doi\\\"\\n\" is not a DOI (expected 10.xxxx/\u2026 or a doi.org link)."},
      {Json{{"doi", 10.1234}}, "scholar_paper: \"\" is not a DOI (expected 10.xxxx/\u2026 or a doi.org link)."},
      {Json{{"doi", "10.1234/missing"}}, "scholar_paper failed for 10.1234/missing: OpenAlex: HTTP 404; Crossref: HTTP 404"},
  };
  for (const auto& [args, text] : cases) {
    // Taken from the registry but executed directly, since the schema check would stop the numeric
    // DOI before the tool saw it.
    auto tool = registry.get("scholar_paper");
    auto out = runtime.block_on(tool->execute(args, ToolContext{}));
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(std::get<ToolContent::Text>(out.content.value).text, text);
  }
  EXPECT_TRUE(sink->sources().empty());

  // A record Crossref had to give carries OpenAlex's note.
  services.set_works(ScholarService::Crossref, {dunes()});
  // OpenAlex still has no works and answers 404, so the lookup has to go on to Crossref.
  auto out = call("scholar_paper", Json{{"doi", "10.1234/dunes.7"}});
  ASSERT_FALSE(out.is_error);
  auto content = core::parse_json(text_of(out)).value();
  EXPECT_EQ(content["notes"], Json::array({"OpenAlex unavailable (HTTP 404); the record is Crossref's."}));
  EXPECT_EQ(content["sources"], Json::array({"Crossref"}));
}

}  // namespace
}  // namespace veltrani::tools::scholar
