/*
 * Checks the client's search and its DOI lookup from end to end against fake services. A test
 * first gives the fakes their works, or queues scripted answers, then runs a call to its end on
 * the fixture's runtime. It then compares the papers, notes and consulted services, and often the
 * requests the fakes have seen. Requests add up over a test, so a count after a second call
 * includes those of the first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/scholar_services.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"
#include "tools/scholar/client.h"
#include "tools/scholar/testing/test_client.h"

namespace veltrani::tools::scholar {
namespace {

using namespace std::chrono_literals;
using fakes::ScholarService;
using fakes::ScholarWork;
using fakes::ScriptedAnswer;

// The record carries no abstract, reference count or PubMed id unless a test adds them, and the
// lookup tests rely on that to get a thin record.
ScholarWork work(std::string doi, std::string title, std::optional<int> year = 2020) {
  ScholarWork w;
  w.doi = std::move(doi);
  w.title = std::move(title);
  w.year = year;
  w.authors = {{"Ada", "Rivera"}};
  return w;
}

ScriptedAnswer failing(int status) { return ScriptedAnswer{status, {}, "{}", "application/json"}; }

// The search and the lookup against the four services on loopback.
class ScholarSearchTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 1};
  fakes::ScholarServices services;
  // Declared after services because it is built from their addresses; members are destroyed in
  // reverse order, so the fixture lets go of the client before the fakes and the runtime.
  std::shared_ptr<ScholarClient> client = fake_services_client(services);

  // Blocks the test's thread until the search has finished, so the requests can be inspected right
  // after it.
  std::expected<SearchResult, SearchFailure> search(SearchQuery q, bool with_pubmed = false) {
    return runtime.block_on(client->search(std::move(q), with_pubmed));
  }

  // Queues one answer per attempt. The client tries some statuses again: the tests queue 429 and
  // 500 three times for one call, but 404 once.
  void fail(ScholarService s, int status, int times) {
    for (int i = 0; i < times; ++i) services.enqueue(s, failing(status));
  }

  static std::vector<std::string> titles(const SearchResult& r) {
    std::vector<std::string> out;
    for (const auto& p : r.papers) out.push_back(p.title);
    return out;
  }
};

// Sets no year bounds and leaves closed papers in, so a test that uses it unchanged is steered by
// the limit alone.
SearchQuery q(std::uint32_t limit = 3) { return SearchQuery{"coastal dunes", std::nullopt, std::nullopt, false, limit}; }

// Four hits merge into three papers. That meets the limit of 3 in the first search but not the
// limit of 5 in the second, the only one to reach Crossref.
TEST_F(ScholarSearchTest, EnoughAnswersLeaveCrossrefOut) {
  services.set_works(ScholarService::OpenAlex, {work("10.1/a", "Alpha"), work("10.1/b", "Beta")});
  services.set_works(ScholarService::SemanticScholar, {work("10.1/b", "Beta"), work("10.1/c", "Gamma")});
  services.set_works(ScholarService::Crossref, {work("10.1/z", "Zeta")});
  auto result = search(q(3));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(titles(*result), (std::vector<std::string>{"Beta", "Alpha", "Gamma"}));  // Beta is found twice
  EXPECT_EQ(result->consulted, (std::vector<Backend>{Backend::OpenAlex, Backend::SemanticScholar}));
  EXPECT_TRUE(result->notes.empty());
  EXPECT_TRUE(services.requests(ScholarService::Crossref).empty());
  EXPECT_TRUE(services.requests(ScholarService::PubMed).empty());
  ASSERT_EQ(services.requests(ScholarService::OpenAlex).size(), 1u);
  // The limit is passed on as the page size, so q(3) asks for 3 per page.
  EXPECT_TRUE(services.requests(ScholarService::OpenAlex)[0].starts_with("/works?search=coastal+dunes&per-page=3"));

  // Too few accepted papers: Crossref fills in, last.
  auto more = search(q(5));
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(more->consulted,
            (std::vector<Backend>{Backend::OpenAlex, Backend::SemanticScholar, Backend::Crossref}));
  EXPECT_EQ(titles(*more).back(), "Zeta");
}

// OpenAlex alone fills the limit of 2, so the failure of Semantic Scholar does not bring Crossref
// in, and the consulted list holds one name.
TEST_F(ScholarSearchTest, AFailingServiceBecomesANote) {
  services.set_works(ScholarService::OpenAlex, {work("10.1/a", "Alpha"), work("10.1/b", "Beta")});
  fail(ScholarService::SemanticScholar, 429, 3);
  auto result = search(q(2));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(titles(*result), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(result->notes, (std::vector<std::string>{"Semantic Scholar unavailable (HTTP 429 (rate-limited)); "
                                                     "results come from the other sources."}));
  EXPECT_EQ(result->consulted, std::vector<Backend>{Backend::OpenAlex});
  // The first attempt and two more, matching the three queued answers.
  EXPECT_EQ(services.requests(ScholarService::SemanticScholar).size(), 3u);
}

// Semantic Scholar already meets the limit of 1, so it is OpenAlex's failure, not a shortage of
// papers, that brings Crossref in.
TEST_F(ScholarSearchTest, OpenAlexDownBringsCrossrefInUnlessOpenAccessOnly) {
  services.set_works(ScholarService::SemanticScholar, {work("10.1/a", "Alpha"), work("10.1/b", "Beta")});
  services.set_works(ScholarService::Crossref, {work("10.1/c", "Gamma")});
  fail(ScholarService::OpenAlex, 500, 3);
  auto result = search(q(1));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->consulted, (std::vector<Backend>{Backend::SemanticScholar, Backend::Crossref}));
  EXPECT_EQ(result->notes,
            (std::vector<std::string>{"OpenAlex unavailable (HTTP 500); results come from the other sources."}));
  // Three papers were found; the limit cuts them to one after the merge.
  EXPECT_EQ(result->papers.size(), 1u);

  // The first search used up the three queued failures, so the second needs its own.
  fail(ScholarService::OpenAlex, 500, 3);
  SearchQuery open = q(5);
  open.open_access_only = true;
  auto only_open = search(open);
  ASSERT_TRUE(only_open.has_value());
  // Two reasons to ask Crossref hold here, OpenAlex being down and no paper being accepted, yet
  // the open-access filter rules it out.
  EXPECT_EQ(only_open->consulted, std::vector<Backend>{Backend::SemanticScholar});
  EXPECT_EQ(services.requests(ScholarService::Crossref).size(), 1u);  // from the first search only
  EXPECT_TRUE(only_open->papers.empty());  // none of them is open
}

// Each service fails in its own way: a server error, a missing page, a body that cannot be parsed,
// and valid JSON without the expected list. A status of 200 is thus not enough to count as an
// answer.
TEST_F(ScholarSearchTest, EveryServiceFailing) {
  fail(ScholarService::OpenAlex, 500, 3);
  fail(ScholarService::SemanticScholar, 404, 1);
  services.enqueue(ScholarService::PubMed, ScriptedAnswer{200, {}, "<html>maintenance</html>", "text/html"});
  services.enqueue(ScholarService::Crossref, ScriptedAnswer{200, {}, R"({"message":{}})", "application/json"});
  auto result = search(q(3), true);
  ASSERT_FALSE(result.has_value());
  // The errors come in the order of asking, not of finishing: OpenAlex, Semantic Scholar, PubMed,
  // and Crossref last, as it is asked after the others are joined.
  ASSERT_EQ(result.error().size(), 4u);
  EXPECT_EQ(result.error()[0], "OpenAlex: HTTP 500");
  EXPECT_EQ(result.error()[1], "Semantic Scholar: HTTP 404");
  EXPECT_TRUE(result.error()[2].starts_with("PubMed: unparseable response: ")) << result.error()[2];
  EXPECT_EQ(result.error()[3], "Crossref: response had no items list");
}

TEST_F(ScholarSearchTest, FiltersAndCutsTheMergedList) {
  // Has no year, so it shows how a year bound treats a paper that cannot be compared with it.
  ScholarWork undated = work("10.1/u", "Undated", std::nullopt);
  ScholarWork open = work("10.1/o", "Open", 2021);
  open.oa_pdf = "https://x.test/o.pdf";
  services.set_works(ScholarService::OpenAlex, {undated, work("10.1/old", "Old", 1990), open});
  services.set_works(ScholarService::SemanticScholar, {});
  // One accepted paper is fewer than the limit of 5, so Crossref is asked as well; it brings the
  // undated paper again, which must not get past the filter either.
  services.set_works(ScholarService::Crossref, {undated});

  SearchQuery since = q(5);
  // From 2000 on, the paper of 1990 and the undated one drop out, and the one of 2021 stays.
  since.year_from = 2000;
  auto result = search(since);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(titles(*result), std::vector<std::string>{"Open"});

  since.year_from = 2030;  // every paper filtered out: still a success
  auto none = search(since);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->papers.empty());

  // Without a year bound the undated paper is accepted again, and the cut to one keeps the head of
  // the merged list.
  auto one = search(q(1));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(titles(*one), std::vector<std::string>{"Undated"});  // the highest-ranked
}

// Semantic Scholar is given no works but answers, so it is listed as consulted. One paper each
// from OpenAlex and PubMed meet the limit of 2, which keeps Crossref out.
TEST_F(ScholarSearchTest, PubmedTwoSteps) {
  ScholarWork mats = work("10.1/mats", "Microbial mats", 2019);
  mats.pmid = "31000001";
  // The ampersand checks that text taken from PubMed's XML comes back as plain characters.
  mats.abstract = "We study mats & dunes.";
  services.set_works(ScholarService::OpenAlex, {work("10.1/a", "Alpha")});
  services.set_works(ScholarService::PubMed, {work("10.1/x", "No PubMed id"), mats});
  auto result = search(q(2), true);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->consulted, (std::vector<Backend>{Backend::OpenAlex, Backend::SemanticScholar, Backend::PubMed}));
  EXPECT_EQ(titles(*result), (std::vector<std::string>{"Alpha", "Microbial mats"}));
  EXPECT_EQ(result->papers[1].abstract_text, "We study mats & dunes.");
  const auto pubmed = services.requests(ScholarService::PubMed);
  ASSERT_EQ(pubmed.size(), 2u);
  EXPECT_TRUE(pubmed[0].starts_with("/esearch.fcgi?db=pubmed&term=coastal+dunes&retmax=2")) << pubmed[0];
  // Only the work with a PubMed id can be fetched, so the second request names a single id.
  EXPECT_EQ(pubmed[1], "/efetch.fcgi?db=pubmed&id=31000001&retmode=xml");

  // No ids: PubMed answered with nothing, and no second request.
  services.set_works(ScholarService::PubMed, {});
  auto empty = search(SearchQuery{"tides", std::nullopt, std::nullopt, false, 1}, true);
  ASSERT_TRUE(empty.has_value());
  // OpenAlex's paper meets the limit of 1, so Crossref is not asked and PubMed stays last in the
  // list.
  EXPECT_EQ(empty->consulted.back(), Backend::PubMed);
  // Two requests from the first search and one from this one, which stopped after the empty id
  // list.
  EXPECT_EQ(services.requests(ScholarService::PubMed).size(), 3u);
}

TEST_F(ScholarSearchTest, AHangingServiceTimesOutWhileTheOthersAnswer) {
  // Replaces the fixture's client by one with a short time-out, so the test does not wait for the
  // default; the expected note still says 15 s.
  client = fake_services_client(services, 300ms);
  services.hang(ScholarService::SemanticScholar);
  services.set_works(ScholarService::OpenAlex, {work("10.1/a", "Alpha")});
  auto result = search(q(1));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(titles(*result), std::vector<std::string>{"Alpha"});
  EXPECT_EQ(result->notes, (std::vector<std::string>{"Semantic Scholar unavailable (timed out after 15 s); "
                                                     "results come from the other sources."}));
}

// The cancel must reach parts that are already waiting for a service, so a second thread watches
// the fakes and cancels once both have a request.
TEST_F(ScholarSearchTest, AbandoningTheSearchStopsItsParts) {
  services.hang(ScholarService::OpenAlex);
  services.hang(ScholarService::SemanticScholar);
  rt::CancellationToken token;
  std::thread canceller([&] {
    while (services.requests(ScholarService::OpenAlex).empty() ||
           services.requests(ScholarService::SemanticScholar).empty()) {
      std::this_thread::sleep_for(5ms);
    }
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto raced = runtime.block_on(rt::race(client->search(q(1), false), token));
  // Joined before the checks: destroying a thread that is still joinable would end the whole
  // program.
  canceller.join();
  EXPECT_EQ(raced.error(), rt::WaitError::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 15 s time-out
}

// The full record has an abstract and references and needs no second service. The thin one lacks
// both, and the chapter lacks editors, so each of these costs one Crossref request.
TEST_F(ScholarSearchTest, LookupTakesCrossrefOnlyForAThinRecord) {
  ScholarWork full = work("10.1234/full", "Full record");
  full.abstract = "Complete.";
  full.references = 10;
  ScholarWork thin = work("10.1234/thin", "Thin record");
  // A copy of the full record that differs in DOI and type only, so a Crossref request for it can
  // come only from its being a chapter.
  ScholarWork chapter = full;
  chapter.doi = "10.1234/chapter";
  chapter.type = "book-chapter";
  services.set_works(ScholarService::OpenAlex, {full, thin, chapter});
  ScholarWork thin_crossref = thin;
  thin_crossref.abstract = "From the publisher.";
  thin_crossref.references = 3;
  thin_crossref.volume = "7";
  services.set_works(ScholarService::Crossref, {thin_crossref, chapter});

  auto complete = runtime.block_on(client->paper("10.1234/full"));
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(complete->paper.abstract_text, "Complete.");
  EXPECT_TRUE(complete->notes.empty());
  EXPECT_TRUE(services.requests(ScholarService::Crossref).empty());
  EXPECT_TRUE(services.requests(ScholarService::OpenAlex)[0].starts_with("/works/doi:10.1234/full?select=id%2Cdoi"));

  auto merged = runtime.block_on(client->paper("10.1234/thin"));
  ASSERT_TRUE(merged.has_value());
  // The fields missing from OpenAlex's record are filled from Crossref's, and both are named as
  // sources.
  EXPECT_EQ(merged->paper.abstract_text, "From the publisher.");
  EXPECT_EQ(merged->paper.references, 3u);
  EXPECT_EQ(merged->paper.volume, "7");
  EXPECT_EQ(merged->paper.sources, (std::vector<Backend>{Backend::OpenAlex, Backend::Crossref}));
  EXPECT_TRUE(merged->notes.empty());
  EXPECT_EQ(services.requests(ScholarService::Crossref), std::vector<std::string>{"/works/10.1234/thin"});

  // A chapter whose record names no editors is completed from Crossref too.
  ASSERT_TRUE(runtime.block_on(client->paper("10.1234/chapter")).has_value());
  EXPECT_EQ(services.requests(ScholarService::Crossref).size(), 2u);
}

// None of these records has an abstract or references, so Crossref is asked even where OpenAlex
// has answered.
TEST_F(ScholarSearchTest, LookupFailuresAndNotes) {
  services.set_works(ScholarService::OpenAlex, {work("10.1234/thin", "Thin"), work("10.1234/openalex-only", "Lone")});
  services.set_works(ScholarService::Crossref, {work("10.1234/thin", "Thin")});

  // OpenAlex answers with something that is not JSON: Crossref decides.
  services.enqueue(ScholarService::OpenAlex, ScriptedAnswer{200, {}, "<html>busy</html>", "text/html"});
  auto from_crossref = runtime.block_on(client->paper("10.1234/thin"));
  ASSERT_TRUE(from_crossref.has_value());
  EXPECT_EQ(from_crossref->paper.sources, std::vector<Backend>{Backend::Crossref});
  ASSERT_EQ(from_crossref->notes.size(), 1u);
  EXPECT_TRUE(from_crossref->notes[0].starts_with("OpenAlex unavailable (unparseable response: "));
  EXPECT_TRUE(from_crossref->notes[0].ends_with("); the record is Crossref's."));

  // A thin OpenAlex record stands alone when Crossref fails.
  auto alone = runtime.block_on(client->paper("10.1234/openalex-only"));
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->paper.title, "Lone");
  EXPECT_EQ(alone->notes,
            std::vector<std::string>{"Crossref unavailable (HTTP 404); the record is OpenAlex's alone."});

  // With no record from either service the lookup fails, and the error joins both reasons,
  // OpenAlex's first.
  auto missing = runtime.block_on(client->paper("10.1234/missing"));
  EXPECT_EQ(missing, std::unexpected(std::string("OpenAlex: HTTP 404; Crossref: HTTP 404")));

  // A title of one space counts as none. The record is dropped, so Crossref's 404 makes the lookup
  // fail.
  services.enqueue(ScholarService::OpenAlex, ScriptedAnswer{200, {}, R"({"id":"W1","title":" "})"});
  auto untitled = runtime.block_on(client->paper("10.1234/untitled"));
  EXPECT_EQ(untitled, std::unexpected(std::string("OpenAlex: the record had no title; Crossref: HTTP 404")));
}

}  // namespace
}  // namespace veltrani::tools::scholar
