/*
 * Exercises the parts of hidden verification that need no window: reading a page's JSON report,
 * handing a report to the run waiting under its label, and keeping pages by label. The page host
 * has no app attached here, so put takes the place of open, and the store is asked directly
 * through protocol_response and page_for.
 */
#include "shell/desktop/verify.h"

#include <gtest/gtest.h>

namespace veltrani::shell {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON: the refused cases are
// wrong in shape only. Repeated keys have to survive this step for from_json to refuse them.
core::Json parse(std::string_view text) { return *core::parse_json(text); }

TEST(VerifyPayload, ReadsObjectsAndArraysAndRefusesTheRest) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"consoleErrors":["a"],"pageErrors":[],"failedRequests":["x","y"],"probeValue":"42","probeError":null,"png":"iVBO","error":"e"})", true},
      {R"({"unknown":1,"png":"p"})", true},
      {R"({"probeValue":null})", true},
      {R"({"probeValue":42})", false},
      {R"({"consoleErrors":null})", false},
      {R"({"consoleErrors":[1]})", false},
      {R"({"consoleErrors":"a"})", false},
      {R"({"png":"a","png":"b"})", false},
      {R"({"unknown":1,"unknown":2})", false},
      {R"([])", true},
      {R"([["c"],["p"],["f"],"v","e","png","err"])", true},
      {R"([["c"],["p"],["f"],"v","e","png","err","extra"])", false},
      {R"([["c"],"not a list"])", false},
      {R"("text")", false},
      {R"(7)", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyPayload::from_json(parse(c.json)).has_value(), c.ok) << c.json;

  // Array values count by position, so four of them fill the fields up to probe_value and leave
  // probe_error, png and error unset.
  auto full = VerifyPayload::from_json(parse(R"([["c"],["p"],["f","g"],"v"])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->console_errors, std::vector<std::string>{"c"});
  EXPECT_EQ(full->failed_requests.size(), 2u);
  EXPECT_EQ(full->probe_value, "v");
  EXPECT_FALSE(full->probe_error);
  EXPECT_FALSE(full->png);

  EXPECT_EQ(VerifyPayload::from_json(parse(R"({"png":"a","png":"b"})")).error(), "duplicate field `png`");
}

TEST(ReportInbox, DeliversOnceToTheWaitingLabel) {
  ReportInbox inbox;
  EXPECT_FALSE(inbox.deliver("verify-0", {}));
  auto waiting = inbox.register_label("verify-0");
  VerifyPayload p;
  p.error = "broken";
  EXPECT_TRUE(inbox.deliver("verify-0", p));
  EXPECT_EQ(waiting.try_recv()->error, "broken");
  // The first delivery used up the registration, so a second report for the same label finds
  // nobody waiting.
  EXPECT_FALSE(inbox.deliver("verify-0", p));

  // The receiver stays alive to the end of the test, so the refusal below comes from forget and
  // not from a waiter that went away.
  auto forgotten = inbox.register_label("verify-1");
  inbox.forget("verify-1");
  EXPECT_FALSE(inbox.deliver("verify-1", p));
}

TEST(ShellPageHost, AnswersEachViewWithItsOwnPage) {
  ShellPageHost host;
  auto missing = host.protocol_response("verify-0");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no verification page for this webview");
  EXPECT_EQ(missing.content_type, "text/plain");
  host.put("verify-0", "<p>demo</p>");
  auto found = host.protocol_response("verify-0");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(found.body, "<p>demo</p>");
  EXPECT_EQ(host.protocol_response("verify-1").status, 404);
  EXPECT_EQ(host.protocol_response("main").status, 404);
  host.close("verify-0");
  EXPECT_EQ(host.protocol_response("verify-0").status, 404);
  EXPECT_FALSE(host.page_for("verify-0"));
}

}  // namespace
}  // namespace veltrani::shell
