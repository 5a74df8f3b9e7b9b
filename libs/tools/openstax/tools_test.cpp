// The three textbook tools against the loopback textbook hosts, outputs
// compared whole.
#include "tools/openstax/tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/fsio.h"
#include "fakes/textbook_hosts.h"
#include "platform/rt/runtime.h"
#include "tools/framework/registry.h"

namespace veltrani::tools::openstax {
namespace {

using namespace std::chrono_literals;
using core::Json;
using fakes::TextbookHost;

// A missing file is a non-fatal failure that prints the name, since a fatal gtest assertion cannot
// stand in a function that returns a value. The test then goes on with an empty string, so later
// mismatches may only follow from this one.
std::string fixture(const std::string& name) {
  auto text = core::fsio::read_file(std::string(VELTRANI_TESTDATA_DIR) + "/osbooks-microbiology/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

constexpr std::string_view kLicense = "CC BY 4.0 (https://creativecommons.org/licenses/by/4.0/)";
constexpr std::string_view kAttribution =
    "Source: Microbiology \u2014 OpenStax, licensed CC BY 4.0 (https://creativecommons.org/licenses/by/4.0/).";

class TextbookToolsTest : public ::testing::Test {
 protected:
  // The catalogue entry names a different author on purpose of comparison: the expected citations
  // carry Rivera and Osei, so an author taken from the catalogue would show up at once. Its date,
  // 2016-11-01, is the one the source record is expected to hold. No file is added for m101 or
  // m102, so the tests can list these modules but not read them.
  TextbookToolsTest() {
    hosts.add_file("osbooks-microbiology", "META-INF/books.xml", fixture("books.xml"));
    hosts.add_file("osbooks-microbiology", "collections/microbiology.collection.xml",
                   fixture("microbiology.collection.xml"));
    hosts.add_file("osbooks-microbiology", "modules/m100/index.cnxml", fixture("m100.cnxml"));
    hosts.add_repo("osbooks-plain-book");
    hosts.add_repo("cnx-not-a-book");
    hosts.set_catalog(R"({"items":[{"meta":{"slug":"microbiology"},"publish_date":"2016-11-01",)"
                      R"("authors":[{"value":{"name":"Someone Else","senior_author":true}}]}]})");
  }

  // Each call builds a new client, so no test step is answered from another client's cache. With
  // mirror set, the client also gets the mirror's address; otherwise that setting stays empty.
  std::shared_ptr<OpenStaxClient> client(bool mirror = false) {
    ClientSettings settings{hosts.base(TextbookHost::Api), hosts.base(TextbookHost::Raw),
                            hosts.base(TextbookHost::Site),
                            mirror ? std::optional(hosts.base(TextbookHost::Mirror)) : std::nullopt, std::nullopt};
    ClientTimings timings;
    // Keeps a test that runs into retries from waiting out a longer pause.
    timings.retry_pause = 1ms;
    return OpenStaxClient::build(std::move(settings), timings);
  }

  // Drives the coroutine to its end on the test thread and calls the tool directly, without a
  // registry in between. Taking Tool& lets one helper serve the three tools.
  ToolOutcome call(Tool& tool, Json args) { return runtime.block_on(tool.execute(std::move(args), ToolContext{})); }

  // Serves results and errors alike, as both carry their message as text. With another kind of
  // content std::get throws, which fails the test.
  static std::string text_of(const ToolOutcome& outcome) {
    return std::get<ToolContent::Text>(outcome.content.value).text;
  }

  // Declared before the runtime, so it is destroyed after it: the hosts still stand while the
  // runtime shuts down.
  fakes::TextbookHosts hosts;
  rt::Runtime runtime{2, 2};
};

TEST_F(TextbookToolsTest, BooksListsIdsAndTitles) {
  OpenStaxBooksTool tool(client());
  // Comparing the dumped string pins the order of the keys as well as their values.
  EXPECT_EQ(tool.input_schema().dump(), R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
  const auto outcome = call(tool, Json::object());
  ASSERT_FALSE(outcome.is_error) << text_of(outcome);
  // Three repositories are hosted but two lines are expected: cnx-not-a-book must be left out. The
  // last line has no line break after it.
  EXPECT_EQ(text_of(outcome), "osbooks-microbiology \u2014 Microbiology\nosbooks-plain-book \u2014 Plain Book");
  // osbooks-plain-book was added without files, so its expected title follows the words of its id,
  // and its license is present as null rather than left out.
  EXPECT_EQ(outcome.details.dump(),
            R"({"count":2,"books":[{"id":"osbooks-microbiology","title":"Microbiology","license":)"
            R"({"name":"CC BY 4.0","url":"https://creativecommons.org/licenses/by/4.0/"}},)"
            R"({"id":"osbooks-plain-book","title":"Plain Book","license":null}]})");
}

TEST_F(TextbookToolsTest, BooksOfAnEmptyOrganisationAndFailures) {
  // A separate set of hosts without repositories, as the fixture's own set already holds some.
  fakes::TextbookHosts empty;
  ClientSettings settings{empty.base(TextbookHost::Api), empty.base(TextbookHost::Raw), std::nullopt, std::nullopt,
                          std::nullopt};
  OpenStaxBooksTool none(OpenStaxClient::build(settings));
  // An organisation without books is a success with empty text and a count of 0, not an error.
  const auto outcome = call(none, Json::object());
  EXPECT_FALSE(outcome.is_error);
  EXPECT_EQ(text_of(outcome), "");
  EXPECT_EQ(outcome.details.dump(), R"({"count":0,"books":[]})");

  // A fresh client: the empty listing above is cached.
  empty.script(TextbookHost::Api, "/orgs/openstax/repos?per_page=100&page=1", {{403, "{}"}});
  // The settings were passed without a move above, so they can be used a second time here.
  OpenStaxBooksTool limited(OpenStaxClient::build(settings));
  const auto refused = call(limited, Json::object());
  EXPECT_TRUE(refused.is_error);
  // A failed call carries null details; the reason stands in the text alone, with the full request
  // address and a hint for status 403.
  EXPECT_EQ(refused.details, nullptr);
  EXPECT_EQ(text_of(refused), "API request to " + empty.base(TextbookHost::Api) +
                                  "/orgs/openstax/repos?per_page=100&page=1 failed: HTTP 403 \u2014 the rate limit was "
                                  "likely hit; set GITHUB_TOKEN to raise it");
}

TEST_F(TextbookToolsTest, TocOfTheDefaultBookInEachStyle) {
  // No book is passed, so the built-in default, osbooks-microbiology, has to apply.
  OpenStaxTocTool apa(client());
  const auto outcome = call(apa, Json::object());
  ASSERT_FALSE(outcome.is_error) << text_of(outcome);
  // Both styles share this part, so a difference between the two outputs can only lie in the
  // citation line.
  const std::string chapters =
      "An Invisible World \u2014 m100, m101\nHow We See the Invisible World \u2014 m102\n" + std::string(kAttribution);
  const std::string apa_citation = fmt::format(
      "Rivera, A., & Osei, B. (2016). *Microbiology*. OpenStax. https://openstax.org/details/books/microbiology "
      "Licensed under {}.",
      kLicense);
  EXPECT_EQ(text_of(outcome), chapters + "\nCite as (APA 7): " + apa_citation);
  // The details hold the number of chapters, here 2, while the module ids appear in the text only.
  EXPECT_EQ(outcome.details, (Json{{"book", "osbooks-microbiology"},
                                   {"chapters", 2},
                                   {"citation", apa_citation},
                                   {"citationStyle", "apa"}}));

  // The builder is callable on an rvalue only and returns the tool by value, hence the call on a
  // temporary.
  auto mla = OpenStaxTocTool(client()).with_citation_style([] { return citation::CitationStyle::Mla; });
  const auto cited = call(mla, Json{{"book", "osbooks-microbiology"}});
  // Unlike APA, this form spells out given names, inverts the first author only and drops the
  // scheme from the book's address.
  const std::string mla_citation = fmt::format(
      "Rivera, Ada, and Ben Osei. *Microbiology*. OpenStax, 2016, openstax.org/details/books/microbiology. Licensed "
      "under {}.",
      kLicense);
  EXPECT_EQ(text_of(cited), chapters + "\nCite as (MLA 9): " + mla_citation);
  EXPECT_EQ(cited.details["citationStyle"], "mla");
}

TEST_F(TextbookToolsTest, TocDefaultsRefuseWithoutFetching) {
  struct Case {
    DefaultBook setting;
    Json args;
    const char* error;
  };
  // An invalid default behaves like a required one, and an empty or non-string book counts as not
  // given, so the default's own message appears. A non-empty id that is malformed, such as one
  // with a trailing slash, is reported itself instead of falling back to the default.
  const Case cases[] = {
      {DefaultBook::required(), Json::object(),
       "no default book for this session \u2014 call openstax_books and pass `book`"},
      {DefaultBook::book("osbooks-x/../y"), Json{{"book", ""}},
       "no default book for this session \u2014 call openstax_books and pass `book`"},
      {DefaultBook::optional(), Json{{"book", 3}},
       "this session has no default book \u2014 textbooks are optional here; if one would genuinely help, find it "
       "with openstax_books and pass `book`"},
      {DefaultBook{}, Json{{"book", "osbooks-microbiology/"}},
       "osbooks-microbiology/ is not a valid book id \u2014 book ids look like osbooks-<name> in lowercase (letters, "
       "digits, dots, hyphens), e.g. osbooks-microbiology, or osbooks-<bundle>/<book-slug> for a book inside a bundle "
       "repo; openstax_books lists them."},
  };
  for (const auto& c : cases) {
    auto tool = OpenStaxTocTool(client()).with_default_book(c.setting);
    const auto outcome = call(tool, c.args);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(text_of(outcome), c.error);
  }
  // The fixture is new for each test, so an empty log proves that none of the four refusals
  // reached a host. The check has to come before the bundle call, which is not held to it.
  EXPECT_TRUE(hosts.requests().empty());

  // This default is well formed and so passes the id check; it fails because the repository has no
  // book with the slug "other". The message names the two halves of the id separately.
  auto bundle = OpenStaxTocTool(client()).with_default_book(DefaultBook::book("osbooks-microbiology/other"));
  EXPECT_EQ(text_of(call(bundle, Json::object())),
            "osbooks-microbiology has no book \"other\" \u2014 openstax_books lists the bundle's book ids");
}

TEST_F(TextbookToolsTest, TocOfFlatAndEmptyCollections) {
  // Both modules stand directly in the collection, outside a chapter, and neither book has a
  // license or authors.
  hosts.add_file("osbooks-flat", "collections/flat.collection.xml",
                 R"(<col:collection><md:title>Flat</md:title><col:module document="m1"/><col:module document="m2"/></col:collection>)");
  hosts.add_file("osbooks-bare", "collections/bare.collection.xml", "<md:title>Bare</md:title>");
  OpenStaxTocTool tool(client());
  const auto flat = call(tool, Json{{"book", "osbooks-flat"}});
  // Modules without a chapter are gathered under "(all sections)". With no author the title moves
  // to the front of the citation, a missing date becomes "n.d.", and the license sentence is
  // dropped.
  EXPECT_EQ(text_of(flat),
            "(all sections) \u2014 m1, m2\nSource: Flat \u2014 OpenStax (its license could not be read; check the "
            "book's page on openstax.org before reuse).\nCite as (APA 7): *Flat*. (n.d.). OpenStax.");
  EXPECT_EQ(flat.details["chapters"], 1);
  const auto bare = call(tool, Json{{"book", "osbooks-bare"}});
  // Without modules there is no chapter line and no blank line in its place: the text begins with
  // the attribution.
  EXPECT_TRUE(text_of(bare).starts_with("Source: Bare \u2014 OpenStax (its license")) << text_of(bare);
  EXPECT_EQ(bare.details["chapters"], 0);
}

TEST_F(TextbookToolsTest, ReadsASectionWithFiguresAttributionAndCitation) {
  OpenStaxReadTool tool(client());
  // The description of book names the tool's default, so this schema changes with the default
  // book. Only moduleId is required.
  EXPECT_EQ(tool.input_schema().dump(),
            R"({"type":"object","properties":{"book":{"type":"string","description":"Book id from openstax_books; )"
            R"(omit for the default (osbooks-microbiology)."},"moduleId":{"type":"string","description":"Module id )"
            R"(like m58802, from openstax_toc."}},"required":["moduleId"],"additionalProperties":false})");
  const auto outcome = call(tool, Json{{"moduleId", "m100"}});
  ASSERT_FALSE(outcome.is_error) << text_of(outcome);
  const std::string citation_text = fmt::format(
      "Rivera, A., & Osei, B. (2016). *Microbiology*. OpenStax. https://openstax.org/details/books/microbiology "
      "Licensed under {}.",
      kLicense);
  // The text is fetched from the loopback host, yet the figure link must use the public address,
  // since it is meant to be embedded in a reply.
  const std::string figure = "https://raw.githubusercontent.com/openstax/osbooks-microbiology/main/media/Figure_01_01.jpg";
  // Compared to the last space. The footnote follows the paragraph that refers to it, a literal
  // dollar sign gets a backslash so it cannot open a formula, and a link to another module becomes
  // plain text with the module id.
  EXPECT_EQ(text_of(outcome),
            "# What Our Ancestors Knew\n\n"
            "## The Invisible World\n\n"
            "Microbes were used long before they were seen[^1] . A colony of $n^{2}$ cells costs \\$0.\n\n"
            "[^1]: Fermentation is older than writing.\n\n"
            "An early microscope.\n\n"
            "See [germ theory](https://example.org/germs) and the next section (module m101) ."
            "\n\nFigures in this section \u2014 embed the relevant ones in your reply exactly as written:\n"
            "![Figure_01_01.jpg](" +
                figure + ")\n\n" + std::string(kAttribution) + "\nCite as (APA 7): " + citation_text);
  // The citation is dumped as Json first so that it is quoted and escaped as in the output. The
  // source record keeps the full date and the section title, though the APA line shows just the
  // year and the book.
  EXPECT_EQ(outcome.details.dump(),
            R"({"book":"osbooks-microbiology","moduleId":"m100","figures":1,"citation":)" +
                Json(citation_text).dump() +
                R"(,"citationStyle":"apa","source":{"kind":"textbook","title":"Microbiology","authors":)"
                R"([{"family":"Rivera","given":"Ada"},{"family":"Osei","given":"Ben"}],"date":{"year":2016,"month":11,)"
                R"("day":1},"publisher":"OpenStax","url":"https://openstax.org/details/books/microbiology",)"
                R"("section":"What Our Ancestors Knew","license":{"name":"CC BY 4.0","url":)"
                R"("https://creativecommons.org/licenses/by/4.0/"}}})");

  // Chicago is the style here that cites the section title too. The body is compared above, so
  // checking the ending is enough.
  auto chicago = OpenStaxReadTool(client()).with_citation_style([] { return citation::CitationStyle::Chicago; });
  const auto cited = call(chicago, Json{{"book", "osbooks-microbiology"}, {"moduleId", "m100"}});
  EXPECT_TRUE(text_of(cited).ends_with(
      "\nCite as (Chicago 17): Rivera, Ada, and Ben Osei. \u201CWhat Our Ancestors Knew.\u201D In *Microbiology*. "
      "OpenStax, 2016. https://openstax.org/details/books/microbiology. Licensed under CC BY 4.0 "
      "(https://creativecommons.org/licenses/by/4.0/)."))
      << text_of(cited);
}

TEST_F(TextbookToolsTest, FiguresPointAtTheMirrorWhenTheTextCameFromIt) {
  hosts.mirror_copies(true);
  OpenStaxReadTool tool(client(true));
  const auto outcome = call(tool, Json{{"moduleId", "m100"}});
  ASSERT_FALSE(outcome.is_error) << text_of(outcome);
  // The line breaks on both sides make sure the figure stands on a line of its own.
  EXPECT_NE(text_of(outcome).find("\n![Figure_01_01.jpg](" + hosts.base(TextbookHost::Mirror) +
                                  "/openstax/osbooks-microbiology/main/media/Figure_01_01.jpg)\n"),
            std::string::npos)
      << text_of(outcome);
  EXPECT_EQ(outcome.details["figures"], 1);
  // With a mirror that has the file, the raw host is not asked at all.
  EXPECT_TRUE(hosts.targets(TextbookHost::Raw).empty());
}

TEST_F(TextbookToolsTest, ReadRefusesBadModuleIdsAndReportsMissingModules) {
  OpenStaxReadTool tool(client());
  // In turn: no digits, a capital M, a letter after the digits, a leading space that is not
  // trimmed, a number, which is quoted as an empty string, and a quote with a line break, which
  // are escaped so the message stays on one line.
  const std::pair<Json, const char*> bad[] = {
      {Json{{"moduleId", "m"}}, "\"m\""},       {Json{{"moduleId", "M100"}}, "\"M100\""},
      {Json{{"moduleId", "m1a"}}, "\"m1a\""},   {Json{{"moduleId", " m100"}}, "\" m100\""},
      {Json{{"moduleId", 100}}, "\"\""},        {Json{{"moduleId", "m1\"\n"}}, "\"m1\\\"\\n\""},
  };
  for (const auto& [args, quoted] : bad) {
    const auto outcome = call(tool, args);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(text_of(outcome), std::string(quoted) +
                                    " is not a module id \u2014 module ids are the letter m plus digits, e.g. m58802; "
                                    "openstax_toc lists each chapter's module ids.");
  }
  EXPECT_TRUE(hosts.requests().empty());

  // m0 has the right shape, so it passes the id check and is requested; the 404 is then reported
  // with the module, the book and the address. It makes requests, so it follows the check for an
  // empty log.
  const auto missing = call(tool, Json{{"moduleId", "m0"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(text_of(missing), "could not read module m0 of osbooks-microbiology: could not fetch " +
                                  hosts.base(TextbookHost::Raw) +
                                  "/openstax/osbooks-microbiology/main/modules/m0/index.cnxml: HTTP 404");
}

TEST_F(TextbookToolsTest, RegistryRunsTheToolsByName) {
  ToolRegistry registry;
  // One client serves the three tools, which then share its cache.
  auto c = client();
  registry.register_tool(std::make_shared<OpenStaxBooksTool>(c));
  // With a required default the call below has to name its book.
  registry.register_tool(std::make_shared<OpenStaxTocTool>(OpenStaxTocTool(c).with_default_book(DefaultBook::required())));
  registry.register_tool(std::make_shared<OpenStaxReadTool>(c));
  // The names come back in the order of registration, not sorted: toc stands before read.
  EXPECT_EQ(registry.names(), (std::vector<std::string_view>{"openstax_books", "openstax_toc", "openstax_read"}));
  const auto result = runtime.block_on(registry.execute("openstax_toc", Json{{"book", "osbooks-microbiology"}}, {}));
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.details["chapters"], 2);
  // None of the tool classes overrides these three, so the values are the ones inherited from
  // Tool.
  for (const auto& tool : registry.tools()) {
    EXPECT_EQ(tool->timeout(), 30s);
    EXPECT_EQ(tool->execution_class(), ExecutionClass::Direct);
    EXPECT_FALSE(tool->sequential());
  }
}

}  // namespace
}  // namespace veltrani::tools::openstax
