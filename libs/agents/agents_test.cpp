/*
 * Checks build_agent from the outside: fixtures write session records and settings as JSON, and
 * the tests compare the kind, the tool names in order, the scope and the system prompt of the
 * agent that comes back. Agents are made through build, which supplies an engine outside the
 * Claude family unless told otherwise. The stub hooks give fixed answers, while AgentHooks{} means
 * a core with no services at all. One test writes real files and runs the read tool on them; the
 * last compares whole prompts with stored text.
 */
#include "agents/agents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "agents/prompts/sections.h"
#include "agents/tools/graphmap.h"
#include "agents/tools/practice.h"
#include "agents/tools/testing/test_support.h"
#include "platform/rt/runtime.h"
#include "store/settings/settings.h"
#include "tools/openstax/client.h"
#include "tools/openstax/tools.h"

namespace veltrani::agents {
namespace {

using testing::call;
using testing::list;
using testing::reply;
using testing::result;
using testing::user;
using tools::openstax::DefaultBook;
using turn::AgentKind;

// Only its presence matters: build_agent checks that a map source exists and hands it to the
// tools, and no test here calls those tools.
class NoMap final : public GraphMapSource {
 public:
  std::expected<std::vector<SessionSummary>, std::string> sessions() const override { return {}; }
  std::expected<std::optional<std::vector<PropositionRow>>, std::string> propositions(std::string_view) const override {
    return std::nullopt;
  }
  std::expected<std::vector<PropositionRow>, std::string> find(std::string_view) const override { return {}; }
};

// Knows just two books; another id gives nothing, which sends prompt_subject to the title it works
// out from the id.
class Titles final : public BookTitles {
 public:
  std::optional<std::string> title(std::string_view id) const override {
    if (id == "osbooks-microbiology") return "Microbiology";
    if (id == "osbooks-world-history-volume-1") return "World History, Volume 1";
    return std::nullopt;
  }
};

// Answers in the order of the ids, one item for each, as the interface demands. The id gone yields
// a missing item, and outside_ sets outside_course on the others, which tips a review to the
// own-purposes wording.
class Items final : public ReviewItems {
 public:
  explicit Items(bool outside) : outside_(outside) {}
  std::vector<prompts::ReviewItem> items(const std::vector<std::string>& ids) const override {
    std::vector<prompts::ReviewItem> out;
    for (const auto& id : ids) {
      if (id == "gone") {
        out.push_back(prompts::ReviewItem::missing(id));
        continue;
      }
      prompts::ReviewItem item;
      item.id = id;
      item.name = "Name of " + id;
      item.statement = "Statement of " + id + ".";
      item.outside_course = outside_;
      out.push_back(item);
    }
    return out;
  }

 private:
  bool outside_;
};

// Fills the hooks that decide which tools are registered, but sets no target resolver and no
// review items; the test that needs review items adds them. The attachments folder need not exist,
// since assembly registers the file tools without it.
AgentHooks hooks() {
  AgentHooks h;
  h.attachments_root = "/nonexistent/attachments";
  tools::openstax::ClientSettings nowhere;
  // The client is here so that the textbook tools get registered; no test in these cases calls
  // them.
  nowhere.api_base = nowhere.raw_base = "http://127.0.0.1:9";
  h.openstax = tools::openstax::OpenStaxClient::build(nowhere);
  h.map_source = std::make_shared<NoMap>();
  h.book_titles = std::make_shared<Titles>();
  return h;
}

// Goes through the real resolver, so {} gives the defaults and a test states just the keys it
// changes.
store::ResolvedSettings settings(std::string_view json = "{}") {
  return store::settings::resolve(core::parse_json(json).value());
}

// A probe_done call and its result, joined by a comma so that the pair fits into a message list as
// one element. With it in the record, kind_of picks Teacher instead of Prober.
const std::string kProbeDone = reply("a0", call("p0", "probe_done")) + "," + result("p0", "probe_done");

// Builds one member of the record, not a whole object: the caller passes it as extra fields or
// joins it to others with a comma. An empty book is written as null.
std::string subject(std::string_view discipline, std::string_view kind, std::string_view book = "") {
  return std::string(R"("subject":{"discipline":")") + std::string(discipline) + R"(","book":)" +
         (book.empty() ? std::string("null") : "\"" + std::string(book) + "\"") + R"(,"kind":")" + std::string(kind) +
         R"(","source":"user"})";
}

// Keeps the order, so comparing two lists also checks the order of registration.
std::vector<std::string> names(const turn::BuiltAgent& a) {
  std::vector<std::string> out;
  for (auto n : a.tools.names()) out.emplace_back(n);
  return out;
}

// AgentContext holds references, so temporaries such as settings() work here because they last
// until the whole call has returned. With the default engine, send_to_user is not among the tools.
turn::BuiltAgent build(const store::SessionRecord& record, const store::ResolvedSettings& s, const AgentHooks& h,
                       std::optional<engine::EngineIdentity> engine = engine::EngineIdentity{"openai-compat", "gpt", ""},
                       bool images = true) {
  return build_agent(AgentContext{record, s, h, std::move(engine), images});
}

// The expected lists are in registration order: tutoring tools, files, jobs, textbooks, maps.
// Textbooks are absent from the practice rows and maps from the teacher rows, although the hooks
// offer both.
TEST(BuildAgent, KindToolsAndJobsForEachKind) {
  const std::vector<std::string> files{"read", "ls", "find", "grep"};
  const std::vector<std::string> textbooks{"openstax_books", "openstax_toc", "openstax_read"};
  const std::vector<std::string> maps{"list_sessions", "list_propositions"};
  auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The jobs braces list research, demo, visual and pdf in that order, and more holds extra record
  // members. In the second row demo is switched on, yet a prober still expects no jobs.
  struct Case {
    const char* name;
    std::string messages;
    std::string more;
    std::string settings;
    AgentKind kind;
    turn::JobToolSet jobs;
    std::vector<std::string> tools;
  } cases[] = {
      {"prober", list({user("u", "hi")}), "", "{}", AgentKind::Prober, {true, false, true, true},
       cat({{"probe", "ask_user_question", "probe_done"}, files, {"research", "visual", "pdf"}, textbooks, maps})},
      {"prober with explain, no jobs", list({user("u", "hi")}), "",
       R"({"agent":{"tools":{"explain":true,"research":false,"visual":false,"pdf":false,"demo":true}}})",
       AgentKind::Prober, {}, cat({{"recall", "ask_user_question", "probe_done"}, files, textbooks, maps})},
      {"teacher", list({user("u", "hi"), kProbeDone}), "", "{}", AgentKind::Teacher, {true, true, true, true},
       cat({{"quiz", "ask_user_question", "plan_init", "open_response", "grade_response"}, files,
            {"research", "demo", "visual", "pdf"}, textbooks})},
      {"teacher with explain", list({user("u", "hi"), kProbeDone}), "", R"({"agent":{"tools":{"explain":true}}})",
       AgentKind::Teacher, {true, true, true, true},
       cat({{"explain", "ask_user_question", "plan_init", "open_response", "grade_response"}, files,
            {"research", "demo", "visual", "pdf"}, textbooks})},
      {"practice keeps research and pdf whatever the switches", list({user("u", "hi")}), R"("kind":"practice")",
       R"({"agent":{"tools":{"research":false,"pdf":false,"demo":true,"visual":true}}})", AgentKind::Practice,
       {true, false, false, true},
       cat({{"problem", "conclude", "open_response", "grade_response"}, files, {"research", "pdf"}, maps})},
      {"map tools need both switches", list({user("u", "hi")}), "", R"({"graph":{"enabled":false}})",
       AgentKind::Prober, {true, false, true, true},
       cat({{"probe", "ask_user_question", "probe_done"}, files, {"research", "visual", "pdf"}, textbooks})},
      {"map tools need both switches (2)", list({user("u", "hi")}), R"("kind":"practice")",
       R"({"agent":{"graphTools":{"enabled":false}}})", AgentKind::Practice, {true, false, false, true},
       cat({{"problem", "conclude", "open_response", "grade_response"}, files, {"research", "pdf"}})},
  };
  // One set of hooks serves all rows, so a difference between them comes from the record or the
  // settings.
  const AgentHooks h = hooks();
  for (const Case& c : cases) {
    const auto rec = testing::record(c.messages, c.more);
    const auto agent = build(rec, settings(c.settings), h);
    EXPECT_EQ(agent.kind, c.kind) << c.name;
    EXPECT_EQ(agent.jobs, c.jobs) << c.name;
    EXPECT_EQ(names(agent), c.tools) << c.name;
  }
  // Without the services, their tools are left out.
  const auto rec = testing::record(list({user("u", "hi")}));
  // The job tools stay because they depend on the kind and the settings, not on a hook.
  EXPECT_EQ(names(build(rec, settings(), AgentHooks{})),
            (std::vector<std::string>{"probe", "ask_user_question", "probe_done", "research", "visual", "pdf"}));
}

TEST(BuildAgent, DeliveryToolAndItsSectionOnlyForTheClaudeFamily) {
  const auto rec = testing::record(list({user("u", "hi")}));
  // The family is recognised from the second string, despite its capital letters and a first
  // string that the gpt-4o case below shares.
  const auto claude = build(rec, settings(), AgentHooks{}, engine::EngineIdentity{"openai-compat", "Claude-Sonnet", ""});
  // send_to_user is registered after the other tools, so looking at the last name is enough.
  EXPECT_EQ(names(claude).back(), "send_to_user");
  EXPECT_NE(claude.system.find("\n\n---\n\n# Delivering prose\n\n"), std::string::npos);
  // The second case has no engine identity at all and must behave like a model of another family.
  for (const auto& other : {std::optional<engine::EngineIdentity>(engine::EngineIdentity{"openai-compat", "gpt-4o", ""}),
                            std::optional<engine::EngineIdentity>()}) {
    const auto agent = build(rec, settings(), AgentHooks{}, other);
    EXPECT_NE(names(agent).back(), "send_to_user");
    EXPECT_EQ(agent.system.find("# Delivering prose"), std::string::npos);
  }
}

TEST(BuildAgent, FileToolsOnlyForASafeSessionId) {
  const std::string attachments =
      R"("attachments":[{"id":"att_1","name":"notes.txt","kind":"file","path":"s/notes.txt","size":3,"sent":true}])";
  // The first id passes; the others hold a path step, a dot, or nothing at all.
  for (std::string id : {"chat_ok-1", "../chat", "chat.json", ""}) {
    auto rec = testing::record(list({user("u", "hi")}), attachments);
    // Set after the record is built, so the odd ids reach build_agent without going through the
    // JSON.
    rec.id = id;
    const auto agent = build(rec, settings(), hooks());
    const bool safe = id == "chat_ok-1";
    EXPECT_EQ(agent.tools.get("read") != nullptr, safe) << id;
    EXPECT_EQ(agent.tools.get("grep") != nullptr, safe) << id;
    // The attachments section comes from the record's list and not from the folder, so it stays
    // even where the file tools are left out.
    EXPECT_NE(agent.system.find("# The learner's attachments"), std::string::npos) << id;
  }
}

TEST(BuildAgent, ReadSeesImagesAndPdfsAsTheEngineAndSettingsAllow) {
  // The process id in the name keeps test runs going on at the same time apart.
  const auto root = std::filesystem::temp_directory_path() / ("veltrani_agents_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "chat_files" / "att_1");
  // The length is given because the data contains zero bytes, at which a plain C string would end.
  // The stream is a temporary, so the file is closed at the end of the statement, before the tool
  // reads it.
  std::ofstream(root / "chat_files" / "att_1" / "dot.png", std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
                     "c\xf8\x0f\0\0\1\1\0\x05\x18\xd8N\0\0\0\0IEND\xae B`\x82",
                     67);
  std::ofstream(root / "chat_files" / "att_1" / "paper.pdf") << "%PDF-1.4\n";
  rt::Runtime runtime(1, 1);
  AgentHooks h;
  h.attachments_root = root;
  auto read = [&](const turn::BuiltAgent& agent, std::string path) {
    return runtime.block_on(agent.tools.execute("read", core::Json{{"path", path}}, rt::CancellationToken()));
  };
  auto rec = testing::record(list({user("u", "hi")}));
  // Must match the folder made above: the file tools are rooted at attachments_root plus the
  // record id, and the paths given to read are relative to that.
  rec.id = "chat_files";
  // The two agents differ only in supports_images, which becomes ImageHandling::Attach or Omit.
  const auto seeing = build(rec, settings(), h, std::nullopt, true);
  const auto blind = build(rec, settings(), h, std::nullopt, false);
  auto images = [](const tools::ExecutedTool& t) {
    std::size_t n = 0;
    // holds_alternative yields a bool, which adds 1 for an image part and 0 otherwise.
    for (const auto& p : t.content) n += std::holds_alternative<engine::ImagePart>(p);
    return n;
  };
  EXPECT_EQ(images(read(seeing, "att_1/dot.png")), 1u);
  EXPECT_EQ(images(read(blind, "att_1/dot.png")), 0u);

  // Returns a copy of the text, because the executed tool is a temporary. at and std::get throw
  // when the first part is missing or is not text, so the test fails instead of going on.
  auto pdf_text = [&](const turn::BuiltAgent& agent) {
    return std::get<engine::TextPart>(read(agent, "att_1/paper.pdf").content.at(0)).text;
  };
  // With the pdf switch off, the prober's reader answers with a notice. The practice copy of the
  // same record, under the same settings, must not, because build_agent turns pdf_reader on for
  // practice by itself.
  const auto off = settings(R"({"agent":{"tools":{"pdf":false}}})");
  EXPECT_NE(pdf_text(build(rec, off, h)).find("switched off"), std::string::npos) << "a prober follows the switch";
  auto practice = rec;
  practice.kind = "practice";
  EXPECT_EQ(pdf_text(build(practice, off, h)).find("switched off"), std::string::npos) << "practice always reads";
  std::filesystem::remove_all(root);
}

// Follows a subject through default_book, rubric_style, question_budget and prompt_subject.
// Chemistry as a general subject gives an optional book, rubric 2, a budget of 4 and no title; as
// a course it gives a required book and a budget of 5.
TEST(BuildAgent, SubjectDecidesDefaultBookRubricBudgetAndTitles) {
  struct Case {
    const char* name;
    std::string subject;  // empty: none
    DefaultBook book;
    std::uint8_t rubric;
    std::uint64_t budget;
    std::optional<std::string> title;
  } cases[] = {
      {"no subject", "", DefaultBook{}, 2, 5, std::nullopt},
      {"named book", subject("history", "course", "osbooks-world-history-volume-1"),
       DefaultBook::book("osbooks-world-history-volume-1"), 0, 5, "World History, Volume 1"},
      {"named book without a known title", subject("physics", "course", "osbooks-university-physics-volume-2"),
       DefaultBook::book("osbooks-university-physics-volume-2"), 2, 5, "University Physics Volume 2"},
      {"general", subject("chemistry", "general"), DefaultBook::optional(), 2, 4, std::nullopt},
      {"humanities course", subject("philosophy", "course"), DefaultBook::optional(), 0, 5, std::nullopt},
      {"social course", subject("economics", "course"), DefaultBook::optional(), 0, 5, std::nullopt},
      {"microbiology course", subject("microbiology", "course"), DefaultBook{}, 2, 5, "Microbiology"},
      {"other sciences course", subject("chemistry", "course"), DefaultBook::required(), 2, 5, std::nullopt},
      {"other family", subject("other", "course"), DefaultBook::required(), 1, 5, std::nullopt},
  };
  const AgentHooks h = hooks();
  for (const Case& c : cases) {
    const auto rec = testing::record(list({user("u", "hi")}), c.subject);
    const auto agent = build(rec, settings(), h);
    // The cast is needed to reach default_book. A missing tool and one of another type both end up
    // null, and the assertion below stops the test before either pointer is used.
    const auto* toc = dynamic_cast<const tools::openstax::OpenStaxTocTool*>(agent.tools.get("openstax_toc").get());
    const auto* read = dynamic_cast<const tools::openstax::OpenStaxReadTool*>(agent.tools.get("openstax_read").get());
    ASSERT_TRUE(toc && read) << c.name;
    EXPECT_EQ(toc->default_book(), c.book.checked()) << c.name;
    EXPECT_EQ(read->default_book(), c.book.checked()) << c.name;
    EXPECT_EQ(agent.scope->rubric_style(), c.rubric) << c.name;
    // No question has been asked in these records, so the remaining budget is the full one.
    EXPECT_EQ(agent.scope->probe_question_budget(), c.budget) << c.name;
    // Titles answers for the history book and for the built-in microbiology book, the physics
    // title is worked out from its id, and optional or required defaults have none.
    const auto ps = prompt_subject(rec, h);
    EXPECT_EQ(ps.has_value(), !c.subject.empty()) << c.name;
    if (ps) {
      EXPECT_EQ(ps->book_title, c.title) << c.name;
    }
  }
  // A review rider asks for the argument rubric whatever the subject.
  const auto review = testing::record(list({user("u", "hi")}),
                                      subject("chemistry", "course") + R"(,"kind":"practice","review":{"nodeIds":["n1"],"startedAt":"t"})");
  // Without the review, this chemistry course would give rubric 2.
  EXPECT_EQ(build(review, settings(), h).scope->rubric_style(), 0);
}

TEST(BuildAgent, AProberWhoseBudgetIsSpentMustConclude) {
  // Writes one user message and then n probe calls, each followed by its result: posed(1) holds
  // the message, the call q0 and the result for q0. The ids count up so that a result pairs with
  // one call.
  auto posed = [](int n) {
    std::vector<std::string> items{user("u", "hi")};
    for (int i = 0; i < n; ++i) {
      const std::string id = "q" + std::to_string(i);
      items.push_back(reply("a" + id, call(id, "probe", R"({"question":"?"})")));
      items.push_back(result(id, "probe"));
    }
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
  };
  // A general subject has a budget of 4, so these are one below it, exactly on it and past it.
  for (int n : {3, 4, 6}) {
    const auto rec = testing::record(posed(n), subject("history", "general"));
    const auto agent = build(rec, settings(), AgentHooks{});
    // The subtraction is unsigned and is reached only when n is below 4, so 3 leaves 1 and nothing
    // wraps round.
    EXPECT_EQ(agent.scope->probe_question_budget(), n >= 4 ? 0u : 4u - n) << n;
    // Looking at the very end also shows that the empty delivery, review and attachment parts add
    // nothing after the notice.
    const bool conclude = agent.system.ends_with(prompts::text::kConcludeNow);
    EXPECT_EQ(conclude, n >= 4) << n;
  }
}

TEST(BuildAgent, AdditionsFollowInTheirOrder) {
  const std::string attachments =
      R"("attachments":[{"id":"att_1","name":"notes.txt","kind":"file","path":"s/notes.txt","size":3,"sent":true}])";
  const std::string explain =
      R"({"role":"user","id":"u2","content":"explain","intent":"explain","quote":{"messageId":"a0","text":"a passage","context":"around a passage"}})";
  // No probe_done is needed, since kind_of reads the practice kind before it looks at the probe.
  // The quote names message a0, which is not in this record; the passage and its context come from
  // the quote itself.
  auto rec = testing::record(
      "[" + user("u", "hi") + "," + explain + "]",
      attachments + R"(,"kind":"practice","review":{"nodeIds":["n1","gone"],"startedAt":"t"})");
  auto h = hooks();
  h.review_items = std::make_shared<Items>(false);
  // The delivery section must appear although the model string is just m, so the first string is
  // enough to mark the family.
  const auto agent = build(rec, settings(), h, engine::EngineIdentity{"anthropic-api", "m", ""});
  const std::string& p = agent.system;
  const auto at = [&](std::string_view s) { return p.find(s); };
  ASSERT_NE(at("# Delivering prose"), std::string::npos);
  // The Figures heading belongs to the practice prompt itself. The later ones follow the order in
  // which build_agent passes the parts to compose, with the explain fragment appended at the end.
  EXPECT_LT(at("# Figures"), at("# Delivering prose"));
  EXPECT_LT(at("# Delivering prose"), at("# Review session"));
  EXPECT_LT(at("# Review session"), at("# The learner's attachments"));
  EXPECT_LT(at("# The learner's attachments"), at("# The learner asked you to explain a passage"));
  // The missing item keeps number 2, its place in nodeIds.
  EXPECT_NE(at("2. [gone] — no longer in their map; skip it."), std::string::npos);
  EXPECT_NE(at("Treat this as a short repair detour:"), std::string::npos);
  // The record has no subject and the review is not for own purposes, so practice_mode gives 0.
  EXPECT_NE(at("It is not an exam (demands"), std::string::npos) << "a due-items review keeps the course wording";

  // Now n1 comes back with outside_course set, which makes practice_mode give 2 although the
  // record still has no subject.
  h.review_items = std::make_shared<Items>(true);
  const auto own = build(rec, settings(), h);
  EXPECT_NE(own.system.find("It is not a test (demands"), std::string::npos);
  EXPECT_NE(own.system.find("picked up while learning for their own purposes"), std::string::npos);

  // A prober ignores an explain request; a teacher treats it as Repair.
  auto prober = testing::record("[" + user("u", "hi") + "," + explain + "]");
  EXPECT_EQ(build(prober, settings(), AgentHooks{}).system.find("# The learner asked you"), std::string::npos);
  // kProbeDone makes this record a Teacher's, so with_explain gets practice as false and the
  // wording differs from the repair detour above.
  auto teacher = testing::record("[" + user("u", "hi") + "," + kProbeDone + "," + explain + "]");
  EXPECT_NE(build(teacher, settings(), AgentHooks{}).system.find("Treat this as a Repair moment:"), std::string::npos);
}

TEST(BuildAgent, CitationStyleAndKnownCitations) {
  EXPECT_EQ(citation_style(settings(R"({"agent":{"citationStyle":"mla"}})")), tools::citation::CitationStyle::Mla);
  EXPECT_EQ(citation_style(settings(R"({"agent":{"citationStyle":"harvard"}})")), tools::citation::CitationStyle::Apa);
  // The source sits in the details of a custom message, so known citations have to be gathered
  // from stored results and not just from message text.
  const auto rec = testing::record(
      R"([{"role":"custom","id":"k","customType":"subagent-steer","content":"brief","details":{"kind":"research","result":{"citedSources":[{"kind":"article","title":"RuBisCO kinetics revisited","doi":"10.1/abc"}]}}}])");
  const auto agent = build(rec, settings(), AgentHooks{});
  ASSERT_EQ(agent.citations.size(), 1u);
  EXPECT_EQ(agent.citations[0].doi, "10.1/abc");
}

// Whole prompts for representative sessions, as tests/agent_prompt prints
// them (regenerate with it after a deliberate change, and read the diff).
TEST(BuildAgent, GoldenPromptsOfRepresentativeSessions) {
  const std::filesystem::path dir = std::filesystem::path(VELTRANI_TESTDATA_DIR) / "assembly";
  AgentHooks h = hooks();
  h.attachments_root = "/attachments";
  // Without this hook the titles are worked out from the book ids, so the stored prompts do not
  // depend on the Titles stub.
  h.book_titles = nullptr;
  for (const char* name : {"prober_general", "teacher_humanities", "teacher_sciences", "practice_review"}) {
    // A file that cannot be opened reads as empty text, so a missing prompt file shows up as a
    // failed comparison.
    auto read = [&](const std::string& file) {
      std::ifstream in(dir / file);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    const auto rec = store::SessionRecord::from_json(core::parse_json(read(std::string(name) + ".json")).value());
    // Stops the test before rec is dereferenced when the record cannot be read.
    ASSERT_TRUE(rec) << name;
    const auto agent = build(*rec, settings(), h, engine::EngineIdentity{"anthropic-api", "claude-sonnet", "Claude"});
    // The stored text ends with one newline more than the prompt, hence the addition.
    EXPECT_EQ(agent.system + "\n", read(std::string(name) + ".prompt.md")) << name;
  }
}

}  // namespace
}  // namespace veltrani::agents
