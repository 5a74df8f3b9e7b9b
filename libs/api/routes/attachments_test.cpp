// The attachment routes over loopback HTTP: uploads (whole, refused, cut
// off, dropped), attach by path, the shared completion, downloads and
// removals, checked on the answers, the session file, the attachment
// folder and the event bus.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/attachments.h"
#include "api/state.h"
#include "api/testing/test_support.h"
#include "platform/rt/race.h"
#include "platform/rt/sleep.h"

namespace veltrani::api::testing {
namespace {

namespace fs = std::filesystem;
namespace att = routes::attachments;

// upload() names the same boundary in its Content-Type header. No part's bytes may contain
// "--XyZ42", or the body would split there.
constexpr std::string_view kBoundary = "XyZ42";

// One part of a form body, written out by multipart().
struct Part {
  std::string name;
  // nullopt leaves the parameter out of the header altogether, which is not the same as sending an
  // empty name.
  std::optional<std::string> filename;
  std::string bytes;
  // Most parts carry no Content-Type of their own.
  std::optional<std::string> type = std::nullopt;
};

// Writes each part as delimiter, headers, blank line and bytes, with CRLF line ends. An empty list
// gives just the closing delimiter; closed = false leaves that delimiter out, so that the body
// looks cut off.
std::string multipart(const std::vector<Part>& parts, bool closed = true) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) {
      std::string quoted;
      for (char c : *p.filename) {
        // Escapes as a quoted string needs: the name a\b/c.md goes out as a\\b/c.md, so the server
        // should read back a single backslash and not lose it.
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
      }
      out += "; filename=\"" + quoted + "\"";
    }
    out += "\r\n";
    if (p.type) out += "Content-Type: " + *p.type + "\r\n";
    out += "\r\n" + p.bytes + "\r\n";
  }
  if (closed) out += "--" + std::string(kBoundary) + "--\r\n";
  return out;
}

// `attachments` is pasted in as raw JSON and `id` is not escaped, so callers pass valid JSON and
// plain ids.
std::string session_json(std::string_view id, std::string_view attachments = "[]") {
  return R"({"id":")" + std::string(id) + R"(","title":"T","updatedAt":"2024-01-01T00:00:00.000Z","attachments":)" +
         std::string(attachments) + R"(,"messages":[]})";
}

// A router with the upload route alone at a small body limit, behind the
// usual authentication.
http::server::Router small_upload_router(std::shared_ptr<AppState> state) {
  http::server::Router r;
  // The last field is the body limit. At 4,096 bytes, a part of 8,192 bytes is over it whatever
  // its headers add.
  routes::RouteSpec spec{"POST", "/api/chats/{id}/attachments", att::upload, routes::Body::Multipart, false, 4096};
  EXPECT_TRUE(routes::add(r, state, spec).has_value());
  r.layer(auth::require_bearer(state));
  return r;
}

// A body that delivers what it is given, then stalls without end.
class StallingBody final : public http::server::BodyReader {
 public:
  // Holds the bytes that the first next() hands out in one piece.
  explicit StallingBody(std::string bytes) : bytes_(std::move(bytes)) {}
  rt::Task<std::expected<std::optional<std::string>, http::server::BodyError>> next() override {
    // The exchange empties bytes_, so the second call falls through to the sleep. With nothing to
    // deliver, the first call stalls already.
    if (!bytes_.empty()) co_return std::optional<std::string>(std::exchange(bytes_, {}));
    co_await rt::sleep_for(std::chrono::hours(1));
    // An empty optional marks the end of the body. The hour before it is far beyond the 300 ms
    // after which the router gives up.
    co_return std::optional<std::string>();
  }

 private:
  std::string bytes_;
};

// The upload route given up after a short while, as a server drops a
// request: the handler ends in the middle of the body, its reader stalled
// on the first `stalled_after` bytes of what was sent.
http::server::Router abandoned_upload_router(std::shared_ptr<AppState> state, std::size_t stalled_after) {
  http::server::Router r;
  // Replaces the request's reader with the stalling one, then runs the real upload handler under a
  // timeout, so the code under test is the route's own.
  auto given_up = [stalled_after](routes::Call& call) -> rt::Task<routes::Reply> {
    std::string received;
    for (;;) {
      // Reads the real body to its end first. The point where the upload breaks off is then set by
      // stalled_after and not by how the network split the data.
      auto piece = co_await call.request.reader->next();
      if (!piece || !*piece) break;
      received += **piece;
    }
    call.request.reader = std::make_shared<StallingBody>(received.substr(0, stalled_after));
    auto task = att::upload(call);
    // An empty result means that the time ran out with the handler still waiting for the body. The
    // 503 below tells that apart from any answer the handler gave itself.
    auto ended = co_await rt::with_timeout(std::move(task), std::chrono::milliseconds(300));
    if (!ended) co_return std::unexpected(ApiError::message(503, "given up"));
    co_return std::move(*ended);
  };
  routes::RouteSpec spec{"POST", "/api/chats/{id}/attachments", given_up, routes::Body::Multipart, false,
                         routes::kUploadBodyLimit};
  EXPECT_TRUE(routes::add(r, state, spec).has_value());
  r.layer(auth::require_bearer(state));
  return r;
}

// The attach-by-path route without the authentication layer: no caller.
http::server::Router bare_paths_router(std::shared_ptr<AppState> state) {
  // With no require_bearer layer, call.caller() is null in from_paths, which is the case this
  // router is for.
  http::server::Router r;
  routes::RouteSpec spec{"POST", "/api/chats/{id}/attachments/from-paths", att::from_paths, routes::Body::Json};
  EXPECT_TRUE(routes::add(r, state, spec).has_value());
  return r;
}

// Gives each test a data folder, a folder of source files and, once it calls start(), a server
// with a tap on its events. Tests write session files straight to disk, act over HTTP and then
// compare four things: the answer, the session record, the stored and staged folders, and the
// events. The server is started by the test and not by the constructor, so that a test can choose
// another router or start a second server.
class AttachmentsTest : public ::testing::Test {
 protected:
  AttachmentsTest() {
    ::unsetenv("ANTHROPIC_API_KEY");
    // The lengths matter: "alpha" is 5 bytes and "bravo!" is 6, and the byte totals expected below
    // (5 and 11) are built from them.
    write_file(src.path() / "a.txt", "alpha");
    write_file(src.path() / "b.txt", "bravo!");
    write_file(src.path() / "dir/one.md", "# one");
    write_file(src.path() / "dir/sub/figure.svg", "<svg/>");
  }
  ~AttachmentsTest() override {
    // The tap listens on the server state's event bus, so it goes before the server does.
    events.reset();
    served.reset();
  }

  // Must come before record(), send() and the helpers built on them, which all use `served`. A
  // test that starts a second server resets the tap and the server first.
  void start(AppState::RouterFactory router = routes::router) {
    served.emplace(rt, ServerConfig::create(data.path()), std::move(router));
    events.emplace(served->state().events);
  }

  // Writes the file directly, past the store and the routes, so no event from this step mixes with
  // those a test counts.
  void put_session(std::string_view id, std::string_view attachments = "[]") {
    write_file(data.path() / "chats" / (std::string(id) + ".json"), session_json(id, attachments));
  }
  // Reads through the server's own store. When the load fails, the expectation reports it and an
  // empty record comes back, so that the test goes on without a null dereference.
  store::SessionRecord record(std::string_view id) {
    auto loaded = served->state().chats->load(id);
    EXPECT_TRUE(loaded && loaded->loaded());
    return loaded && loaded->loaded() ? *loaded->loaded() : store::SessionRecord{};
  }

  Reply send(std::string method, std::string target, std::string body = "",
             std::string type = "application/json") {
    RequestSpec spec{std::move(method), std::move(target), {{"authorization", served->bearer()}}, std::move(body)};
    // The content type goes with a body alone; the GET and DELETE requests here have none.
    if (!spec.body.empty()) spec.headers.emplace_back("content-type", std::move(type));
    return request(served->port(), spec);
  }
  Reply upload(std::string_view id, const std::string& body) {
    return send("POST", "/api/chats/" + std::string(id) + "/attachments", body,
                "multipart/form-data; boundary=" + std::string(kBoundary));
  }
  Reply by_path(std::string_view id, const core::Json& body) {
    return send("POST", "/api/chats/" + std::string(id) + "/attachments/from-paths", core::dump_compact(body).value());
  }

  // Yields a null value after a failed parse, with the body shown in the failure.
  static core::Json json(const Reply& reply) {
    auto parsed = core::parse_json(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    return parsed ? std::move(*parsed) : core::Json();
  }
  // Entries in the session's attachment folder and in staging.
  std::size_t stored(std::string_view id) const { return count(data.path() / "attachments" / std::string(id)); }
  // Batches under way are counted for all sessions together. Tests that break off an upload poll
  // this until it is 0.
  std::size_t staged() const { return count(data.path() / "attachments" / ".staging"); }
  // Counts direct entries, so a folder attachment is one however many files it holds. A missing
  // folder also gives 0; where that difference matters, tests ask fs::exists.
  static std::size_t count(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  // The blocking pool's threads, as the programs configure them.
  static constexpr std::size_t kBlockingThreads = 4;
  // Members are destroyed in reverse order, so the runtime and both folders, declared first,
  // outlive the server and the tap.
  rt::Runtime rt{2, kBlockingThreads};
  TempDir data;
  TempDir src;
  std::optional<Served> served;
  std::optional<EventTap> events;
};

// --- Upload ------------------------------------------------------------------

TEST_F(AttachmentsTest, UploadAttachesFilesAndFoldersInOneAction) {
  start();
  put_session("chat_u");
  // Covers the rules in one body: "note" is a part name the route does not use, the two
  // "folderFile" parts share the root "notes" and become one folder, and the last part has no file
  // name and is attached as "file".
  auto reply = upload("chat_u", multipart({
                                    {"file", "a.txt", "alpha", "text/plain"},
                                    {"note", std::nullopt, "ignored"},
                                    {"folderFile", "notes/one.md", "# one"},
                                    {"folderFile", "notes/sub/two.md", "## two"},
                                    {"file", std::nullopt, ""},
                                }));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = json(reply);
  ASSERT_EQ(body.size(), 2u);  // "attachments", "skipped", never "errors"
  ASSERT_EQ(body["attachments"].size(), 3u);
  // Single files in part order, then the folders the members formed.
  EXPECT_EQ(body["attachments"][0]["name"], "a.txt");
  EXPECT_EQ(body["attachments"][1]["name"], "file");
  EXPECT_EQ(body["attachments"][2]["name"], "notes");
  EXPECT_EQ(body["attachments"][2]["kind"], "folder");
  EXPECT_EQ(body["attachments"][2]["fileCount"], 2);
  EXPECT_EQ(body["skipped"], core::Json::array());

  auto r = record("chat_u");
  ASSERT_EQ(r.attachments.size(), 3u);
  // The saved total must agree with the function that close_batch computes it with.
  EXPECT_EQ(r.attachments_bytes, store::attachments::stored_bytes(r.attachments));
  // Two single files and one folder make three entries; the folder's two members lie inside its
  // own.
  EXPECT_EQ(stored("chat_u"), 3u);
  EXPECT_EQ(staged(), 0u);
  // One event for the whole action, not one per attachment.
  EXPECT_EQ(events->take(rt), std::vector<std::string>{"record-changed"});

  // Over the server's default body limit: the route sets its own.
  auto large = upload("chat_u", multipart({{"file", "large.bin", std::string(3'000'000, 'L')}}));
  ASSERT_EQ(large.status, 200) << large.body;
  // The size is counted from the received bytes, so a body cut at a smaller limit would show here.
  EXPECT_EQ(json(large)["attachments"][0]["size"], 3'000'000);

  // A part without bytes is still a part.
  auto empty = upload("chat_u", multipart({{"file", "empty.txt", ""}}));
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(json(empty)["attachments"][0]["name"], "empty.txt");
}

// All refusals run against one session, and the checks for leftovers come once at the end: a trace
// left by any of them would fail there.
TEST_F(AttachmentsTest, UploadRefusalsLeaveNothingBehind) {
  start();
  put_session("chat_r");
  const std::string bad_path =
      R"({"error":"a folder member's path must be relative (folder/sub/file) with no '..', drive or absolute part","code":"bad_path"})";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Placed ahead of the bad part in the cases below, so that the refusal comes when a valid file
  // has already been taken in and must be dropped again.
  const Part good{"file", "kept.txt", "should not stay"};
  // The first body has parts, but none with a name the route takes; the second has no part at all.
  // Both get the same answer.
  std::vector<Case> cases = {
      {multipart({{"other", "x.txt", "x"}, {"", std::nullopt, "y"}}), 400,
       R"({"error":"no `file` or `folderFile` parts in the upload"})"},
      {multipart({}), 400, R"({"error":"no `file` or `folderFile` parts in the upload"})"},
  };
  // In order: a leading "..", an absolute path, a drive, a backslash, a name with no folder in
  // front, and a ".." in the middle that would still end inside the upload.
  for (std::string name : {"../x/a.md", "/abs/a.md", "C:/a/b.md", "a\\b/c.md", "alone.md", "notes/../a.md"}) {
    cases.push_back({multipart({good, {"folderFile", name, "data"}}), 400, bad_path});
  }
  // A folder member without a file name has no path to place it by, and falls under the same
  // refusal.
  cases.push_back({multipart({good, {"folderFile", std::nullopt, "data"}}), 400, bad_path});
  for (const auto& c : cases) {
    auto reply = upload("chat_r", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
  }
  // Cut in the middle of a part: the body ends without its closing delimiter.
  auto cut = upload("chat_r", multipart({good, {"file", "b.txt", "half of it"}}, false).substr(0, 150));
  // The first part takes 94 bytes, so the 150 bytes sent end inside the second part's
  // Content-Disposition line. The first file is complete by then and must still not be kept.
  EXPECT_EQ(cut.status, 400);
  EXPECT_TRUE(json(cut)["error"].get<std::string>().starts_with("bad multipart body: ")) << cut.body;
  // No boundary, or not multipart at all: refused before anything is read.
  for (std::string type : {"multipart/form-data", "text/plain"}) {
    auto refused = send("POST", "/api/chats/chat_r/attachments", multipart({good}), type);
    EXPECT_EQ(refused.status, 400) << type;
  }

  // Record, stored copies, staging and event bus are checked together, since a leak could show in
  // one of them and not in the others.
  EXPECT_TRUE(record("chat_r").attachments.empty());
  EXPECT_EQ(stored("chat_r"), 0u);
  EXPECT_EQ(staged(), 0u);
  EXPECT_TRUE(events->take(rt).empty());

  auto unknown = upload("chat_nobody", multipart({good}));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"unknown session","code":"not_found"})");
}

// The reader's limit error must reach the client as the attach cap's own code and not as a general
// body error, and the part begun before the limit was hit must be gone from staging.
TEST_F(AttachmentsTest, BodyOverTheRouteLimitIsTheUploadCap) {
  start(small_upload_router);
  put_session("chat_l");
  auto reply = upload("chat_l", multipart({{"file", "big.bin", std::string(8192, 'x')}}));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"the upload is larger than one attach action allows","code":"cap_exceeded"})");
  EXPECT_EQ(stored("chat_l"), 0u);
  EXPECT_EQ(staged(), 0u);
}

// A client that goes away mid-upload: what arrived is discarded, never
// committed as if it were whole.
TEST_F(AttachmentsTest, ADroppedUploadStoresNothing) {
  start();
  put_session("chat_d");
  // The first part arrives whole and the second is cut, so the test would notice a commit of the
  // complete part on its own.
  std::string body = multipart({{"file", "whole.txt", "complete"}, {"file", "part.txt", std::string(100000, 'p')}});
  {
    Connection c(served->port());
    RequestSpec spec{"POST", "/api/chats/chat_d/attachments",
                     {{"authorization", served->bearer()},
                      {"content-type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                     body};
    std::string wire = encode(spec);
    // Holds back the last 50,000 bytes, which ends the data about halfway through part.txt.
    ASSERT_TRUE(c.send(wire.substr(0, wire.size() - 50000)));
    // Gives the server time to read what was sent. The connection closes at the end of this block,
    // and that is the drop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Waits up to 100 × 50 ms = 5 s for the server to notice and clean up, and goes on as soon as
  // staging is empty.
  for (int i = 0; i < 100 && staged() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A later action takes the lock only once the dropped one has ended.
  auto after = upload("chat_d", multipart({{"file", "later.txt", "later"}}));
  ASSERT_EQ(after.status, 200) << after.body;
  auto r = record("chat_d");
  ASSERT_EQ(r.attachments.size(), 1u);
  EXPECT_EQ(r.attachments[0].name, "later.txt");
  // The one entry is later.txt; whole.txt from the dropped upload would make it two.
  EXPECT_EQ(stored("chat_d"), 1u);
  EXPECT_EQ(staged(), 0u);
}

// The handler ends while the body is still coming: the parts that arrived
// whole are not committed either.
TEST_F(AttachmentsTest, AnAbandonedUploadStoresNothing) {
  std::string body = multipart({{"file", "whole.txt", "complete"}, {"file", "part.txt", std::string(100000, 'p')}});
  // The stall point is the body's length less 50,000, about halfway through part.txt. It is
  // computed here because start() takes a router factory whose one argument is the state.
  start([n = body.size() - 50000](std::shared_ptr<AppState> s) { return abandoned_upload_router(std::move(s), n); });
  put_session("chat_a");
  // The client sends its whole body; it is the handler that ends early, and 503 is the wrapper's
  // own answer.
  EXPECT_EQ(upload("chat_a", body).status, 503);
  // The writer ends on its own thread once the handler is gone.
  for (int i = 0; i < 100 && staged() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto loaded = served->state().chats->load("chat_a");
  ASSERT_TRUE(loaded && loaded->loaded());
  // whole.txt was complete when the handler ended, so a commit on the way out would show up as a
  // record here.
  EXPECT_TRUE(loaded->loaded()->attachments.empty());
  EXPECT_EQ(stored("chat_a"), 0u);
  EXPECT_EQ(staged(), 0u);
}

// Uploads whose clients send a part's head and then nothing, one more than
// the blocking pool has threads: they wait for their bodies without holding
// a thread, so a session read still answers.
TEST_F(AttachmentsTest, StalledUploadsLeaveTheBlockingPoolFree) {
  start();
  put_session("chat_read");
  std::vector<std::unique_ptr<Connection>> stalled;
  // The bound is inclusive: with 4 pool threads, i runs from 0 to 4 and five uploads stall. If
  // each held a thread, none would be left for the read below.
  for (std::size_t i = 0; i <= kBlockingThreads; ++i) {
    // Each upload has a session of its own. In a shared one, the first would hold the lock and the
    // other four would wait for it without ever starting a batch.
    const std::string id = "chat_stall" + std::to_string(i);
    put_session(id);
    std::string body = multipart({{"file", "slow.bin", std::string(100000, 's')}});
    RequestSpec spec{"POST", "/api/chats/" + id + "/attachments",
                     {{"authorization", served->bearer()},
                      {"content-type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                     body};
    std::string wire = encode(spec);
    stalled.push_back(std::make_unique<Connection>(served->port()));
    // Sends the request's head and 200 bytes of the body: 77 for the part's head and 123 of its
    // 100,000 data bytes. The content length promises more, so the server keeps waiting.
    ASSERT_TRUE(stalled.back()->send(wire.substr(0, wire.size() - body.size() + 200)));
  }
  // Each has begun its batch, so each holds its session's lock.
  for (int i = 0; i < 100 && staged() <= kBlockingThreads; ++i) {
    // Loops until five batch folders are staged, for at most 5 s. Asking earlier could find
    // threads free just because the uploads had not begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Connection reader(served->port());
  ASSERT_TRUE(reader.send(encode({"GET", "/api/chats/chat_read", {{"authorization", served->bearer()}}, ""})));
  // The limit of 10 s turns a blocked pool into a failed assertion instead of a test that hangs.
  ASSERT_TRUE(reader.read_to_close(std::chrono::seconds(10))) << "no answer while uploads stall";
  auto reply = parse_reply(reader.received());
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json(reply)["id"], "chat_read");

  // The stalled uploads end with their clients, leaving nothing.
  stalled.clear();
  for (int i = 0; i < 100 && staged() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(staged(), 0u);
  for (std::size_t i = 0; i <= kBlockingThreads; ++i) {
    EXPECT_EQ(stored("chat_stall" + std::to_string(i)), 0u) << i;
  }
}

// The session vanishes between open_batch and close_batch. With the session file gone, close_batch
// takes the branch that removes the whole attachment folder, not just the copy it made.
TEST_F(AttachmentsTest, SessionDeletedDuringTheUploadLeavesNoFolder) {
  start();
  put_session("chat_g");
  std::string body = multipart({{"file", "a.txt", "alpha"}});
  Connection c(served->port());
  RequestSpec spec{"POST", "/api/chats/chat_g/attachments",
                   {{"authorization", served->bearer()},
                    {"content-type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                   body};
  std::string wire = encode(spec);
  // The closing delimiter with its CRLF is 11 bytes, so holding back 10 leaves the body unfinished
  // and the handler cannot go on to the commit.
  ASSERT_TRUE(c.send(wire.substr(0, wire.size() - 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer has read the record
  fs::remove(data.path() / "chats" / "chat_g.json");
  // Completes the body, so that the commit runs against a session that no longer exists.
  ASSERT_TRUE(c.send(wire.substr(wire.size() - 10)));
  c.read_to_close();
  auto reply = parse_reply(c.received());
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"unknown session","code":"not_found"})");
  // Asks for the folder itself, because stored() would also read 0 for an empty one left behind.
  EXPECT_FALSE(fs::exists(data.path() / "attachments" / "chat_g"));
  EXPECT_EQ(staged(), 0u);
}

// --- Completion --------------------------------------------------------------

TEST_F(AttachmentsTest, RespondAnswersByWhatTheActionDid) {
  // The server is needed for its state and event bus alone: respond loads no record, so "chat_e"
  // has no session file.
  start();
  using store::SkipReason;
  // Outcomes are built by hand, which gives mixes of reasons without files that large.
  const store::Skipped big{"big.bin", SkipReason::TooLarge}, over{"more.bin", SkipReason::Cap};
  store::Attachment one;
  one.id = "att_1";
  one.name = "a.txt";
  one.path = "s1/a.txt";
  struct Case {
    att::Outcome outcome;
    std::optional<core::Json> errors;
    int status;
    // Left empty where an attachment is listed; the row then checks the status and the event
    // alone.
    std::string body;
    bool event;
  };
  // What from_paths collects for one path that could not be read.
  const core::Json refused = core::Json::array({{{"path", "/x"}, {"error", "cannot read it: gone"}}});
  // The first two rows are refused because all files share one reason. The third mixes reasons,
  // and the fourth has a path error beside a too_large file; both get a 200. The second and fifth
  // pass an empty error list: it does not prevent the refusal, and in a 200 it is still shown.
  const std::vector<Case> cases = {
      {{{}, {big, big}}, std::nullopt, 400,
       R"({"error":"nothing was attached: every file is over the 100 MB limit","code":"too_large","skipped":[{"path":"big.bin","reason":"too_large"},{"path":"big.bin","reason":"too_large"}]})",
       false},
      {{{}, {over}}, core::Json::array(), 400,
       R"({"error":"nothing was attached: the attach limit (500 MB / 2,000 files) was reached","code":"cap_exceeded","skipped":[{"path":"more.bin","reason":"cap"}]})",
       false},
      {{{}, {big, over}}, std::nullopt, 200,
       R"({"attachments":[],"skipped":[{"path":"big.bin","reason":"too_large"},{"path":"more.bin","reason":"cap"}]})",
       false},
      {{{}, {big}}, refused, 200,
       R"({"attachments":[],"skipped":[{"path":"big.bin","reason":"too_large"}],"errors":[{"path":"/x","error":"cannot read it: gone"}]})",
       false},
      {{{}, {}}, core::Json::array(), 200, R"({"attachments":[],"skipped":[],"errors":[]})", false},
      {{{one}, {big}}, std::nullopt, 200, "", true},
  };
  for (const auto& c : cases) {
    auto reply = att::respond(served->state(), "chat_e", c.outcome, c.errors);
    // A refusal comes back as an ApiError, so it is rendered here to compare both kinds as plain
    // responses.
    auto response = reply ? std::move(*reply) : reply.error().to_response();
    EXPECT_EQ(response.status, c.status) << c.body;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
    // take() empties the tap as well, so each row counts its own events.
    EXPECT_EQ(events->take(rt).size(), c.event ? 1u : 0u) << c.body;
  }
}

TEST_F(AttachmentsTest, AnActionSweepsOrphansAndStoresSharedContentOnce) {
  start();
  put_session("chat_s");
  // A copy that no record names, as an interrupted action could leave it. The sweep in open_batch
  // should remove it before the new files are stored.
  write_file(data.path() / "attachments" / "chat_s" / "orphan1" / "old.txt", "left over");
  const auto a = (src.path() / "a.txt").string();
  // The same path twice gives two records with ids of their own, both pointing to one stored copy.
  auto reply = by_path("chat_s", {{"paths", {a, a}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto r = record("chat_s");
  ASSERT_EQ(r.attachments.size(), 2u);
  EXPECT_EQ(r.attachments[0].storage_id(), r.attachments[1].storage_id());
  // 5 and not 10: the shared copy is counted once.
  EXPECT_EQ(r.attachments_bytes, 5u);
  EXPECT_EQ(stored("chat_s"), 1u);
  EXPECT_FALSE(fs::exists(data.path() / "attachments" / "chat_s" / "orphan1"));

  // The next action keeps what the record names.
  auto again = by_path("chat_s", {{"paths", {(src.path() / "b.txt").string()}}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(stored("chat_s"), 2u);
  // The 5 bytes of "alpha" and the 6 of "bravo!" make 11. The sweep of this second action ran with
  // "alpha" in its keep set.
  EXPECT_EQ(record("chat_s").attachments_bytes, 11u);
}

// What an action leaves when it ends in each way: the answer, the session's
// records and its stored copies. Each row starts from a session holding one
// attachment ("alpha") and, inside the fill, uploads that same content again
// (a reused copy) and a new one (a created copy) before `then` runs.
TEST_F(AttachmentsTest, AnActionEndsCleanlyWhateverHappensDuringIt) {
  start();
  namespace as = store::attachstore;
  const std::string a = (src.path() / "a.txt").string();
  // One way for an action to end, with the answer and the leftovers it should give.
  struct Case {
    std::string name;
    as::AttachCaps caps;
    // Called at the end of the fill, so it acts after open_batch has read the record and before
    // close_batch updates it.
    std::function<std::expected<void, ApiError>(const std::string& id)> then;
    int status;
    // A prefix, because the ids in a success and the cause in a save error are not fixed.
    std::string body_start;
    std::size_t records;  // in the session afterwards
    std::size_t copies;   // in its attachment folder afterwards
  };
  auto ok = [](const std::string&) -> std::expected<void, ApiError> { return {}; };
  auto chat_file = [&](const std::string& id) { return data.path() / "chats" / (id + ".json"); };
  // Both uploads are 5 bytes long. A file cap of 4 makes them too_large; a file cap of 100 with a
  // total of 4 makes them cap. The remaining rows use the real caps and fail in the fill or in the
  // record's update.
  const std::vector<Case> cases = {
      {"attached", att::attach_caps(), ok, 200, R"({"attachments":[{)", 3, 2},
      {"all too large", {4, 100, 10}, ok, 400,
       R"({"error":"nothing was attached: every file is over the 100 MB limit","code":"too_large","skipped":[{"path":"again.txt","reason":"too_large"},{"path":"new.txt","reason":"too_large"}]})",
       1, 1},
      {"all over the caps", {100, 4, 10}, ok, 400,
       R"({"error":"nothing was attached: the attach limit (500 MB / 2,000 files) was reached","code":"cap_exceeded","skipped":[{"path":"again.txt","reason":"cap"},{"path":"new.txt","reason":"cap"}]})",
       1, 1},
      {"fill fails", att::attach_caps(),
       [](const std::string&) -> std::expected<void, ApiError> {
         return std::unexpected(ApiError::message(400, "the upload broke off"));
       },
       400, R"({"error":"the upload broke off"})", 1, 1},
      {"session deleted", att::attach_caps(),
       [&](const std::string& id) -> std::expected<void, ApiError> {
         // With the file gone, the copy from before the action goes too, hence 0 copies.
         fs::remove(chat_file(id));
         return {};
       },
       404, R"({"error":"unknown session","code":"not_found"})", 0, 0},
      {"session now of a newer version", att::attach_caps(),
       [&](const std::string& id) -> std::expected<void, ApiError> {
         // The file exists but cannot be used as a record. close_batch then removes just the copy
         // it created, and the earlier one stays: 1 copy.
         write_file(chat_file(id), R"({"version":9,"id":")" + id + R"("})");
         return {};
       },
       404, R"({"error":"unknown session","code":"not_found"})", 0, 1},
      {"record cannot be saved", att::attach_caps(),
       [&](const std::string& id) -> std::expected<void, ApiError> {
         // Unreadable JSON makes the update itself fail, which is another branch of close_batch
         // than an absent session, with the same removal of the created copy alone.
         write_file(chat_file(id), "{not json");
         return {};
       },
       500, R"({"error":"your input could not be saved: )", 0, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "chat_c" + std::to_string(n++);
    put_session(id);
    // Puts the first "alpha" in place through the route, so that its record and stored copy are
    // real ones.
    ASSERT_EQ(by_path(id, {{"paths", {a}}}).status, 200) << c.name;
    const std::string kept(record(id).attachments[0].storage_id());
    // Drops the event of that first attach, so that the count at the end of the row is the
    // action's own.
    events->take(rt);

    att::Fill fill = [&](as::Batch& batch) -> std::expected<void, ApiError> {
      // "alpha" matches the stored copy and is reused; "novel" is new and gets a copy. An undo
      // that removed both would take away the file of the earlier record.
      for (auto [name, bytes] : {std::pair{"again.txt", "alpha"}, std::pair{"new.txt", "novel"}}) {
        // Expected to succeed in the cap rows too: a refused file is reported through the skipped
        // list and not as an error. No upload_end is needed here, since close_batch calls it after
        // the last part.
        EXPECT_TRUE(batch.upload_begin(name, std::nullopt).has_value());
        EXPECT_TRUE(batch.upload_chunk(bytes).has_value());
      }
      return c.then(id);
    };
    // Runs on the test's thread and without the session's lock, which works because nothing else
    // touches this session meanwhile.
    auto outcome = att::run_batch(served->state(), id, c.caps, fill);
    auto reply = outcome ? att::respond(served->state(), id, *outcome, std::nullopt) : std::unexpected(outcome.error());
    auto response = reply ? std::move(*reply) : reply.error().to_response();
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    EXPECT_TRUE(response.body.starts_with(c.body_start)) << c.name << ": " << response.body;

    auto loaded = served->state().chats->load(id);
    // Null in the last three rows, where the session is deleted, of a newer version or unreadable;
    // these expect 0 records.
    const store::SessionRecord* r = loaded ? loaded->loaded() : nullptr;
    EXPECT_EQ(r ? r->attachments.size() : 0u, c.records) << c.name;
    if (r) {
      // Three records are "alpha" twice and "novel": the shared 5 bytes count once, plus 5, gives
      // 10. A single record is the first "alpha" with 5.
      EXPECT_EQ(r->attachments_bytes, 10u * (c.records > 1) + 5u * (c.records == 1)) << c.name;
    }
    EXPECT_EQ(stored(id), c.copies) << c.name;
    if (c.copies > 0) {
      // The copy that the session's first record names must survive in each row but the deleted
      // one.
      EXPECT_TRUE(fs::exists(data.path() / "attachments" / id / kept)) << c.name;
    }
    EXPECT_EQ(staged(), 0u) << c.name;
    EXPECT_EQ(events->take(rt).size(), c.status == 200 ? 1u : 0u) << c.name;
  }
}

// --- Attach by path ----------------------------------------------------------

TEST_F(AttachmentsTest, PathsAreCheckedBeforeAnythingIsCopied) {
  start();
  put_session("chat_p");
  const std::string a = (src.path() / "a.txt").string();
  const std::string bad =
      R"({"error":"paths must be a non-empty list of absolute local paths","code":"bad_path"})";
  // In order: no key, not an object, not a list, an empty list, an element that is no string, a
  // blank string and an empty one.
  for (std::string body : {R"({})", R"([])", R"({"paths":"x"})", R"({"paths":[]})", R"({"paths":[1]})",
                           R"({"paths":["  \t"]})", R"({"paths":[""]})"}) {
    auto reply = send("POST", "/api/chats/chat_p/attachments/from-paths", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, bad) << body;
  }
  // One relative path refuses the whole list, although the other is good. In the second list the
  // leading space makes the path count as relative, since from_paths looks at the first character
  // untrimmed.
  for (const core::Json& paths : {core::Json{a, "relative/b.txt"}, core::Json{" " + a}}) {
    auto reply = by_path("chat_p", {{"paths", paths}});
    EXPECT_EQ(reply.body, bad) << paths.dump();
  }
  EXPECT_EQ(stored("chat_p"), 0u);
  EXPECT_EQ(by_path("chat_nobody", {{"paths", {a}}}).status, 404);

  // Trailing spaces are kept: the copy is asked for the path as sent.
  auto spaced = by_path("chat_p", {{"paths", {a + "  ", "/nowhere/at/all"}}});
  // Neither path can be read, yet the answer is 200: failures of single paths are listed in
  // "errors" and do not fail the request.
  ASSERT_EQ(spaced.status, 200) << spaced.body;
  auto body = json(spaced);
  EXPECT_EQ(body["attachments"], core::Json::array());
  ASSERT_EQ(body["errors"].size(), 2u);
  EXPECT_EQ(body["errors"][0]["path"], a + "  ");
  // Nothing was attached, so no record changed and no event is due.
  EXPECT_TRUE(events->take(rt).empty());

  auto mixed = by_path("chat_p", {{"paths", {a, "/nowhere/at/all"}}});
  ASSERT_EQ(mixed.status, 200) << mixed.body;
  body = json(mixed);
  // The unreadable path does not hold back the good one, and here the event follows.
  EXPECT_EQ(body["attachments"].size(), 1u);
  ASSERT_EQ(body["errors"].size(), 1u);
  EXPECT_EQ(body["errors"][0]["path"], "/nowhere/at/all");
  EXPECT_EQ(events->take(rt), std::vector<std::string>{"record-changed"});
}

// Files over 100 MiB, made sparse: refused on their listed size. Given
// directly they are the answer's business; inside a folder, the folder's.
TEST_F(AttachmentsTest, FilesOverTheFileCapByPath) {
  start();
  put_session("chat_big");
  const fs::path big = src.path() / "big.bin", huge = src.path() / "deep/huge.bin";
  for (const auto& p : {big, huge}) {
    write_file(p, "");
    // 104,857,601 is one byte over the file cap of 104,857,600, so the test pins the limit
    // exactly.
    fs::resize_file(p, 104857601);
  }
  auto only = by_path("chat_big", {{"paths", {big.string()}}});
  EXPECT_EQ(only.status, 400);
  // "skipped" names the file by its last path component and not by the full path that was sent.
  EXPECT_EQ(only.body,
            R"({"error":"nothing was attached: every file is over the 100 MB limit","code":"too_large","skipped":[{"path":"big.bin","reason":"too_large"}]})");
  EXPECT_EQ(stored("chat_big"), 0u);

  auto folder = by_path("chat_big", {{"paths", {(src.path() / "deep").string()}}});
  ASSERT_EQ(folder.status, 200) << folder.body;
  auto body = json(folder);
  ASSERT_EQ(body["attachments"].size(), 1u);
  EXPECT_EQ(body["attachments"][0]["kind"], "folder");
  // The folder itself is attached with 0 files, because its one member was over the cap. That
  // member is not listed under "skipped" either.
  EXPECT_EQ(body["attachments"][0]["fileCount"], 0);
  EXPECT_EQ(body["skipped"], core::Json::array());
  // One event for the folder; the refused action before it sent none.
  EXPECT_EQ(events->take(rt), std::vector<std::string>{"record-changed"});
}

// Two kinds of caller that are not the local client: a paired device with a valid token, and a
// request that carries no caller at all.
TEST_F(AttachmentsTest, OnlyTheLocalClientAttachesByPath) {
  const std::string remote =
      R"({"error":"this server is remote: attach files by uploading them, not by path","code":"remote_paths_unsupported"})";
  const std::string body = core::dump_compact(core::Json{{"paths", {(src.path() / "a.txt").string()}}}).value();
  {
    start();
    // The token passes the bearer layer, so the 403 comes from the route's own check on the caller
    // and not from a failed login.
    auto phone = served->state().remote->device_store->add("Phone").value();
    // Refused before the session is looked at: this one does not exist.
    auto reply = request(served->port(), {"POST", "/api/chats/chat_nobody/attachments/from-paths",
                                          {{"authorization", "Bearer " + phone.token.expose()},
                                           {"content-type", "application/json"}},
                                          body});
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, remote);
    // The tap and the server are taken down in this order before start() builds the next pair on
    // the same data folder.
    events.reset();
    served.reset();
  }
  start(bare_paths_router);
  // This session exists, so the refusal cannot be put down to an unknown one.
  put_session("chat_b");
  auto reply = request(served->port(), {"POST", "/api/chats/chat_b/attachments/from-paths",
                                        {{"content-type", "application/json"}}, body});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, remote);
  EXPECT_EQ(stored("chat_b"), 0u);
}

// --- Download ----------------------------------------------------------------

TEST_F(AttachmentsTest, DownloadsFilesMembersAndListings) {
  start();
  put_session("chat_g");
  // The order of the paths is the order of the answer: list[0] is the file and list[1] the folder.
  auto added = by_path("chat_g", {{"paths", {(src.path() / "a.txt").string(), (src.path() / "dir").string()}}});
  ASSERT_EQ(added.status, 200) << added.body;
  auto list = json(added)["attachments"];
  const std::string file = "/api/chats/chat_g/attachments/" + list[0]["id"].get<std::string>();
  const std::string folder = "/api/chats/chat_g/attachments/" + list[1]["id"].get<std::string>();

  auto whole = send("GET", file);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "alpha");
  EXPECT_EQ(whole.header("content-disposition"), R"(inline; filename="a.txt"; filename*=UTF-8''a.txt)");

  auto tree = send("GET", folder);
  EXPECT_EQ(tree.status, 200);
  EXPECT_EQ(tree.body,
            R"({"tree":[{"path":"one.md","size":5,"mime":"text/markdown"},{"path":"sub/figure.svg","size":6,"mime":"image/svg+xml"}]})");

  // Sizes are read at the time of the request.
  write_file(data.path() / "attachments" / "chat_g" / record("chat_g").attachments[1].path / "one.md", "# one, longer");
  // "# one, longer" has 13 characters. The size stored when the folder was attached is not what
  // the listing shows.
  EXPECT_EQ(json(send("GET", folder))["tree"][0]["size"], 13);

  auto svg = send("GET", folder + "?path=sub%2Ffigure.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.body, "<svg/>");
  EXPECT_EQ(svg.header("content-type"), "image/svg+xml");
  // An SVG can carry script, so a browser must get the sandbox policy with it.
  EXPECT_TRUE(svg.header("content-security-policy").has_value());
  EXPECT_EQ(svg.header("content-disposition"), R"(inline; filename="figure.svg"; filename*=UTF-8''figure.svg)");

  // A link inside the stored folder that leads out of it.
  fs::create_symlink("/etc/hosts", data.path() / "attachments" / "chat_g" / record("chat_g").attachments[1].path / "escape");
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::string outside = R"({"error":"that path is not inside this attachment","code":"bad_path"})";
  const std::string missing = R"({"error":"no such file","code":"not_found"})";
  // Paths that climb out, are absolute, hold a backslash or a "." step are refused with 400, as is
  // the link that leads outside. "sub" is inside but is a folder and not a file, so it gets 404. A
  // file attachment has no members: an empty path and even its own name count as outside.
  const std::vector<Case> cases = {
      {folder + "?path=..%2Fx", 400, outside},
      {folder + "?path=%2Fetc%2Fhosts", 400, outside},
      {folder + "?path=a%5Cb", 400, outside},
      {folder + "?path=.%2Fa", 400, outside},
      {folder + "?path=escape", 400, outside},
      {folder + "?path=sub", 404, missing},
      {folder + "?path=none.md", 404, missing},
      {file + "?path=", 400, outside},
      {file + "?path=a.txt", 400, outside},
      {"/api/chats/chat_g/attachments/ATT_nope", 404,
       R"({"error":"no such attachment in this session","code":"unknown_attachment"})"},
      {"/api/chats/chat_nobody/attachments/x", 404, R"({"error":"unknown session","code":"not_found"})"},
  };
  for (const auto& c : cases) {
    auto reply = send("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  // The key may appear once; two equal values are refused like two different ones.
  EXPECT_EQ(send("GET", folder + "?path=one.md&path=one.md").status, 400);

  // A type only the client declared, in capitals, still gets the sandbox.
  auto page = upload("chat_g", multipart({{"file", "page", "<script>1</script>", "TEXT/HTML"}}));
  ASSERT_EQ(page.status, 200) << page.body;
  auto html = send("GET", "/api/chats/chat_g/attachments/" + json(page)["attachments"][0]["id"].get<std::string>());
  EXPECT_EQ(html.status, 200);
  EXPECT_TRUE(html.header("content-type").value_or("").starts_with("text/html"));
  EXPECT_TRUE(html.header("content-security-policy").has_value());
}

// Clients that start downloading a large attachment and then read slowly
// hold a chunk of it each, not the whole file; what they read is the file.
TEST_F(AttachmentsTest, StalledDownloadsOfALargeFileHoldAChunkEach) {
  constexpr std::size_t kSize = std::size_t{32} << 20;
  std::string bytes(kSize, '\0');
  // i * 7 alone repeats every 256 bytes, which would hide a chunk sent twice or out of place. The
  // i / 4093 term shifts the pattern, so that neighbouring 4,096-byte blocks differ.
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  write_file(src.path() / "big.bin", bytes);
  start();
  put_session("chat_b");
  auto added = by_path("chat_b", {{"paths", {(src.path() / "big.bin").string()}}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string target = "/api/chats/chat_b/attachments/" + json(added)["attachments"][0]["id"].get<std::string>();
  const std::string get = encode({"GET", target, {{"authorization", served->bearer()}}, {}});

  // Measured after the attach, so that `bytes` and the memory the attach used are part of the
  // baseline.
  const std::int64_t before = heap_in_use();
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<Connection>(served->port()));
    ASSERT_TRUE(stalled.back()->send(get));
    // Reads up to the end of the headers and then stops: the download has begun, and the rest of
    // the file waits on the server's side.
    ASSERT_NE(stalled.back()->read_until("\r\n\r\n").find("200 OK"), std::string::npos);
  }
  const std::int64_t held = heap_in_use() - before;
  // 8 MiB for eight downloads allows 1 MiB each. Holding the whole file for each would take 8 × 32
  // = 256 MiB.
  EXPECT_LT(held, std::int64_t{8} << 20) << "heap bytes held by 8 stalled downloads of a 32 MiB file";

  auto whole = send("GET", target);
  // A ninth download runs to its end while the eight are still stalled.
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), std::to_string(kSize));
  EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
  EXPECT_EQ(whole.header("content-disposition"), R"(inline; filename="big.bin"; filename*=UTF-8''big.bin)");
  EXPECT_TRUE(whole.body == bytes) << "the download reads back byte for byte";
  auto head = send("HEAD", target);
  // A HEAD request announces the same length as the GET.
  EXPECT_EQ(head.header("content-length"), std::to_string(kSize));
}

// Calls file_response directly, with no server, to check the header values, their order and when
// the sandbox policy is added.
TEST(FileResponse, HeadersInOrderWithNamesAndPolicy) {
  const std::string sandbox = "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:";
  struct Case {
    std::string name;
    std::optional<std::string> mime;
    std::string type;
    std::string disposition;
    bool policy;
  };
  // In "Résumé.pdf" each "é" is one character but two bytes: one "_" in the plain name, %C3%A9 in
  // the encoded one. "profile=svg" brings the policy because the markers count in parameters too.
  // In the last row the line break makes the type unfit for a header, so the default is sent, but
  // the policy stays, since it is decided on the type as declared.
  const std::vector<Case> cases = {
      {"Résumé.pdf", "application/pdf", "application/pdf",
       R"(inline; filename="R_sum_.pdf"; filename*=UTF-8''R%C3%A9sum%C3%A9.pdf)", false},
      {"my notes.md", "text/markdown", "text/markdown", R"(inline; filename="my notes.md"; filename*=UTF-8''my%20notes.md)",
       false},
      {"say \"hi\".txt", std::nullopt, "application/octet-stream",
       R"(inline; filename="say _hi_.txt"; filename*=UTF-8''say%20%22hi%22.txt)", false},
      {"a.svg", "image/svg+xml", "image/svg+xml", R"(inline; filename="a.svg"; filename*=UTF-8''a.svg)", true},
      {"x.bin", "TEXT/HTML", "TEXT/HTML", R"(inline; filename="x.bin"; filename*=UTF-8''x.bin)", true},
      {"x.bin", " text/html", " text/html", R"(inline; filename="x.bin"; filename*=UTF-8''x.bin)", true},
      {"x.bin", "Text/Html; charset=utf-8", "Text/Html; charset=utf-8",
       R"(inline; filename="x.bin"; filename*=UTF-8''x.bin)", true},
      {"x.txt", "text/plain; profile=svg", "text/plain; profile=svg",
       R"(inline; filename="x.txt"; filename*=UTF-8''x.txt)", true},
      {"x.json", "application/json", "application/json", R"(inline; filename="x.json"; filename*=UTF-8''x.json)", false},
      {"x", "text/html\r\nx: y", "application/octet-stream", R"(inline; filename="x"; filename*=UTF-8''x)", true},
  };
  for (const auto& c : cases) {
    auto r = att::file_response(c.name, c.mime, "bytes");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "bytes");
    std::vector<std::string> names, values;
    for (const auto& [k, v] : r.headers) {
      names.push_back(lower(std::string(k)));
      values.push_back(std::string(v));
    }
    // The order is compared as well, with the policy last and absent for types that are not
    // active.
    std::vector<std::string> want = {"content-type", "x-content-type-options", "content-disposition"};
    if (c.policy) want.push_back("content-security-policy");
    EXPECT_EQ(names, want) << c.name;
    // Keeps the indexes below in range when the comparison above has already failed.
    if (values.size() < 3) continue;
    EXPECT_EQ(values[0], c.type);
    EXPECT_EQ(values[1], "nosniff");
    EXPECT_EQ(values[2], c.disposition);
    if (c.policy && values.size() == 4) {
      EXPECT_EQ(values[3], sandbox);
    }
  }
}

// --- Removal -----------------------------------------------------------------

TEST_F(AttachmentsTest, RemovalKeepsSharedCopiesAndRefusesSentOnes) {
  start();
  put_session("chat_x");
  const auto a = (src.path() / "a.txt").string();
  // Two records on one stored copy, so the two removals below take different paths through
  // remove_sync.
  auto added = by_path("chat_x", {{"paths", {a, a}}});
  ASSERT_EQ(added.status, 200) << added.body;
  events->take(rt);
  // A snapshot from before the removals: it still has both ids after the session has lost them.
  auto r = record("chat_x");
  const std::string storage(r.attachments[0].storage_id());
  const std::string base = "/api/chats/chat_x/attachments/";

  auto first = send("DELETE", base + r.attachments[0].id);
  EXPECT_EQ(first.status, 204);
  // The second record still names the copy, so it stays, and so do its 5 bytes in the total.
  EXPECT_TRUE(fs::exists(data.path() / "attachments" / "chat_x" / storage));
  EXPECT_EQ(record("chat_x").attachments_bytes, 5u);
  EXPECT_EQ(events->take(rt), std::vector<std::string>{"record-changed"});

  // A repeated removal finds no record. It sends no event either, as the next take() sees just the
  // one from the second attachment.
  EXPECT_EQ(send("DELETE", base + r.attachments[0].id).body,
            R"({"error":"no such attachment in this session","code":"unknown_attachment"})");
  EXPECT_EQ(send("DELETE", base + r.attachments[1].id).status, 204);
  // The last record that named the copy is gone, and the copy with it.
  EXPECT_FALSE(fs::exists(data.path() / "attachments" / "chat_x" / storage));
  EXPECT_EQ(record("chat_x").attachments_bytes, 0u);
  EXPECT_EQ(events->take(rt), std::vector<std::string>{"record-changed"});

  // Three records for three endings: one already sent, one whose storage id cannot be used, and
  // one whose copy is not on disk. The first has its file written below.
  put_session("chat_y",
              R"([{"id":"att_s","name":"s.txt","kind":"file","size":1,"sent":true,"createdAt":"2024-01-01T00:00:00.000Z","path":"st1/s.txt"},
                  {"id":"att_b","name":"b.txt","kind":"file","size":1,"createdAt":"2024-01-01T00:00:00.000Z","path":"bad.id/b.txt"},
                  {"id":"att_s2","name":"c.txt","kind":"file","size":1,"createdAt":"2024-01-01T00:00:00.000Z","path":"st2/c.txt"}])");
  write_file(data.path() / "attachments" / "chat_y" / "st1" / "s.txt", "s");
  auto sent = send("DELETE", "/api/chats/chat_y/attachments/att_s");
  EXPECT_EQ(sent.status, 409);
  EXPECT_EQ(sent.body, R"({"error":"a sent attachment belongs to the conversation","code":"already_sent"})");
  EXPECT_TRUE(fs::exists(data.path() / "attachments" / "chat_y" / "st1" / "s.txt"));
  // The refusal comes before the erase in remove_sync, so the record, the file and the event bus
  // stay as they were.
  EXPECT_TRUE(events->take(rt).empty());
  // The copy cannot be deleted (its storage id is unusable), yet the record
  // no longer has it: the removal happened.
  auto half = send("DELETE", "/api/chats/chat_y/attachments/att_b");
  EXPECT_EQ(half.status, 204) << half.body;
  EXPECT_EQ(record("chat_y").attachments.size(), 2u);
  EXPECT_EQ(events->take(rt), std::vector<std::string>{"record-changed"});
  // Its copy is gone already: nothing left to delete, still a removal.
  auto gone = send("DELETE", "/api/chats/chat_y/attachments/att_s2");
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(record("chat_y").attachments.size(), 1u);
  EXPECT_EQ(send("DELETE", "/api/chats/chat_nobody/attachments/att_s").body,
            R"({"error":"unknown session","code":"not_found"})");
}

// Covers the session's own DELETE route, which has to clear the attachment folder as well as the
// session.
TEST_F(AttachmentsTest, DeletingTheSessionDeletesItsAttachments) {
  start();
  put_session("chat_z");
  ASSERT_EQ(by_path("chat_z", {{"paths", {(src.path() / "a.txt").string()}}}).status, 200);
  // Makes sure that the folder was there, as the last check would otherwise pass without any
  // deletion.
  ASSERT_TRUE(fs::exists(data.path() / "attachments" / "chat_z"));
  auto reply = send("DELETE", "/api/chats/chat_z?mode=preserve-graph");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_FALSE(fs::exists(data.path() / "attachments" / "chat_z"));
}

}  // namespace
}  // namespace veltrani::api::testing
