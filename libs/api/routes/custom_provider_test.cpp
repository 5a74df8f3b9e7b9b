// GET, POST, PATCH and DELETE /api/custom-provider over HTTP, against a
// loopback OpenAI-compatible service that records what it is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "api/routes/custom_provider.h"
#include "api/testing/test_support.h"
#include "fakes/openai_models.h"
#include "fakes/scripted_server.h"
#include "logging/log.h"
#include "platform/rt/runtime.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::api {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

// Drives the four routes over real HTTP and compares three views of each step: the reply, the
// files in a temporary data folder, and the requests a scripted endpoint recorded. A test calls
// start() before its first request, and queues a model-list reply before each connect that is
// expected to reach the probe. The fixture's connect() fetches the current tag itself; tests about
// stale or shared tags use send() with their own headers. State lives in the data folder, so later
// steps of a test build on what earlier ones stored.
constexpr std::string_view kPath = "/api/custom-provider";
// The tag of an empty section and no binding record: over "{}|".
constexpr std::string_view kFreshEtag = "\"2b7848967e0324c7\"";
// Compared as text, so the order of members counts as well as their values. A disconnected
// endpoint and unreadable files must give this same view.
constexpr std::string_view kFreshView =
    R"({"baseUrl":"","authMode":"keyless","models":[],"overrides":{},"manualModels":[],)"
    R"("keyPresent":false,"keySource":"none","keyReuseRequired":false})";

std::string compact(const core::Json& value) { return core::dump_compact(value).value(); }
// Text that does not parse becomes a null value rather than an error, so a damaged reply shows up
// as a failed comparison.
core::Json parsed(std::string_view text) { return core::parse_json(text).value_or(core::Json()); }
std::string error_of(const Reply& reply) { return parsed(reply.body).value("error", std::string("(none)")); }

// Owns one data folder, one scripted endpoint and at most one running server. The server is an
// optional so that a test can prepare the environment, the files or the keyring before it starts.
class CustomProvider : public ::testing::Test {
 protected:
  // A key in the developer's own environment would otherwise turn keySource into "env" and break
  // the tests that expect an unconfigured start.
  CustomProvider() { ::unsetenv("VELTRANI_CUSTOM_API_KEY"); }
  ~CustomProvider() override {
    // The server goes before the environment is changed, since unsetenv is not safe while other
    // threads may be reading the environment.
    served.reset();
    ::unsetenv("VELTRANI_CUSTOM_API_KEY");
  }

  // The data folder outlives the server, so starting again over it shows what a restart would read
  // from disk.
  void start(store::SecretStore secrets = {}) {
    auto config = ServerConfig::create(data.path());
    config.secrets = std::move(secrets);
    served.emplace(rt, std::move(config));
  }

  // The caller's headers go first and keep their order, which the test with two If-Match headers
  // depends on. A content type is added only when there is a body.
  Reply send(std::string method, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    testing::RequestSpec spec{std::move(method), std::string(kPath), std::move(headers), std::move(body)};
    spec.headers.emplace_back("authorization", served->bearer());
    if (!spec.body.empty()) spec.headers.emplace_back("content-type", "application/json");
    return testing::request(served->port(), spec);
  }
  Reply get() { return send("GET"); }
  // Costs a GET each time. A missing header becomes a text no real tag equals, so a comparison
  // fails instead of the test crashing.
  std::string etag() { return get().header("etag").value_or("(no etag)"); }
  core::Json view() { return parsed(get().body); }
  // A POST carrying the tag a GET just gave.
  Reply connect(const core::Json& body) { return send("POST", compact(body), {{"if-match", etag()}}); }
  // Sends no If-Match: overrides are replaced without a tag check.
  Reply patch(const core::Json& body) { return send("PATCH", compact(body)); }

  std::string base(std::string_view path = "/v1") const { return endpoint.base_url() + std::string(path); }
  core::Json auth_file() const { return parsed(testing::read_file(data.path() / "auth.json")); }
  // The record is kept in auth.json as a string that itself holds JSON, hence the second parse. An
  // absent record reads as null.
  core::Json binding() const { return parsed(auth_file().value("VELTRANI_CUSTOM_BINDING", std::string("null"))); }
  // An absent section gives null, while a disconnected one gives {}, so the two can be told apart
  // here although GET shows them alike.
  core::Json stored_section() const {
    return parsed(testing::read_file(data.path() / "settings.json")).value("customProvider", core::Json());
  }
  // Returns nullopt both when nothing was received and when the last request had no key, so
  // callers check the number of requests first.
  std::optional<std::string> last_authorization() const {
    auto seen = endpoint.requests();
    return seen.empty() ? std::nullopt : seen.back().header("authorization");
  }

  rt::Runtime rt{2, 1};
  testing::TempDir data;
  fakes::ScriptedServer endpoint;
  // Declared last, so it is destroyed before the endpoint and the data folder it works with.
  std::optional<testing::Served> served;
};

TEST_F(CustomProvider, AFreshDataFolderReadsAsNothingConfigured) {
  start();
  auto reply = get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kFreshView);
  EXPECT_EQ(reply.header("etag"), kFreshEtag);
}

TEST_F(CustomProvider, TheIfMatchIsJudgedBeforeAnythingElse) {
  start();
  const std::string mismatch =
      R"({"error":"the endpoint config changed underneath you — reload and retry","code":"etag_mismatch"})";
  const std::string stale = etag();
  // Disconnecting an unconfigured server still writes a record with a new nonce. That moves the
  // tag, so the earlier one is a genuine tag that has gone out of date.
  ASSERT_EQ(send("DELETE").status, 200);
  const std::string current = etag();
  ASSERT_NE(stale, current);
  // The tag is compared as one exact text: a weak form of the current tag, or a list that contains
  // it, does not match.
  const std::string weak = "W/" + current;
  const std::string listed = current + ", " + stale;
  std::string upper = current;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Bodies that would fail every later check.
  const std::vector<std::string> bodies = {R"({"baseUrl":"ftp://x","authMode":"nope"})", "[]", "{}"};
  // From no header at all to an empty one. "*" is refused too: a client has to name the
  // configuration it has seen.
  const std::vector<std::optional<std::string>> tags = {std::nullopt, "*", stale, weak, listed, upper, ""};
  for (const auto& body : bodies) {
    for (const auto& tag : tags) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (tag) headers.emplace_back("if-match", *tag);
      auto reply = send("POST", body, headers);
      // All 21 pairs of body and tag must give this one answer. If the URL or mode were judged
      // first, the first body would yield a 400 instead.
      EXPECT_EQ(reply.status, 409) << body << " " << tag.value_or("(none)");
      EXPECT_EQ(reply.body, mismatch) << body << " " << tag.value_or("(none)");
    }
  }
  // Only the first If-Match counts.
  auto reply = send("POST", bodies[0], {{"if-match", stale}, {"if-match", current}});
  EXPECT_EQ(reply.status, 409);
  reply = send("POST", bodies[0], {{"if-match", current}, {"if-match", stale}});
  // With the current tag in front, the request gets as far as the URL check, whose error proves
  // the tag was accepted.
  EXPECT_EQ(error_of(reply), "the base URL must be http(s)");

  // No refusal may reach the endpoint or alter what is stored, so the tag is still the one read
  // after the DELETE.
  EXPECT_TRUE(endpoint.requests().empty());
  EXPECT_EQ(etag(), current);
}

TEST_F(CustomProvider, RefusalsOfTheBaseUrlAndTheModeChangeNothing) {
  start();
  struct Case {
    core::Json body;
    std::string error;
  };
  // A value of the wrong type counts as absent: 42 gives the same error as no baseUrl, and an
  // array as authMode gives None. A text that is not one of the two modes is quoted back with its
  // quotes and backslashes escaped, and the match is case-sensitive, so "ApiKey" is refused.
  const std::vector<Case> cases = {
      {{{"authMode", "keyless"}}, "invalid base URL: relative URL without a base"},
      {{{"baseUrl", 42}, {"authMode", "keyless"}}, "invalid base URL: relative URL without a base"},
      {{{"baseUrl", "HTTP://user@Example.com"}, {"authMode", "keyless"}}, "the base URL must not carry credentials"},
      {{{"baseUrl", "http://example.com/v1?"}, {"authMode", "keyless"}},
       "the base URL must not carry a query or fragment"},
      // The URL is judged before the mode.
      {{{"baseUrl", "ftp://user@example.com"}, {"authMode", "ApiKey"}}, "the base URL must be http(s)"},
      {{{"baseUrl", base()}, {"authMode", "ApiKey"}}, R"(authMode must be "keyless" or "apiKey", got Some("ApiKey"))"},
      {{{"baseUrl", base()}, {"authMode", "say \"hi\" \\ "}},
       R"(authMode must be "keyless" or "apiKey", got Some("say \"hi\" \\ "))"},
      {{{"baseUrl", base()}}, R"(authMode must be "keyless" or "apiKey", got None)"},
      {{{"baseUrl", base()}, {"authMode", nullptr}}, R"(authMode must be "keyless" or "apiKey", got None)"},
      {{{"baseUrl", base()}, {"authMode", core::Json::array({"apiKey"})}},
       R"(authMode must be "keyless" or "apiKey", got None)"},
  };
  for (const auto& c : cases) {
    // connect() sends a current tag, so each refusal comes from the body and not from the
    // If-Match.
    auto reply = connect(c.body);
    EXPECT_EQ(reply.status, 400) << compact(c.body);
    // The whole body is compared: these refusals have no "code", unlike the tag mismatch.
    EXPECT_EQ(reply.body, compact({{"error", c.error}})) << compact(c.body);
  }
  EXPECT_TRUE(endpoint.requests().empty());
  EXPECT_EQ(etag(), kFreshEtag);
  // Neither the refused connects nor the reads around them may create a file.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "auth.json"));
}

TEST_F(CustomProvider, WhichKeyAConnectUses) {
  start();
  // The steps run in sequence on one server, and each starts from the key and record the one
  // before it left.
  struct Step {
    const char* what;
    core::Json body;
    std::string error;                    // empty: connects
    std::optional<std::string> bearer;    // what the probe carried
    std::string source;                   // keySource afterwards
  };
  const std::string needs_key = "authMode apiKey needs a key (none stored, none provided)";
  const std::string needs_consent =
      "changing endpoints with a retained key needs a new key or explicit reuse consent (reuseKey: true)";
  // Normalises to the same text as base(): the scheme is lowered and both trailing slashes go. The
  // stored key may therefore be used again without consent.
  const std::string same_written_otherwise = "HTTP://127.0.0.1:" + std::to_string(endpoint.port()) + "/v1//";
  // The first key is bound to /v1 and reused there, since the number 12 is no key. Moving to /v2
  // is refused until reuseKey is the boolean true; the text "true" is not enough. The second key
  // then replaces the first. Keyless drops the stored key and ignores the one offered, so in the
  // last step consent has nothing left to reuse.
  const std::vector<Step> steps = {
      {"a blank key, none stored", {{"baseUrl", base()}, {"authMode", "apiKey"}, {"key", " \u3000 "}}, needs_key, {}, "none"},
      {"an offered key, trimmed", {{"baseUrl", base()}, {"authMode", "apiKey"}, {"key", "\t sk-first-0001\n"}}, "",
       "Bearer sk-first-0001", "file"},
      {"the retained key, same endpoint written otherwise",
       {{"baseUrl", same_written_otherwise}, {"authMode", "apiKey"}, {"key", 12}}, "", "Bearer sk-first-0001", "file"},
      {"another endpoint without consent", {{"baseUrl", base("/v2")}, {"authMode", "apiKey"}}, needs_consent, {},
       "file"},
      {"consent must be the boolean true",
       {{"baseUrl", base("/v2")}, {"authMode", "apiKey"}, {"reuseKey", "true"}}, needs_consent, {}, "file"},
      {"another endpoint with consent", {{"baseUrl", base("/v2")}, {"authMode", "apiKey"}, {"reuseKey", true}}, "",
       "Bearer sk-first-0001", "file"},
      {"an offered key wins over the retained one",
       {{"baseUrl", base("/v2")}, {"authMode", "apiKey"}, {"key", "sk-second-0002"}, {"reuseKey", true}}, "",
       "Bearer sk-second-0002", "file"},
      {"keyless sends none and forgets the stored one",
       {{"baseUrl", base("/v2")}, {"authMode", "keyless"}, {"key", "sk-ignored-0003"}}, "", std::nullopt, "none"},
      {"nothing is retained after keyless", {{"baseUrl", base("/v2")}, {"authMode", "apiKey"}, {"reuseKey", true}},
       needs_key, {}, "none"},
  };
  for (const auto& step : steps) {
    const auto before = endpoint.requests().size();
    // Queued only when a probe is expected. A refused step sends nothing, and its unused reply
    // would answer the next step's probe.
    if (step.error.empty()) endpoint.enqueue(fakes::models_list_reply({"m"}));
    auto reply = connect(step.body);
    if (step.error.empty()) {
      EXPECT_EQ(reply.status, 200) << step.what << ": " << reply.body;
      // Has to hold first, or the line below could read the header of an earlier step's request.
      ASSERT_EQ(endpoint.requests().size(), before + 1) << step.what;
      EXPECT_EQ(last_authorization(), step.bearer) << step.what;
    } else {
      EXPECT_EQ(reply.status, 400) << step.what;
      EXPECT_EQ(error_of(reply), step.error) << step.what;
      // A missing key or missing consent is found before the probe, so the endpoint never hears of
      // the attempt.
      EXPECT_EQ(endpoint.requests().size(), before) << step.what;
    }
    EXPECT_EQ(view()["keySource"], step.source) << step.what;
  }
  const auto stored = auth_file();
  // The last successful step was the keyless one on /v2; the refusal after it must leave that
  // record and section alone. Both hold the same nonce, which ties the two files together.
  EXPECT_FALSE(stored.contains("VELTRANI_CUSTOM_API_KEY"));
  EXPECT_EQ(compact(binding()), compact({{"nonce", stored_section()["credentialBindingId"]},
                                         {"baseUrl", base("/v2")},
                                         {"authMode", "keyless"}}));
}

TEST_F(CustomProvider, TheEnvironmentsKeyShowsButIsNeverRetained) {
  ::setenv("VELTRANI_CUSTOM_API_KEY", "sk-environment-01", 1);
  // The variable is already set by now, so the server sees it from its first read.
  start();
  auto first = view();
  EXPECT_EQ(first["keyPresent"], true);
  EXPECT_EQ(first["keySource"], "env");
  // The environment's key counts as present but belongs to no record, so the view asks for consent
  // to reuse it. The connect below shows that it is still not taken as a retained key.
  EXPECT_EQ(first["keyReuseRequired"], true);
  auto reply = connect({{"baseUrl", base()}, {"authMode", "apiKey"}});
  EXPECT_EQ(error_of(reply), "authMode apiKey needs a key (none stored, none provided)");

  // A stored key beside it still reads as the environment's.
  endpoint.enqueue(fakes::models_list_reply({"m"}));
  ASSERT_EQ(connect({{"baseUrl", base()}, {"authMode", "apiKey"}, {"key", "sk-stored-00001"}}).status, 200);
  // The probe carries the key the learner offered, even though the view names the environment as
  // the source.
  EXPECT_EQ(last_authorization(), "Bearer sk-stored-00001");
  EXPECT_EQ(view()["keySource"], "env");
}

TEST_F(CustomProvider, AKeptKeyIsBoundToEachNewRecordInTheKeyring) {
  auto keyring = std::make_shared<store::MemoryBackend>();
  // With a keyring the key is not written to auth.json; the item holds it together with the nonce
  // of its binding record.
  start(store::SecretStore::select(keyring));
  const std::string account = "api-key/VELTRANI_CUSTOM_API_KEY";
  endpoint.enqueue(fakes::models_list_reply({"m"}));
  ASSERT_EQ(connect({{"baseUrl", base()}, {"authMode", "apiKey"}, {"key", "sk-keyring-0001"}}).status, 200);
  // Every connect makes a new nonce, so a retained key has to be stored again with it. Two rounds
  // are needed: the second can find the key only if the first bound it to the new record.
  for (int round = 0; round < 2; ++round) {
    endpoint.enqueue(fakes::models_list_reply({"m"}));
    auto reply = connect({{"baseUrl", base()}, {"authMode", "apiKey"}});
    ASSERT_EQ(reply.status, 200) << round << ": " << reply.body;
    EXPECT_EQ(last_authorization(), "Bearer sk-keyring-0001") << round;
    // A missing item becomes null, so the comparisons fail with a message rather than on an empty
    // optional.
    auto item = parsed(keyring->peek(account).value_or("null"));
    EXPECT_EQ(item["nonce"], stored_section()["credentialBindingId"]) << round;
    EXPECT_EQ(item["key"], "sk-keyring-0001");
  }
  // The view says "file" for a key in the keyring as well; the check after it shows the key is not
  // in auth.json.
  EXPECT_EQ(view()["keySource"], "file");
  EXPECT_FALSE(auth_file().contains("VELTRANI_CUSTOM_API_KEY"));

  ASSERT_EQ(send("DELETE").status, 200);
  // Disconnecting has to clear the keyring item too, or the key would outlive the endpoint it was
  // for.
  EXPECT_FALSE(keyring->peek(account));
  EXPECT_EQ(view()["keySource"], "none");
}

TEST_F(CustomProvider, WhatTheProbeFindsAndWhatItsFailureLeaves) {
  start();
  struct Case {
    const char* what;
    fakes::Reply answer;
    core::Json manual;  // the body's manualModels
    int status;
    std::string expected;  // the 502's error, or the stored models and manual ids
  };
  const std::string no_list = "; the endpoint offered no usable model list — type model ids manually";
  // A failed probe is a 502 unless at least one usable manual id came with it. [" ", 7] has none,
  // as blanks and non-texts are dropped; the longer list trims to a, a, b with the duplicate kept.
  // "not a list" counts as no ids. A 2xx answer of another shape is no failure but an empty list,
  // so it connects even without manual ids.
  const std::vector<Case> cases = {
      {"401 alone", fakes::error_reply(401, "{}"), nullptr, 502,
       "the endpoint rejected the credential (HTTP 401 Unauthorized)" + no_list},
      {"500 alone", fakes::error_reply(500, "{}"), core::Json::array({" ", 7}), 502,
       "the model-listing probe failed: HTTP 500 Internal Server Error" + no_list},
      {"401 with manual ids", fakes::error_reply(401, "{}"), core::Json::array({" a ", " ", 7, "a", "\u3000b\n"}), 200,
       R"([] ["a","a","b"])"},
      {"a mixed list", fakes::json_reply(R"({"data":[{"id":"a"},{"name":"x"},"b",{"id":"a"}]})"), "not a list", 200,
       R"([{"id":"a"},{"id":"a"}] [])"},
      {"an array", fakes::json_reply(R"([{"id":"a"}])"), nullptr, 200, "[] []"},
      {"no data", fakes::json_reply(R"({"object":"list"})"), nullptr, 200, "[] []"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so one case's warning is not counted in the next.
    logging::ScopedCapture log;
    endpoint.enqueue(c.answer);
    // Kept for comparing afterwards, which is why this loop sends its own POST instead of calling
    // connect().
    const std::string before = etag();
    core::Json body = {{"baseUrl", base()}, {"authMode", "apiKey"}, {"key", "sk-probe-00001"}};
    if (!c.manual.is_null()) body["manualModels"] = c.manual;
    auto reply = send("POST", compact(body), {{"if-match", before}});
    ASSERT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(last_authorization(), "Bearer sk-probe-00001") << c.what;
    if (c.status == 502) {
      EXPECT_EQ(reply.body, compact({{"error", c.expected}})) << c.what;
      // An unchanged tag shows that neither the section nor the nonce was written.
      EXPECT_EQ(etag(), before) << c.what;
      continue;
    }
    auto answered = parsed(reply.body);
    EXPECT_EQ(compact(answered["models"]) + " " + compact(answered["manualModels"]), c.expected) << c.what;
    // The reply's tag is the one a GET now gives, so a client can connect again without fetching
    // the view first.
    EXPECT_EQ(reply.header("etag"), etag()) << c.what;
    EXPECT_NE(reply.header("etag"), before) << c.what;
    EXPECT_EQ(compact(answered), compact(view())) << c.what;

    std::vector<logging::ScopedCapture::Record> warnings;
    // Other records may be logged during a request; only this message tells of a failed discovery
    // that was passed over.
    for (auto& r : log.records()) {
      if (r.message == "model discovery failed; manual ids carry") warnings.push_back(std::move(r));
    }
    // Wrapped in a string_view because comparing two char pointers would compare addresses, not
    // text.
    if (std::string_view(c.what) == "401 with manual ids") {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, logging::Level::Warn);
      EXPECT_EQ(warnings[0].field("endpoint"), base());
      EXPECT_EQ(warnings[0].field("reason"), "the endpoint rejected the credential (HTTP 401 Unauthorized)");
    } else {
      // The 2xx answers with an empty or odd list must stay silent, as nothing failed.
      EXPECT_TRUE(warnings.empty()) << c.what;
    }
  }
}

TEST_F(CustomProvider, OverridesFollowTheKnownIds) {
  start();
  // Discovered "c", typed "a" and "b"; the body's own overrides are not read.
  endpoint.enqueue(fakes::models_list_reply({"c"}));
  auto reply = connect({{"baseUrl", base("/v1/")},
                        {"authMode", "keyless"},
                        {"manualModels", {"a", "b"}},
                        {"overrides", {{"a", {{"label", "A"}}}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string nonce = binding()["nonce"].get<std::string>();
  EXPECT_TRUE(nonce.starts_with("bind_")) << nonce;
  // The trailing slash of "/v1/" is gone, the discovered id became an object, the typed ids stay
  // plain texts, and the overrides start empty. Member order matters in this comparison.
  EXPECT_EQ(compact(stored_section()),
            compact({{"baseUrl", base()},
                     {"authMode", "keyless"},
                     {"models", {{{"id", "c"}}}},
                     {"manualModels", {"a", "b"}},
                     {"overrides", core::Json::object()},
                     {"credentialBindingId", nonce}}));
  // The next turn's catalog reads the section as it now is.
  std::vector<std::string> listed;
  // Read without restarting the server. Discovered ids come first, then the typed ones: c, a, b.
  for (const auto& row : served->state().engines->catalog()) {
    if (row.provider == "openai-compat") listed.push_back(row.id);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"c", "a", "b"}));

  const std::string before_patch = etag();
  // "zz" is neither discovered nor typed, so its override is dropped, and the baseUrl is ignored.
  // The rest keeps the body's order, c before a.
  reply = patch({{"overrides", {{"zz", {{"label", "Z"}}}, {"c", {{"label", "C"}}}, {"a", {{"label", "A"}}}}},
                 {"baseUrl", "http://ignored.example"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A PATCH gives no tag, although it changes the section and so the tag; a client has to GET
  // before it connects again.
  EXPECT_FALSE(reply.header("etag"));
  EXPECT_EQ(compact(parsed(reply.body)), compact(view()));
  EXPECT_EQ(compact(parsed(reply.body)["overrides"]), R"({"c":{"label":"C"},"a":{"label":"A"}})");
  // The record is untouched, so a stored key would stay bound to it.
  EXPECT_EQ(binding()["nonce"], nonce);
  EXPECT_EQ(stored_section()["baseUrl"], base());
  EXPECT_NE(etag(), before_patch);

  // A connect keeps the overrides of the ids it knows.
  endpoint.enqueue(fakes::models_list_reply({}));
  reply = connect({{"baseUrl", base()}, {"authMode", "keyless"}, {"manualModels", {"a"}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The probe now finds nothing and only "a" is typed. "c" is no longer known and loses its
  // override, while the one for "a" survives.
  EXPECT_EQ(compact(parsed(reply.body)["overrides"]), R"({"a":{"label":"A"}})");

  struct Case {
    const char* body;
    int status;
    std::string answer;  // the error, or the overrides stored
  };
  // The body must be an object with an object under "overrides". The values inside are not
  // checked: with "a" given twice, the last value, 2, is stored as it is. "c" was forgotten by the
  // connect above, so its override is filtered out and {} remains.
  const std::vector<Case> cases = {
      {R"({})", 400, "overrides must be an object (replace-whole)"},
      {R"({"overrides":[]})", 400, "overrides must be an object (replace-whole)"},
      {R"({"overrides":null})", 400, "overrides must be an object (replace-whole)"},
      {R"([{"overrides":{}}])", 400, "overrides must be an object (replace-whole)"},
      {R"({"overrides":{"c":{"label":"gone"}}})", 200, "{}"},
      {R"({"overrides":{"a":1,"a":2}})", 200, R"({"a":2})"},
      {R"({"overrides":{}})", 200, "{}"},
  };
  // Order matters: the last case must clear the "a" stored just before it, which shows the
  // overrides are replaced and not merged.
  for (const auto& c : cases) {
    reply = send("PATCH", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (c.status == 200) {
      // Checked in the file rather than the reply, so that the change is known to be saved.
      EXPECT_EQ(compact(stored_section()["overrides"]), c.answer) << c.body;
    } else {
      EXPECT_EQ(error_of(reply), c.answer) << c.body;
    }
  }
}

TEST_F(CustomProvider, DisconnectingLeavesAFreshKeylessRecord) {
  start();
  const std::string not_configured = R"({"error":"no custom endpoint is configured","code":"not_configured"})";
  // There is no section yet, so there are no ids to attach overrides to; the same answer is
  // expected after each DELETE below.
  EXPECT_EQ(patch({{"overrides", core::Json::object()}}).body, not_configured);

  endpoint.enqueue(fakes::models_list_reply({"m"}));
  ASSERT_EQ(connect({{"baseUrl", base()}, {"authMode", "apiKey"}, {"key", "sk-disconnect-1"}}).status, 200);
  // Each round appends one tag and one nonce, and the last two are compared.
  std::vector<std::string> tags = {etag()};
  std::vector<std::string> nonces = {binding()["nonce"].get<std::string>()};
  // The second round disconnects what is already disconnected and must still succeed and write a
  // new record.
  for (int round = 0; round < 2; ++round) {
    auto reply = send("DELETE");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_FALSE(reply.header("etag"));
    auto record = binding();
    // The record is kept with an empty URL instead of being removed, so there is always a nonce to
    // hash into the tag.
    EXPECT_EQ(record["baseUrl"], "");
    EXPECT_EQ(record["authMode"], "keyless");
    tags.push_back(etag());
    nonces.push_back(record["nonce"].get<std::string>());
    // In the second round the section is {} before and after, so only the nonce can move the tag.
    // A client holding the earlier tag is then refused.
    EXPECT_NE(tags[tags.size() - 1], tags[tags.size() - 2]);
    EXPECT_NE(nonces[nonces.size() - 1], nonces[nonces.size() - 2]);
    EXPECT_EQ(compact(stored_section()), "{}");
    EXPECT_EQ(get().body, kFreshView);
    EXPECT_FALSE(auth_file().contains("VELTRANI_CUSTOM_API_KEY"));
    EXPECT_EQ(patch({{"overrides", core::Json::object()}}).body, not_configured);
  }
}

TEST_F(CustomProvider, ConcurrentConnectsWithOneEtagLetExactlyOneThrough) {
  start();
  // Each list arrives slowly enough that both probes are under way at once.
  for (int i = 0; i < 2; ++i) {
    // The two chunks join to a valid list, and the 300 ms between them hold each probe open while
    // the other starts.
    fakes::Reply slow = fakes::json_reply(R"({"data":[{"id":"m"})");
    slow.chunks.push_back("]}");
    slow.gap = 300ms;
    endpoint.enqueue(slow);
  }
  // Read once and shared. Nothing is written until a probe ends, so both connects pass the first
  // comparison; the one that takes the lock second finds the tag moved.
  const std::string tag = etag();
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<Reply> replies(2);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      const std::string key = "sk-concurrent-" + std::to_string(i);
      replies[i] = send("POST", compact({{"baseUrl", base()}, {"authMode", "apiKey"}, {"key", key}}),
                        {{"if-match", tag}});
    });
  }
  // The replies may be read only once both threads are done.
  for (auto& t : clients) t.join();
  // Both probes reached the endpoint, so the loser was turned away after probing and not at the
  // first check.
  ASSERT_TRUE(endpoint.wait_for_requests(2, 1s));

  std::vector<int> statuses = {replies[0].status, replies[1].status};
  // Either client may win, so the pair is sorted before it is compared.
  std::sort(statuses.begin(), statuses.end());
  ASSERT_EQ(statuses, (std::vector<int>{200, 409})) << replies[0].body << " " << replies[1].body;
  const int winner = replies[0].status == 200 ? 0 : 1;
  EXPECT_EQ(parsed(replies[1 - winner].body)["code"], "etag_mismatch");
  // The winner's key, record and section are what stayed.
  EXPECT_EQ(auth_file()["VELTRANI_CUSTOM_API_KEY"], "sk-concurrent-" + std::to_string(winner));
  // A loser that had written its record before the second comparison would leave a nonce here that
  // differs from the section's.
  EXPECT_EQ(binding()["nonce"], stored_section()["credentialBindingId"]);
  EXPECT_EQ(replies[winner].header("etag"), etag());
}

TEST_F(CustomProvider, DamagedFilesGiveFallbacksAndRefusals) {
  // Each of the two files is damaged in two ways: JSON cut off in the middle, and a folder
  // standing where the file should be.
  enum class Damage { SettingsCorrupt, SettingsFolder, AuthCorrupt, AuthFolder };
  const auto settings = data.path() / "settings.json";
  const auto auth = data.path() / "auth.json";
  const std::string corrupt_auth = R"({"VELTRANI_CUSTOM_API_KEY":)";
  const core::Json body = {{"baseUrl", base()}, {"authMode", "apiKey"}, {"key", "sk-damaged-0001"}};
  for (auto damage : {Damage::SettingsCorrupt, Damage::SettingsFolder, Damage::AuthCorrupt, Damage::AuthFolder}) {
    SCOPED_TRACE(static_cast<int>(damage));
    // The old server is taken down before its files are removed and replaced; the new one starts
    // on the damaged state.
    served.reset();
    // remove_all clears a file and a filled folder alike, whichever the previous round left.
    std::filesystem::remove_all(settings);
    std::filesystem::remove_all(auth);
    switch (damage) {
      case Damage::SettingsCorrupt: testing::write_file(settings, R"({"customProvider":)"); break;
      case Damage::SettingsFolder: std::filesystem::create_directories(settings / "inside"); break;
      case Damage::AuthCorrupt: testing::write_file(auth, corrupt_auth); break;
      case Damage::AuthFolder: std::filesystem::create_directories(auth / "inside"); break;
    }
    start();
    auto reply = get();
    EXPECT_EQ(reply.status, 200);
    // Reading never fails on damage: whichever file is unreadable, the view and the tag are those
    // of a fresh folder. Only the writes below report an error.
    EXPECT_EQ(reply.body, kFreshView);
    EXPECT_EQ(reply.header("etag"), kFreshEtag);

    endpoint.enqueue(fakes::models_list_reply({"m"}));
    reply = connect(body);
    switch (damage) {
      case Damage::SettingsCorrupt:
        // Written afresh over what could not be read.
        EXPECT_EQ(reply.status, 200) << reply.body;
        // A corrupt settings file does not block a connect, and the DELETE after it works on the
        // file just written.
        EXPECT_EQ(stored_section()["baseUrl"], base());
        EXPECT_EQ(send("DELETE").status, 200);
        break;
      case Damage::SettingsFolder:
        // The key and the record are replaced before the section fails,
        // with the store's own text; the tag moves with the record.
        EXPECT_EQ(reply.status, 500);
        // The opening words tell the two failures apart: they stand before an error in storing the
        // key or record, but not before one in saving the settings.
        EXPECT_FALSE(error_of(reply).starts_with("your input could not be saved")) << reply.body;
        EXPECT_EQ(binding()["baseUrl"], base());
        EXPECT_EQ(auth_file()["VELTRANI_CUSTOM_API_KEY"], "sk-damaged-0001");
        // The section still reads as {}, but the tag also covers the record's nonce, which has
        // been written.
        EXPECT_NE(etag(), kFreshEtag);
        reply = send("DELETE");
        EXPECT_EQ(reply.status, 500);
        EXPECT_FALSE(error_of(reply).starts_with("your input could not be saved")) << reply.body;
        // DELETE likewise finishes its work on the key and the record before the settings fail, so
        // the key is gone despite the 500.
        EXPECT_EQ(binding()["baseUrl"], "");
        EXPECT_FALSE(auth_file().contains("VELTRANI_CUSTOM_API_KEY"));
        // The unreadable section counts as empty, so this is a refusal and not a failed write.
        EXPECT_EQ(patch({{"overrides", core::Json::object()}}).status, 409);
        // A failed save must not remove or replace the folder.
        EXPECT_TRUE(std::filesystem::is_directory(settings));
        break;
      case Damage::AuthCorrupt:
      case Damage::AuthFolder:
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(error_of(reply).starts_with("your input could not be saved: ")) << reply.body;
        reply = send("DELETE");
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(error_of(reply).starts_with("your input could not be saved: ")) << reply.body;
        // The key and the record are written first. When that fails, the section is never saved,
        // so no endpoint appears configured without its record.
        EXPECT_FALSE(std::filesystem::exists(settings));
        EXPECT_EQ(get().body, kFreshView);
        if (damage == Damage::AuthCorrupt) {
          // Unlike a corrupt settings file, a corrupt auth.json is not overwritten: it stays byte
          // for byte as it was found.
          EXPECT_EQ(testing::read_file(auth), corrupt_auth);
        }
        break;
    }
  }
}

}  // namespace
}  // namespace veltrani::api
