/*
 * Checks the search tool from the inside out: first the parsing functions on plain strings and a
 * saved results page, then the handling of arguments with a provider that only records them, and
 * last the whole path over HTTP against a loopback site. The tool tests share a fixture whose run
 * blocks until execute has finished. The expected hits of the saved page serve both the parser
 * test and the loopback test.
 */
#include "tools/web/search.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fakes/web_site.h"
#include "platform/rt/runtime.h"
#include "tools/web/text_body.h"

namespace veltrani::tools {
namespace {

// A file that cannot be opened gives an empty string and no error, so a wrong test data path shows
// up as missing hits. Binary mode keeps the bytes as stored.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELTRANI_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// These must stay in step with search_results.html, in page order. The third link has no snippet
// at its position and a relative address, which is kept as written.
const std::vector<SearchHit> kFixtureHits = {
    {"Rust & Go", "https://example.org/guide?lang=rust&v=2",
     "A side-by-side look at Rust and Go memory, speed & tooling."},
    {"Compare languages", "https://plain.example.net/compare", "Second snippet here."},
    {"Relative link", "/relative/path?x=1", ""},
};

TEST(SearchParse, ResultsPageFixture) {
  auto page = fixture("search_results.html");
  // The limit of 10 is above the three links in the page, so this compares the full list; the
  // limit of 2 below must cut it without changing the pairing.
  EXPECT_EQ(search::parse_duckduckgo_html(page, 10), kFixtureHits);
  auto two = search::parse_duckduckgo_html(page, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], kFixtureHits[1]);
  EXPECT_TRUE(search::parse_duckduckgo_html("<html><body>No results.</body></html>", 5).empty());
}

// Snippets attach by position alone: a result without one shifts the rest.
TEST(SearchParse, SnippetsPairByPosition) {
  // The snippets collected are "for B" and "for C", at positions 0 and 1. Link A is at position 0
  // and so gets "for B", B gets "for C", and C at position 2 is past the end and gets none.
  std::string page =
      R"(<a class="result__a" href="https://a.test/">A</a>)"
      R"(<a class="result__a" href="https://b.test/">B</a>)"
      R"(<a class="result__snippet" href="x">for B</a>)"
      R"(<a class="result__a" href="https://c.test/">C</a>)"
      R"(<a class="result__snippet" href="x">for C</a>)";
  auto hits = search::parse_duckduckgo_html(page, 5);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].snippet, "for B");
  EXPECT_EQ(hits[1].snippet, "for C");
  EXPECT_EQ(hits[2].snippet, "");
}

TEST(SearchParse, DecodeHref) {
  // A wrapped link without uddg gains only the scheme. The relative link does not parse, so its
  // uddg is not read. The last case shows that parameter names are compared whole: uddgx is passed
  // over and uddg gives "second".
  const std::pair<const char*, const char*> cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fx.test%2Fa%20b%3Fq%3D1&rut=abc", "https://x.test/a b?q=1"},
      {"//duckduckgo.com/l/?rut=abc", "https://duckduckgo.com/l/?rut=abc"},
      {"https://plain.test/page?x=1", "https://plain.test/page?x=1"},
      {"/relative?uddg=https%3A%2F%2Fx.test", "/relative?uddg=https%3A%2F%2Fx.test"},
      {"https://x.test/?uddgx=1&uddg=second", "second"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(search::decode_ddg_href(in), out) << in;
}

TEST(SearchParse, CleanText) {
  // The bytes E2 80 83 are an em space, which counts as white space like the decoded &nbsp;. The
  // literal is split after \x83 because a hex escape takes in all hex digits that follow, and the
  // "d" is one.
  EXPECT_EQ(search::clean_text("  a\t\n b&nbsp;c\xE2\x80\x83" "d  "), "a b c d");
  // An unknown entity leaves a gap between the words and not its source text.
  EXPECT_EQ(search::clean_text("x&bogus;y"), "x y");
  EXPECT_EQ(search::clean_text(""), "");
}

// Keeps the arguments of the latest call and succeeds with no hits, so a test can see what execute
// passed on without any network.
class RecordingProvider final : public SearchProvider {
 public:
  std::size_t last_limit = 0;
  std::string last_query;
  rt::Task<std::expected<std::vector<SearchHit>, std::string>> search(std::string query, std::size_t limit,
                                                                     rt::CancellationToken) override {
    last_limit = limit;
    last_query = query;
    co_return std::vector<SearchHit>{};
  }
};

// Hands out the same provider on each resolve, which lets a test keep its own pointer to it and
// read the recorded values. It gives no note, so the details must show null.
class FixedResolver final : public SearchResolver {
 public:
  explicit FixedResolver(std::shared_ptr<SearchProvider> p) : provider(std::move(p)) {}
  ResolvedSearch resolve() override { return {std::nullopt, "fixed", provider}; }
  std::shared_ptr<SearchProvider> provider;
};

class SearchToolTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 1};
  // block_on returns after the coroutine has finished, so a test can read what the provider
  // recorded straight after run.
  ToolOutcome run(Tool& tool, Json args) { return runtime.block_on(tool.execute(std::move(args), ToolContext{})); }
};

TEST_F(SearchToolTest, CountBecomesALimitFromOneToTen) {
  auto provider = std::make_shared<RecordingProvider>();
  WebSearchTool tool(std::make_shared<FixedResolver>(provider));
  // Counts are repaired in two ways: those out of range are clamped, 0 to 1 and 11 to 10, while a
  // negative number, a fraction or a string is ignored and the default of 5 applies.
  const std::pair<Json, std::size_t> cases[] = {
      {Json::object(), 5},        {Json{{"count", 0}}, 1},    {Json{{"count", 3}}, 3},
      {Json{{"count", 10}}, 10},  {Json{{"count", 11}}, 10},  {Json{{"count", -1}}, 5},
      {Json{{"count", 2.0}}, 5},  {Json{{"count", "3"}}, 5},
  };
  for (const auto& [args, limit] : cases) {
    auto out = run(tool, args);
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(provider->last_limit, limit) << args.dump();
  }
  // A query of the wrong type is dropped and the search still runs, with an empty query and a
  // normal outcome.
  auto out = run(tool, Json{{"query", 7}});
  EXPECT_EQ(provider->last_query, "");
  EXPECT_EQ(out.details, (Json{{"engine", "fixed"}, {"note", nullptr}, {"count", 0}}));
}

TEST_F(SearchToolTest, QueriesTheResultsPageOnLoopback) {
  fakes::WebSite site;
  fakes::Page page = fakes::html_page(fixture("search_results.html"));
  // The page is stored under the exact encoded target: spaces as +, & as %26 and ? as %3F. Any
  // other encoding of the query would miss it.
  site.set("/html/?q=rust+%26+go%3F", page);
  auto resolver = std::make_shared<ConfigSearchResolver>([&] { return SearchConfig{site.base_url()}; });
  WebSearchTool tool(resolver);

  auto out = run(tool, Json{{"query", "rust & go?"}, {"count", 2}});
  ASSERT_FALSE(out.is_error) << out.details.dump();
  Json expected = Json::array();
  expected.push_back(kFixtureHits[0].to_json());
  expected.push_back(kFixtureHits[1].to_json());
  EXPECT_EQ(out.content, ToolContent{ToolContent::Json{expected}});
  // Comparing the dumped text also checks the order of the keys. The count is the number of hits
  // returned, here 2 because the limit cut the three in the page.
  EXPECT_EQ(out.details.dump(),
            R"({"engine":"duckduckgo","note":"keyless engine; results may be rate-limited","count":2})");
  auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("user-agent"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 Safari/537.36");
}

TEST_F(SearchToolTest, FailuresAreWrapped) {
  fakes::WebSite site;
  fakes::Page failing;
  failing.status = 503;
  failing.body = "busy";
  site.set("/html/?q=busy", failing);
  // The body is one byte over the cap and its length is not declared, so the excess has to be
  // noticed while reading.
  fakes::Page huge = fakes::html_page(std::string(kTextBodyCap + 1, 'x'));
  huge.declare_length = false;
  site.set("/html/?q=huge", huge);
  std::uint16_t closed_port;
  {
    fakes::WebSite closed;
    closed_port = closed.port();
  }
  std::string base = site.base_url();
  // The lambda captures base by reference. Assigning base further down therefore redirects the
  // next call of the same tool, which works because the config is read on each search.
  auto resolver = std::make_shared<ConfigSearchResolver>([&] { return SearchConfig{base}; });
  WebSearchTool tool(resolver);

  auto busy = run(tool, Json{{"query", "busy"}});
  EXPECT_TRUE(busy.is_error);
  EXPECT_EQ(busy.content, ToolContent{ToolContent::Text{"web_search failed: duckduckgo returned HTTP 503"}});

  auto big = run(tool, Json{{"query", "huge"}});
  EXPECT_EQ(big.content, ToolContent{ToolContent::Text{
                             "web_search failed: duckduckgo response unreadable: the response is larger than "
                             "the 5 MB cap"}});

  // The server that held this port is gone, so the connection fails. The reason given varies with
  // the transport, so only the two prefixes added on the way up are checked.
  base = "http://127.0.0.1:" + std::to_string(closed_port);
  auto down = run(tool, Json{{"query", "x"}});
  ASSERT_TRUE(down.is_error);
  auto text = std::get<ToolContent::Text>(down.content.value).text;
  EXPECT_TRUE(text.starts_with("web_search failed: duckduckgo request failed: ")) << text;
}

// Resolving only builds the provider and sends nothing, so the mirror host need not exist. The
// cast down to DuckDuckGoProvider is needed to read the base URL, which the SearchProvider
// interface does not offer.
TEST(SearchResolve, DefaultsAndOverride) {
  auto d = search::resolve_search({});
  EXPECT_EQ(d.engine, "duckduckgo");
  EXPECT_EQ(d.note, "keyless engine; results may be rate-limited");
  EXPECT_EQ(std::dynamic_pointer_cast<DuckDuckGoProvider>(d.provider)->base_url(), DuckDuckGoProvider::kDefaultBase);
  auto o = search::resolve_search({"http://mirror.test"});
  EXPECT_EQ(std::dynamic_pointer_cast<DuckDuckGoProvider>(o.provider)->base_url(), "http://mirror.test");
}

}  // namespace
}  // namespace veltrani::tools
