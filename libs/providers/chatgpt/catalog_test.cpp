/*
 * Checks the reading of model-list JSON at two levels. The first three tests run tables of small
 * JSON texts straight through the parsers. The others use a signed-in account with faked services:
 * they prepare the backend's answer, run a refresh and look at the outcome through `status()`.
 * These cover which answers count as a list, what a failure leaves behind, when the generation
 * moves and which of two overlapping refreshes may store.
 */
#include "providers/chatgpt/catalog.h"

#include <gtest/gtest.h>

#include <future>

#include "providers/chatgpt/testing/account.h"

namespace veltrani::providers::chatgpt {
namespace {

using ::veltrani::engine::ThinkingLevel;
using L = ThinkingLevel;
using Levels = std::vector<ThinkingLevel>;

// `value()` makes a slip in a case's JSON stop the test, where it might otherwise pass for an
// absent field.
core::Json json(std::string_view text) { return core::parse_json(text).value(); }

// Each rejected row but the last breaks one condition of an otherwise good entry, so a failure
// points at that condition. "List" shows that the match is exact, and the second row shows that a
// display name may be empty although a slug may not. The last row is no object at all.
TEST(ChatGptCatalog, EntryNeedsListVisibilitySlugAndDisplayName) {
  struct Case {
    std::string model;
    bool kept;
  };
  const Case cases[] = {
      {R"({"visibility":"list","slug":"gpt-5","display_name":"GPT-5"})", true},
      {R"({"visibility":"list","slug":"gpt-5","display_name":""})", true},
      {R"({"visibility":"hide","slug":"gpt-5","display_name":"GPT-5"})", false},
      {R"({"visibility":"List","slug":"gpt-5","display_name":"GPT-5"})", false},
      {R"({"slug":"gpt-5","display_name":"GPT-5"})", false},
      {R"({"visibility":"list","slug":"","display_name":"GPT-5"})", false},
      {R"({"visibility":"list","slug":5,"display_name":"GPT-5"})", false},
      {R"({"visibility":"list","slug":"gpt-5"})", false},
      {R"({"visibility":"list","slug":"gpt-5","display_name":null})", false},
      {R"(["list"])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CatalogEntry::from_catalog_json(json(c.model)).has_value(), c.kept) << c.model;

  // All three optional facts have the wrong form here: a fractional window, a string where an
  // array belongs, and a number as effort. The entry must survive with each of them absent.
  auto entry = CatalogEntry::from_catalog_json(json(
      R"({"visibility":"list","slug":"gpt-5","display_name":"GPT-5","context_window":1.5,"input_modalities":"image",)"
      R"("supported_reasoning_levels":[{"effort":3}]})"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (CatalogEntry{"gpt-5", "GPT-5", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ChatGptCatalog, ContextWindowIsScaledByAWholePercentAndRoundedDown) {
  struct Case {
    std::string fields;
    std::optional<std::uint64_t> window;
  };
  // The rows first vary the percent, then the window. A percent of 0, 101, 95.5 or -5 is ignored,
  // so 200000 comes back unscaled. 200000.0 is refused although its value is whole, because JSON
  // text with a decimal point is read as floating point. 9007199254740991 is the largest window
  // accepted, tested with 100 percent to exercise the largest product; one more is refused.
  // 18446744073709551615 fills 64 unsigned bits and must fail the upper limit rather than wrap to
  // a negative number.
  const Case cases[] = {
      {R"("context_window":200000)", 200000},
      {R"("context_window":200000,"effective_context_window_percent":95)", 190000},
      {R"("context_window":200000,"effective_context_window_percent":0)", 200000},
      {R"("context_window":200000,"effective_context_window_percent":101)", 200000},
      {R"("context_window":200000,"effective_context_window_percent":95.5)", 200000},
      {R"("context_window":200000,"effective_context_window_percent":-5)", 200000},
      {R"("context_window":200001,"effective_context_window_percent":50)", 100000},
      {R"("context_window":0)", std::nullopt},
      {R"("context_window":-1)", std::nullopt},
      {R"("context_window":1.5)", std::nullopt},
      {R"("context_window":200000.0)", std::nullopt},
      {R"("context_window":"200000")", std::nullopt},
      {R"("context_window":9007199254740991,"effective_context_window_percent":100)", 9007199254740991ULL},
      {R"("context_window":9007199254740992)", std::nullopt},
      {R"("context_window":18446744073709551615)", std::nullopt},
      {R"("context_window":1,"effective_context_window_percent":50)", std::nullopt},
      {R"("effective_context_window_percent":50)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(oauth::parse_context_window(json("{" + c.fields + "}")), c.window) << c.fields;
}

TEST(ChatGptCatalog, ImageInputAndReasoningLevels) {
  struct ImageCase {
    std::string fields;
    std::optional<bool> image;
  };
  // Separates a definite no from unknown: an array without "image", even an empty one, gives
  // false, while a value that is not an array or a missing key gives an absent result. "Image"
  // with a capital does not count.
  const ImageCase images[] = {
      {R"("input_modalities":["text","image"])", true}, {R"("input_modalities":["text"])", false},
      {R"("input_modalities":[])", false},              {R"("input_modalities":["Image"])", false},
      {R"("input_modalities":"image")", std::nullopt},  {R"("other":1)", std::nullopt},
  };
  for (const ImageCase& c : images) EXPECT_EQ(oauth::parse_image_input(json("{" + c.fields + "}")), c.image) << c.fields;

  struct LevelCase {
    std::string levels;
    std::optional<Levels> expected;
  };
  // The second row covers dropping, merging and sorting at once: "bogus" goes, the two "high"
  // become one, and "low" moves to the front. "none", "off" and "HIGH" are unknown words, so
  // nothing is left and the result is absent, not Off. In the row with "x", the object is skipped
  // because only "effort" is read; the Low comes from the bare string after it.
  const LevelCase levels[] = {
      {R"([])", Levels{L::Off}},
      {R"(["high",{"effort":"low"},"bogus","high","max"])", Levels{L::Low, L::High, L::Max}},
      {R"(["xhigh","minimal","medium"])", Levels{L::Minimal, L::Medium, L::XHigh}},
      {R"(["none"])", std::nullopt},
      {R"(["off"])", std::nullopt},
      {R"([{"effort":3}])", std::nullopt},
      {R"(["HIGH"])", std::nullopt},
      {R"([{"effort":7,"x":"low"},"low"])", Levels{L::Low}},
      {R"("high")", std::nullopt},
  };
  for (const LevelCase& c : levels)
    EXPECT_EQ(oauth::parse_thinking_levels(json(R"({"supported_reasoning_levels":)" + c.levels + "}")), c.expected)
        << c.levels;
  // A missing key is unknown too, in contrast to the empty array of the first row, which means
  // Off.
  EXPECT_EQ(oauth::parse_thinking_levels(json("{}")), std::nullopt);
}

// Three objects, of which the middle one is hidden, so a correct read yields two entries in the
// same order.
constexpr std::string_view kTwoModels =
    R"([{"visibility":"list","slug":"gpt-5","display_name":"GPT-5","context_window":400000,)"
    R"("effective_context_window_percent":95,"input_modalities":["text","image"],"supported_reasoning_levels":["low","high"]},)"
    R"({"visibility":"hide","slug":"secret","display_name":"S"},)"
    R"({"visibility":"list","slug":"codex-mini","display_name":"Codex Mini"}])";

// The first window is 400000 * 95 / 100 = 380000. The second model gives only the required fields,
// so its three facts are absent.
const std::vector<CatalogEntry> kTwoEntries = {
    {"gpt-5", "GPT-5", 380000, true, Levels{L::Low, L::High}},
    {"codex-mini", "Codex Mini", std::nullopt, std::nullopt, std::nullopt},
};

// GoogleTest builds a new fixture for each test, so no account state carries over from one to the
// next. A failed sign-in in `SetUp` is fatal, which keeps the test body from running without an
// account.
class CatalogRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(account.sign_in(), std::nullopt); }
  StatusSnapshot status() { return account.manager->status(); }
  testing::Account account;
};

TEST_F(CatalogRefreshTest, ReadsDataOrModelsAndSendsTheBearerToken) {
  struct Case {
    std::string body;
    MaybeError result;
    std::vector<CatalogEntry> catalog;
  };
  const std::string two(kTwoModels);
  // The third row shows that an empty "data" is a valid answer and hides a filled "models". In the
  // fourth, "data" is an object, and the refresh must fail rather than fall back to "models". The
  // last row is not valid JSON.
  const Case cases[] = {
      {R"({"data":)" + two + "}", std::nullopt, kTwoEntries},
      {R"({"models":)" + two + "}", std::nullopt, kTwoEntries},
      {R"({"data":[],"models":)" + two + "}", std::nullopt, {}},
      {R"({"data":{},"models":)" + two + "}", PublicErrorCode::Catalog, {}},
      {R"({"models":{}})", PublicErrorCode::Catalog, {}},
      {R"({"other":[]})", PublicErrorCode::Catalog, {}},
      {R"([])", PublicErrorCode::Catalog, {}},
      {R"({"data":[] trailing)", PublicErrorCode::Catalog, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    account.set_catalog(kTwoEntries);  // a failure must empty it
    account.backend.set_models(c.body);
    EXPECT_EQ(account.refresh_catalog(), c.result);
    EXPECT_EQ(status().catalog, c.catalog);
    // A successful row must also clear the error that an earlier failing row left, since all rows
    // share one account.
    EXPECT_EQ(status().catalog_error, c.result ? MaybeError(PublicErrorCode::Catalog) : std::nullopt);
  }
  // The headers do not depend on the answer's body, so looking at the latest request is enough.
  const auto request = account.backend.requests("/models").back();
  EXPECT_EQ(request.header("authorization"), "Bearer " + account.access_token());
  EXPECT_EQ(request.header("accept"), "application/json");
}

TEST_F(CatalogRefreshTest, FailuresEmptyTheCatalogAndNeverTouchTheAccount) {
  // The lambda returns the record by value, so `before` is a copy that later changes to the state
  // cannot reach.
  const auto before = account.manager->with_state([](manager::State& s) { return s.record; });
  account.set_catalog(kTwoEntries);
  account.backend.revoke_token(account.access_token());  // the model API answers 401
  EXPECT_EQ(account.refresh_catalog(), PublicErrorCode::Catalog);
  EXPECT_TRUE(status().catalog.empty());
  EXPECT_EQ(account.manager->with_state([](manager::State& s) { return s.record; }), before);
  // The one token request expected is that of the sign-in in `SetUp`; the 401 must not add
  // another.
  EXPECT_EQ(account.service.requests("/api/accounts/oauth/token").size(), 1u) << "no refresh after a 401";

  account.backend.accept_token(account.access_token());
  // One byte above the limit: 8 << 20 is 8388608, so the body has 8388609 spaces.
  fakes::Reply huge = fakes::sse_reply(std::string(oauth::kModelListCap + 1, ' '), 1 << 20);
  account.backend.enqueue_models(std::move(huge));
  EXPECT_EQ(account.refresh_catalog(), PublicErrorCode::Catalog);
  // The status lies outside 200 to 299, so the refresh fails before the body is read.
  account.backend.enqueue_models(fakes::error_reply(500, "{}"));
  EXPECT_EQ(account.refresh_catalog(), PublicErrorCode::Catalog);
}

TEST_F(CatalogRefreshTest, GenerationMovesOnlyWhenTheListChanges) {
  account.backend.set_models(R"({"models":)" + std::string(kTwoModels) + "}");
  ASSERT_EQ(account.refresh_catalog(), std::nullopt);
  const auto first = status();
  ASSERT_EQ(account.refresh_catalog(), std::nullopt);
  // The same list is stored again: the catalog generation stays put, yet the revision moves,
  // because each successful store counts as a change of status.
  EXPECT_EQ(status().catalog_generation, first.catalog_generation);
  EXPECT_GT(status().revision, first.revision);

  std::string renamed(kTwoModels);
  // The search is case-sensitive, so it finds the display name and not the slug "codex-mini". The
  // 10 is the length of "Codex Mini"; the new name may be longer. With the slug unchanged, the
  // test shows that a new display name alone moves the generation.
  renamed.replace(renamed.find("Codex Mini"), 10, "Codex Small");
  account.backend.set_models(R"({"models":)" + renamed + "}");
  ASSERT_EQ(account.refresh_catalog(), std::nullopt);
  EXPECT_EQ(status().catalog_generation, first.catalog_generation + 1);
}

TEST_F(CatalogRefreshTest, WithoutAnAccountTheCatalogIsEmptiedAndTheErrorCleared) {
  account.set_catalog(kTwoEntries);
  account.manager->with_state([](manager::State& s) { s.catalog_error = PublicErrorCode::Catalog; });
  ASSERT_EQ(account.runtime.block_on(account.manager->disconnect()), std::nullopt);
  // Filled again after the disconnect, so that the refresh itself has a list to empty and the
  // single generation step expected below is its own.
  account.set_catalog(kTwoEntries);
  const auto before = status();
  EXPECT_EQ(account.refresh_catalog(), std::nullopt);
  EXPECT_TRUE(status().catalog.empty());
  EXPECT_EQ(status().catalog_error, std::nullopt);
  EXPECT_EQ(status().catalog_generation, before.catalog_generation + 1);
  // Without an account the refresh ends before it asks for a token, so no model request may reach
  // the backend.
  EXPECT_TRUE(account.backend.requests("/models").empty());
}

TEST_F(CatalogRefreshTest, TheLaterOfTwoRefreshesWinsAndADueTokenIsRenewedOnce) {
  // Both find the token due. The first answer is held back until the second
  // has been stored, and then fails.
  account.manager->with_state([](manager::State& s) { s.record.account->tokens->expires_at_ms = 1; });
  fakes::Reply late = fakes::sse_reply("");
  // Together the chunks read "[not a list", which is not valid JSON, so this answer would count as
  // a failure if it were not outdated.
  late.chunks = {"[", "not a list"};
  late.gap = std::chrono::milliseconds(400);
  // The queued reply goes to the first model request; the body set on the next line answers the
  // one after it.
  account.backend.enqueue_models(std::move(late));
  account.backend.set_models(R"({"models":)" + std::string(kTwoModels) + "}");

  // `std::launch::async` is needed: a deferred call would not start before `get()`, and the wait
  // below would run out with no request made.
  auto first = std::async(std::launch::async, [&] { return account.refresh_catalog(); });
  // Once the backend has seen the first fetch, that refresh has its request number and its renewed
  // token. Only then may the second start, which makes it surely the later one.
  ASSERT_TRUE(account.backend.wait_for_requests(1, std::chrono::seconds(5)));
  EXPECT_EQ(account.refresh_catalog(), std::nullopt);
  EXPECT_EQ(status().catalog, kTwoEntries);
  EXPECT_EQ(first.get(), std::nullopt) << "superseded: it finishes silently";
  // Looked at again after the first refresh has ended, because its late failure must neither empty
  // the stored list nor set an error.
  EXPECT_EQ(status().catalog, kTwoEntries);
  EXPECT_EQ(status().catalog_error, std::nullopt);
  // The sign-in uses the same endpoint, so the requests are told apart by their grant type. Each
  // matching pair adds 1 and each other pair 0. The total must be 1, since the second refresh
  // finds the token already renewed.
  std::size_t refreshes = 0;
  for (const auto& r : account.service.requests("/api/accounts/oauth/token"))
    for (const auto& [k, v] : r) refreshes += k == "grant_type" && v == "refresh_token";
  EXPECT_EQ(refreshes, 1u);
}

}  // namespace
}  // namespace veltrani::providers::chatgpt
