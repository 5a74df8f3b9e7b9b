#include "agents/subagents/researcher.h"

#include <gtest/gtest.h>

#include "agents/subagents/runner.h"
#include "agents/subagents/testing/test_support.h"
#include "fakes/provider_streams.h"
#include "fakes/scholar_services.h"
#include "fakes/scripted_server.h"
#include "fakes/web_site.h"
#include "providers/anthropic/anthropic.h"
#include "providers/openai/openai.h"
#include "tools/pdf/testing/test_pdf.h"
#include "tools/scholar/testing/test_client.h"

namespace veltrani::agents::subagents::researcher {
namespace {

using core::Json;
using testing::eventually;
using testing::JobsFixture;
using testing::reply;
using testing::turn_of;

TEST(ResearchPrompt, IsTheFixedTextWithoutATrailingBreak) {
  EXPECT_EQ(kSystemPrompt.size(), 1353u);
  EXPECT_TRUE(kSystemPrompt.starts_with("# Research agent\n\nYou answer ONE specific question"));
  EXPECT_TRUE(kSystemPrompt.ends_with("\n4. A 'Gaps' section: what could not be established."));
}

TEST(MarkdownLinks, OnlyWebAddressesEachOnceInTextOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Link> links;
  };
  const std::vector<Case> cases = {
      {"plain", "See [A paper](https://a.org/x) and [B](http://b.org).",
       {{"A paper", "https://a.org/x"}, {"B", "http://b.org"}}},
      {"last bracket wins", "[outer [inner](https://a.org)", {{"inner", "https://a.org"}}},
      {"blank labels take the host", "[](https://a.org:8080/p?q) [  ](http://u@b.org#f)",
       {{"a.org:8080", "https://a.org:8080/p?q"}, {"u@b.org", "http://u@b.org#f"}}},
      {"address trimmed, first title kept", "[one]( https://a.org ) [two](https://a.org)", {{"one", "https://a.org"}}},
      {"other schemes and relative links", "[rel](/x) [mail](mailto:a@b) [ftp](ftp://a.org)", {}},
      {"no bracket before", "text](https://a.org) [ok](https://b.org)", {{"ok", "https://b.org"}}},
      {"no closing parenthesis ends the search", "[a](https://a.org) [b](https://b.org [c](https://c.org)",
       {{"a", "https://a.org"}, {"b", "https://b.org [c](https://c.org"}}},
      {"unclosed at the end", "[a](https://a.org) [b](https://b.org", {{"a", "https://a.org"}}},
      {"an address cut at its first parenthesis", "[w](https://en.wiki.org/A_(b))", {{"w", "https://en.wiki.org/A_(b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_markdown_links(c.text), c.links) << c.name;
}

TEST(CitedSources, ByDoiOrALongEnoughTitle) {
  auto source = [](std::string title, std::optional<std::string> doi) {
    tools::citation::Source s;
    s.title = std::move(title);
    s.doi = std::move(doi);
    return s;
  };
  const std::vector<tools::citation::Source> sources = {
      source("Rubisco kinetics revisited", std::string("10.1000/ABC")),
      source("Short title", std::string("10.9/not-cited")),        // 11 characters
      source("Photosynthesis   in\nC4 plants.", std::nullopt),     // matches without its period
      source("Unrelated work on mitochondria", std::string("")),
  };
  const std::string brief = "Per doi 10.1000/abc, short title and PHOTOSYNTHESIS IN C4 PLANTS show it.";
  auto cited = cited_sources(brief, sources);
  ASSERT_EQ(cited.size(), 2u);
  EXPECT_EQ(cited[0].title, "Rubisco kinetics revisited");
  EXPECT_EQ(cited[1].title, "Photosynthesis   in\nC4 plants.");

  std::vector<tools::citation::Source> many(25, source("A long enough title", std::nullopt));
  EXPECT_EQ(cited_sources("a long enough title", many).size(), 20u);
}

class ResearchJobTest : public JobsFixture {
 protected:
  ResearchJobTest() { deps_value.web_guard = tools::HostGuard(true); }

  std::string run_job(Json input) {
    runner = std::make_shared<SubagentRunner>(deps(), rt.executor());
    auto id = runner->dispatch("research", "chat_1", "call_" + std::to_string(++calls), std::move(input));
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  std::vector<std::string> offered_tools(std::size_t request = 0) {
    std::vector<std::string> names;
    const auto requests = engine->requests();
    for (const auto& t : requests.at(request).tools) names.push_back(t.name);
    return names;
  }

  std::shared_ptr<SubagentRunner> runner;
  int calls = 0;
};

TEST_F(ResearchJobTest, ToolsAreOfferedInRegistrationOrder) {
  engine->enqueue(turn_of(reply("B.")));
  closed(run_job(Json{{"question", "q"}}));
  EXPECT_EQ(offered_tools(), (std::vector<std::string>{"web_search", "web_fetch", "web_fetch_pdf", "pdf_info",
                                                       "pdf_extract", "pdf_search"}));
  EXPECT_EQ(engine->requests()[0].system, std::string(kSystemPrompt));

  deps_value.scholar = tools::scholar::ScholarClient::live();
  engine->enqueue(turn_of(reply("B.")));
  closed(run_job(Json{{"question", "q"}}));
  EXPECT_EQ(offered_tools(1), (std::vector<std::string>{"web_search", "scholar_search", "scholar_paper", "web_fetch",
                                                        "web_fetch_pdf", "pdf_info", "pdf_extract", "pdf_search"}));
  auto off = testing::with_cheap_model();
  off.tool_scholar = false;
  settings->set(off);
  engine->enqueue(turn_of(reply("B.")));
  closed(run_job(Json{{"question", "q"}}));
  EXPECT_EQ(offered_tools(2).size(), 6u);
}

TEST_F(ResearchJobTest, TheResultNamesItsPagesAndTheWorksItCites) {
  fakes::WebSite site;
  site.set("/rubisco", fakes::html_page("<html><body><p>Rubisco fixes carbon slowly.</p></body></html>"));
  fakes::ScholarServices scholar;
  fakes::ScholarWork work;
  work.doi = "10.1000/rubisco.1";
  work.title = "Rubisco kinetics across plants";
  work.year = 2020;
  work.authors = {{"Ann", "Lee"}};
  scholar.set_works(fakes::ScholarService::OpenAlex, {work});
  deps_value.scholar = tools::scholar::fake_services_client(scholar);

  const std::string page = site.base_url() + "/rubisco";
  auto fetch = [&](std::string id) { return engine::ToolCall{std::move(id), "web_fetch", Json{{"url", page}}}; };
  engine->enqueue(turn_of(reply("", {engine::ToolCall{"s1", "scholar_search", Json{{"query", "rubisco"}}}})));
  engine->enqueue(turn_of(reply("", {fetch("f1"), fetch("f2")})));
  engine->enqueue(turn_of(reply("", {fetch("f3")})));
  engine->enqueue(turn_of(reply("Rubisco is slow (DOI 10.1000/RUBISCO.1).")));
  const std::string id = run_job(Json{{"question", "Why is rubisco slow?"}, {"context", " biology, year 12 "}});
  const store::JobRecord r = closed(id);
  ASSERT_EQ(r.status, store::JobStatus::Done) << r.result->dump();

  EXPECT_EQ(engine->requests()[0].messages[0],
            engine::Message::user_text("Question: Why is rubisco slow?\n\nContext: biology, year 12"));
  const Json& result = *r.result;
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"brief", "sources", "citedSources"}));
  EXPECT_EQ(result["brief"], "Rubisco is slow (DOI 10.1000/RUBISCO.1).");
  const std::string host = site.address() + ":" + std::to_string(site.port());
  EXPECT_EQ(result["sources"], (Json::array({Json{{"title", host}, {"url", page}}})));
  ASSERT_EQ(result["citedSources"].size(), 1u);
  EXPECT_EQ(result["citedSources"][0]["doi"], "10.1000/rubisco.1");
  EXPECT_EQ(result["citedSources"][0]["title"], "Rubisco kinetics across plants");
  const auto lines = activities(id);
  EXPECT_NE(std::ranges::find(lines, "searching papers \"rubisco\""), lines.end());
  EXPECT_EQ(site.requests().size(), 3u);
}

TEST_F(ResearchJobTest, TheLastWordsOfAnExhaustedBudgetAreTheBrief) {
  for (int i = 0; i < 12; ++i) {
    engine->enqueue(turn_of(reply(i == 3 ? "Draft brief." : "", {engine::ToolCall{"c" + std::to_string(i), "x", Json::object()}})));
  }
  auto r = closed(run_job(Json{{"question", "q"}}));
  EXPECT_EQ(r.status, store::JobStatus::Done);
  EXPECT_EQ(r.result->at("brief"), "Draft brief.");
  EXPECT_EQ(engine->requests().size(), 12u);
}

TEST_F(ResearchJobTest, FailuresBecomeTheResearchFailureResult) {
  struct Case {
    std::string name;
    Json input;
    std::optional<fakes::ScriptedTurn> turn;
    std::string brief;
  };
  engine::message::AssistantMessage partial;
  const std::vector<Case> cases = {
      {"no question", Json{{"question", "  "}}, std::nullopt, "Research failed: the dispatch carried no question"},
      {"not a string", Json{{"question", 4}}, std::nullopt, "Research failed: the dispatch carried no question"},
      {"blank brief", Json{{"question", "q"}}, turn_of(reply(" \n ")), "Research failed: the researcher produced no text"},
      {"engine failure", Json{{"question", "q"}},
       turn_of(engine::event::Failed{partial, "rate limited", engine::FailureKind::RateLimited}),
       "Research failed: rate limited"},
  };
  for (const auto& c : cases) {
    if (c.turn) engine->enqueue(*c.turn);
    auto r = closed(run_job(c.input));
    EXPECT_EQ(r.error_code, "job_failed") << c.name;
    EXPECT_EQ(core::dump_compact(*r.result).value(), R"({"brief":")" + c.brief + R"(","sources":[]})") << c.name;
  }
  EXPECT_EQ(scratch_entries(), 0u);

  // A folder that cannot be made.
  deps_value.scratch = dir.path() / "blocked";
  store::testing::write_file(deps_value.scratch, "a file");
  auto r = closed(run_job(Json{{"question", "q"}}));
  EXPECT_EQ(r.result->at("brief"), "Research failed: no job directory: File exists (os error 17)");
}

// One whole job over HTTP: the model behind the real engines on loopback,
// the page and the PDF from a loopback site, the PDF read by the real
// engine.
class ResearchOverHttp : public ResearchJobTest {
 protected:
  ResearchOverHttp() {
    site.set("/notes", fakes::html_page("<html><body><article><h1>Notes</h1><p>The Calvin cycle fixes carbon. " +
                                        std::string(40, 'x') + " " +
                                        "Rubisco adds carbon dioxide to ribulose bisphosphate in the stroma of the "
                                        "chloroplast, and the products are reduced with the ATP and NADPH that the "
                                        "light reactions made.</p></article></body></html>"));
    fakes::Page pdf;
    pdf.headers = {{"Content-Type", "application/pdf"}};
    pdf.body = tools::testpdf::make({{{"Calvin cycle"}}, {{"Rubisco"}}});
    site.set("/paper.pdf", pdf);
    deps_value.pdf = tools::pdf::default_engine();
  }

  void use(std::shared_ptr<engine::Engine> real) {
    provider = std::make_shared<testing::FakeProvider>(std::move(real));
    deps_value.engines = provider;
  }

  fakes::WebSite site;
  fakes::ScriptedServer model;
};

TEST_F(ResearchOverHttp, AMessagesApiModelReadsAPageAndAPdf) {
  const std::string page = site.base_url() + "/notes";
  model.enqueue(fakes::sse_reply(fakes::MessagesStream()
                                     .tool_use("tu_1", "web_fetch", {R"({"url":")" + page + R"("})"})
                                     .tool_use("tu_2", "web_fetch_pdf", {R"({"url":")", site.base_url() + R"(/paper.pdf"})"})
                                     .finish("tool_use", 20)));
  model.enqueue(fakes::sse_reply(
      fakes::MessagesStream().text({"The Calvin cycle fixes carbon ", "([notes](" + page + ")).", ""}).finish("end_turn", 30)));
  providers::ModelCard card("claude-test-1", "Claude Test");
  card.max_output_tokens = 4096;
  providers::AnthropicConfig config(core::Secret::from_text("sk-ant-test"));
  config.base_url = model.base_url();
  use(providers::AnthropicEngine::create(std::move(config), card, rt.executor()).value());

  const std::string id = run_job(Json{{"question", "What fixes carbon?"}});
  const store::JobRecord r = closed(id);
  ASSERT_EQ(r.status, store::JobStatus::Done) << (r.result ? r.result->dump() : "");
  EXPECT_EQ(core::dump_compact(*r.result).value(),
            R"({"brief":"The Calvin cycle fixes carbon ([notes](http://127.0.0.1:)" + std::to_string(site.port()) +
                R"(/notes)).","sources":[{"title":"notes","url":")" + page + R"("}],"citedSources":[]})");
  EXPECT_EQ(r.usage->at("model"), "anthropic-api:claude-test-1");
  EXPECT_EQ(r.usage->at("totals").at("outputTokens"), 50);
  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("Pages: 2 (short)"), std::string::npos) << requests[1].body;
  EXPECT_NE(requests[1].body.find("The Calvin cycle fixes carbon."), std::string::npos) << requests[1].body;
  EXPECT_EQ(scratch_entries(), 0u);
}

TEST_F(ResearchOverHttp, AChatCompletionsModelFallsBackToTheFetchedPage) {
  const std::string page = site.base_url() + "/notes";
  model.enqueue(fakes::sse_reply(fakes::ChatCompletionsStream()
                                     .tool_call(0, "call_1", "web_fetch", R"({"url":")" + page + R"("})")
                                     .finish("tool_calls")));
  model.enqueue(fakes::sse_reply(fakes::ChatCompletionsStream().text("Carbon is fixed by the Calvin cycle.").finish("stop")));
  providers::OpenAiCompatConfig config{model.base_url(), std::nullopt};
  use(providers::OpenAiCompatEngine::create(std::move(config), providers::ModelCard("local-model", "Local"), rt.executor())
          .value());

  const store::JobRecord r = closed(run_job(Json{{"question", "What fixes carbon?"}}));
  ASSERT_EQ(r.status, store::JobStatus::Done) << (r.result ? r.result->dump() : "");
  EXPECT_EQ(r.result->at("sources"),
            (Json::array({Json{{"title", "127.0.0.1:" + std::to_string(site.port())}, {"url", page}}})));
  EXPECT_EQ(r.activity, "finished");
}

}  // namespace
}  // namespace veltrani::agents::subagents::researcher
