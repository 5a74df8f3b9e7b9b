/*
 * Runs the handler's answers against a fake source, which records what it was asked and can be
 * made to fail. The fixture drives each coroutine to its end on a real runtime, so the blocking
 * jobs are exercised too. Where bad input must be refused early, the tests also check that the
 * source's read count stays at zero. Log records are captured as well, because they may hold
 * labels and sizes but no URI or argument. The helpers arg_sizes and parse_cursor have tables of
 * their own.
 */
#include "kb/server/handler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kb/testing/fake_source.h"
#include "kb/tools/catalogue.h"
#include "kb/tools/tools.h"
#include "logging/log.h"
#include "platform/rt/runtime.h"

namespace veltrani::kb::server {
namespace {

using core::Json;
using testing::FakeSource;

// Ids follow the index (s0, s1, ...), so the first URI of a page tells at which offset the page
// began.
std::shared_ptr<FakeSource> with_sessions(int count) {
  auto source = std::make_shared<FakeSource>();
  for (int i = 0; i < count; ++i) {
    source->summaries.push_back(KbSessionSummary{.id = fmt::format("s{}", i), .title = fmt::format("Session {}", i)});
  }
  return source;
}

class Handler : public ::testing::Test {
 protected:
  Answer run(rt::Task<Answer> task) { return rt.block_on(std::move(task)); }
  // The handler is a temporary that lasts until run() returns; the task also holds its own share
  // of the source.
  Answer list(const std::shared_ptr<FakeSource>& source, Json params) {
    return run(KbHandler(source).list_resources(std::move(params)));
  }
  // Keeps the listing's order, which the paging checks rely on.
  static std::vector<std::string> uris(const Json& result) {
    std::vector<std::string> out;
    for (const auto& r : result["resources"]) out.push_back(r["uri"].get<std::string>());
    return out;
  }

  // Shares its name with the namespace. `rt::` still finds the namespace, because a name before
  // `::` is looked up only among namespaces and types.
  rt::Runtime rt{2, 2};
};

TEST_F(Handler, ListsResourcesInPagesOfFiftyWithTheNotebookFirst) {
  // The rows sit on the page borders: 50 sessions fill one page and leave no next cursor, 51 leave
  // one over and give "50", and 120 read from "100" leave 20. The largest 64-bit cursor shows that
  // an offset far past the end gives an empty page and does not wrap round to the first sessions.
  struct Case {
    int sessions;
    Json params;
    std::optional<std::string> first;  // the first URI after the notebook, if any
    std::size_t count;                 // session entries
    bool notebook;
    std::optional<std::string> next;
  } cases[] = {
      {120, nullptr, "veltrani://session/s0", 50, true, "50"},
      {120, Json{{"cursor", "0"}}, "veltrani://session/s0", 50, true, "50"},
      {120, Json{{"cursor", "50"}}, "veltrani://session/s50", 50, false, "100"},
      {120, Json{{"cursor", "+50"}}, "veltrani://session/s50", 50, false, "100"},
      {120, Json{{"cursor", "100"}}, "veltrani://session/s100", 20, false, std::nullopt},
      {120, Json{{"cursor", "1000"}}, std::nullopt, 0, false, std::nullopt},
      {120, Json{{"cursor", "18446744073709551615"}}, std::nullopt, 0, false, std::nullopt},
      {50, Json::object(), "veltrani://session/s0", 50, true, std::nullopt},
      {51, Json{{"cursor", nullptr}}, "veltrani://session/s0", 50, true, "50"},
      {0, nullptr, std::nullopt, 0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} sessions, params {}", c.sessions, c.params.dump()));
    auto source = with_sessions(c.sessions);
    auto got = list(source, c.params);
    ASSERT_TRUE(got);
    auto listed = uris(*got);
    // `count` leaves the notebook out, so a full first page has 51 entries.
    ASSERT_EQ(listed.size(), c.count + (c.notebook ? 1 : 0));
    if (c.notebook) {
      EXPECT_EQ((*got)["resources"][0], (Json{{"uri", "veltrani://notebook"},
                                               {"name", "notebook"},
                                               {"title", "Notebook"},
                                               {"description", "The whole knowledge map as Markdown."},
                                               {"mimeType", "text/markdown"}}));
    }
    if (c.first) {
      // On the first page the notebook takes index 0 and moves the sessions up by one.
      EXPECT_EQ(listed[c.notebook ? 1 : 0], *c.first);
    }
    if (c.next) {
      EXPECT_EQ((*got)["nextCursor"], *c.next);
    } else {
      // The key must be absent, not null.
      EXPECT_FALSE(got->contains("nextCursor"));
    }
  }
}

TEST_F(Handler, RefusesABadCursorWithoutReadingTheStore) {
  // Each value breaks the cursor rule in its own way: no digits, a minus, letters, a second plus,
  // a leading space, or a type other than string. 18446744073709551616 is one more than 64 bits
  // can hold.
  for (const Json& cursor : {Json(""), Json("-1"), Json("abc"), Json("5x"), Json("18446744073709551616"),
                             Json("++5"), Json("+"), Json(" 5"), Json(5), Json::array()}) {
    SCOPED_TRACE(cursor.dump());
    auto source = with_sessions(3);
    auto got = list(source, Json{{"cursor", cursor}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, mcp::kInvalidParams);
    EXPECT_EQ(got.error().message, "unknown cursor");
    // Zero reads show that the cursor is judged before the listing job starts.
    EXPECT_EQ(source->reads.load(), 0);
  }
}

TEST_F(Handler, SessionEntriesComeFromIdAndTitle) {
  auto source = std::make_shared<FakeSource>();
  // The id holds a space and a slash to show that it enters the URI unescaped, and the empty title
  // brings out the fallback.
  source->summaries = {KbSessionSummary{.id = "a b/c", .title = ""}, KbSessionSummary{.id = "x", .title = "Cells"}};
  auto got = list(source, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["resources"][1], (Json{{"uri", "veltrani://session/a b/c"},
                                          {"name", "a b/c"},
                                          {"title", "Untitled session"},
                                          {"description", "A study session's transcript as Markdown."},
                                          {"mimeType", "text/markdown"}}));
  EXPECT_EQ((*got)["resources"][2]["title"], "Cells");
}

TEST_F(Handler, ReadsTheNotebookAndSessionsByExactUri) {
  auto source = std::make_shared<FakeSource>();
  source->notebook_text = std::string(200'000, 'n');  // longer than the notebook tool's cut
  source->markdown_by_id = {{"s1", "# Session one"}, {"../x", "# never"}};
  source->markdown_by_id.erase("../x");
  // `asked_id` is the id that must reach the source; none means that the URI was turned down
  // without a session lookup. "../x" and "s%31" are passed on exactly as written, and they are not
  // found only because the source has no such id.
  struct Case {
    std::string uri;
    std::optional<std::string> text;
    std::string label;
    std::optional<std::string> asked_id;
  } cases[] = {
      {"veltrani://notebook", source->notebook_text, "notebook", std::nullopt},
      {"veltrani://session/s1", "# Session one", "session", "s1"},
      {"veltrani://notebook/", std::nullopt, "session", std::nullopt},
      {"VELTRANI://notebook", std::nullopt, "session", std::nullopt},
      {"veltrani://session/", std::nullopt, "session", std::nullopt},
      {"veltrani://session/../x", std::nullopt, "session", "../x"},
      {"veltrani://session/s%31", std::nullopt, "session", "s%31"},
      {"", std::nullopt, "session", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // The rows share one source, so an id left by an earlier row would pass for this row's.
    source->last_session_id.reset();
    // A new capture for each row, so that the single record expected below belongs to this read.
    logging::ScopedCapture capture;
    auto got = run(KbHandler(source).read_resource(Json{{"uri", c.uri}}));
    if (c.text) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (Json{{"contents", Json::array({Json{{"uri", c.uri}, {"mimeType", "text/markdown"}, {"text", *c.text}}})}}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, mcp::kResourceNotFound);
      EXPECT_EQ(got.error().message, "no resource " + c.uri);
    }
    EXPECT_EQ(source->last_session_id, c.asked_id);
    auto events = capture.records();
    // One record is expected for refused URIs too, since the handler logs before it looks anything
    // up.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "veltrani::kb_mcp");
    EXPECT_EQ(events[0].message, "knowledge-base resource read");
    // The label only separates the notebook from the rest, so even an empty URI is logged as
    // "session".
    EXPECT_EQ(events[0].field("resource"), c.label);
    EXPECT_EQ(events[0].field("uri_len"), std::to_string(c.uri.size()));
  }
}

TEST_F(Handler, PassesTheSourcesFailureOnAsAnInternalError) {
  auto source = std::make_shared<FakeSource>();
  source->failure = "could not read sessions: Permission denied";
  // Listing, notebook and session each have their own path to the source, and all three must pass
  // its message on unchanged.
  for (auto got : {list(source, nullptr), run(KbHandler(source).read_resource(Json{{"uri", "veltrani://notebook"}})),
                   run(KbHandler(source).read_resource(Json{{"uri", "veltrani://session/s1"}}))}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, mcp::kInternalError);
    EXPECT_EQ(got.error().message, "could not read sessions: Permission denied");
  }
}

TEST_F(Handler, CallsToolsAndReportsTheirFailuresAsResults) {
  auto source = with_sessions(3);
  source->notebook_text = "# Notebook";
  // Dereferences the answer unchecked, so each use needs an ASSERT_TRUE on that answer before it.
  auto text_of = [](const Answer& a) { return (*a)["content"][0]["text"].get<std::string>(); };

  logging::ScopedCapture capture;
  auto bare = run(KbHandler(source).call_tool(Json{{"name", "list_sessions"}}));
  ASSERT_TRUE(bare);
  // The same tool called without the handler gives the expected text, so the test does not depend
  // on the tool's own format.
  auto direct = tools::call(*source, "list_sessions", Json::object());
  ASSERT_TRUE(direct);
  EXPECT_EQ(text_of(bare), direct->as_json().dump());
  EXPECT_EQ((*bare)["isError"], false);
  EXPECT_EQ((*bare)["content"].size(), 1u);
  EXPECT_EQ((*bare)["content"][0]["type"], "text");
  // JSON output travels only as text inside `content`.
  EXPECT_FALSE(bare->contains("structuredContent"));
  auto events = capture.records();
  // The direct tools::call above ran under the same capture, so a single record shows that the
  // handler logs the call and the tool layer does not.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "knowledge-base tool call");
  EXPECT_EQ(events[0].field("tool"), "list_sessions");
  EXPECT_EQ(events[0].field("args"), "");

  // Null arguments count as none. The notebook comes back as plain text, without the quotes that a
  // JSON dump would add.
  auto notebook = run(KbHandler(source).call_tool(Json{{"name", "get_notebook"}, {"arguments", nullptr}}));
  ASSERT_TRUE(notebook);
  EXPECT_EQ(text_of(notebook), "# Notebook");

  // One unknown tool and one argument of the wrong type: both requests are well formed, so the
  // failure belongs in the result.
  for (const Json& params : {Json{{"name", "drop_everything"}, {"arguments", Json::object()}},
                             Json{{"name", "list_sessions"}, {"arguments", {{"limit", "ten"}}}}}) {
    SCOPED_TRACE(params.dump());
    auto failed = run(KbHandler(source).call_tool(params));
    ASSERT_TRUE(failed) << "a failing tool is a result, not a protocol error";
    EXPECT_EQ((*failed)["isError"], true);
    // The wording is taken from the tool layer, so changing a message there does not break this
    // test.
    auto expected = tools::call(*source, params["name"].get<std::string>(), params["arguments"]);
    ASSERT_FALSE(expected);
    EXPECT_EQ(text_of(failed), expected.error().message);
  }

  source->failure = "disk gone";
  auto broken = run(KbHandler(source).call_tool(Json{{"name", "list_sessions"}}));
  ASSERT_TRUE(broken);
  // The same kind of source failure that is an RPC error for resources is a result with isError
  // set for a tool.
  EXPECT_EQ((*broken)["isError"], true);
}

TEST_F(Handler, RefusesMalformedToolCallsAsBadParams) {
  auto source = with_sessions(1);
  // In turn: no params, no name, a name that is not a string, then arguments that are an array and
  // a string. An unknown but well-formed name is not among them, as that is the tool's failure.
  for (const Json& params : {Json(nullptr), Json::object(), Json{{"name", 5}},
                             Json{{"name", "list_sessions"}, {"arguments", Json::array()}},
                             Json{{"name", "list_sessions"}, {"arguments", "x"}}}) {
    SCOPED_TRACE(params.dump());
    auto got = run(KbHandler(source).call_tool(params));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, mcp::kInvalidParams);
  }
  // Checked once after the loop, as the count covers all the rows.
  EXPECT_EQ(source->reads.load(), 0);
}

TEST_F(Handler, ListsToolsAndTheTemplateWhateverTheCursor) {
  auto source = with_sessions(1);
  Json expected_tools = Json::array();
  // Built from the same definitions that the handler reads, so this checks the wrapping and the
  // order, not what the definitions say.
  for (const auto& d : tools::definitions()) expected_tools.push_back(d.to_json());
  // A cursor that would move the resource listing must change nothing here.
  for (const Json& params : {Json(nullptr), Json{{"cursor", "50"}}}) {
    auto listed = run(KbHandler(source).list_tools(params));
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (Json{{"tools", expected_tools}}));
    auto templates = run(KbHandler(source).list_resource_templates(params));
    ASSERT_TRUE(templates);
    EXPECT_EQ(*templates,
              (Json{{"resourceTemplates",
                     Json::array({Json{{"uriTemplate", "veltrani://session/{id}"},
                                       {"name", "session"},
                                       {"title", "Session transcript"},
                                       {"description", "A study session's transcript as Markdown; ids come from list_sessions."},
                                       {"mimeType", "text/markdown"}}})}}));
  }
  // Pins the number of tools, which the comparison above cannot do because both sides would grow
  // together.
  EXPECT_EQ(expected_tools.size(), 5u);
  EXPECT_EQ(source->reads.load(), 0);
  auto info = KbHandler::get_info();
  EXPECT_EQ(info.server_info, (Json{{"name", "veltrani-knowledge"}, {"version", "0.1.0"}, {"title", "Veltrani knowledge base"}}));
  // Compared as text, which also fixes the order of the keys.
  EXPECT_EQ(info.capabilities.dump(), R"({"tools":{},"resources":{}})");
  EXPECT_TRUE(info.instructions.starts_with("Read-only access to a Veltrani learner's knowledge map"));
  EXPECT_TRUE(info.instructions.ends_with("follow ids into get_node and get_session."));
}

TEST(ArgSizes, CountsBytesAndSortsWholeItems) {
  struct Case {
    Json args;
    std::string sizes;
  } cases[] = {
      {Json{{"query", "cell membrane"}, {"limit", 10}}, "limit:2,query:13"},
      {Json{{"id", "abcde"}, {"id2", "abc"}}, "id2:3,id:5"},
      {Json{{"x", "\u00e9"}}, "x:2"},
      {Json{{"a", nullptr}, {"b", true}}, "a:4,b:4"},
      {Json{{"o", {{"x", 1}}}}, "o:7"},
      {Json{{"q", "ab\"cd\"ef"}}, "q:8"},
      {Json{{"list", {1, 2}}}, "list:5"},
      {Json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_sizes(c.args), c.sizes) << c.args.dump();
}

// Leading zeros are allowed, so "007" is 7. The two largest texts fail on overflow and not on
// length: 18446744073709551616 has as many digits as the maximum, which passes.
TEST(ParseCursor, TakesUnsignedDecimalsOnly) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+50", 50},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"5x", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cursor(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace veltrani::kb::server
