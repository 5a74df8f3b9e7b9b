/*
 * Runs the two kinds of server the bench measures: serve_core fills a data folder with sessions
 * backed by scripted engines and serves the full API over it, while serve_bare replays recorded
 * frames through the HTTP platform alone, with durable saves if asked. Both print their port once
 * the server is up, then obey stdin until it closes. serve_core reads commands on its calling
 * thread; serve_bare gives them a thread, because its calling thread runs the server. In the core
 * a session's id is also its model id and the key of its engine.
 */
#include "servers.h"

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "agents/engine_provider.h"
#include "api/api.h"
#include "core/fsio.h"
#include "fakes/scripted_engine.h"
#include "platform/http_server/server.h"
#include "platform/http_server/stream_body.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"

namespace veltrani::bench::chat {

namespace {

// With the closing step that script_turn adds, a turn uses up five scripts.
constexpr int kToolSteps = 4;

// Each session's model names its own engine, so that concurrent turns never
// take each other's scripts.
class SessionEngines final : public agents::EngineProvider {
 public:
  explicit SessionEngines(std::map<std::string, std::shared_ptr<fakes::ScriptedEngine>> engines)
      : engines_(std::move(engines)) {}
  bool key_present(std::string_view) const override { return true; }
  std::expected<agents::slots::EngineHandle, std::string> build(const agents::slots::ModelSpec& spec) const override {
    // The map does not change after construction, so concurrent turns can look engines up without
    // a lock. The handle returned shares ownership with the map.
    auto it = engines_.find(spec.model.id);
    if (it == engines_.end()) return std::unexpected("no bench engine for " + spec.model.id);
    return it->second;
  }
  std::expected<agents::slots::EngineHandle, std::string> build_conversation(
      const agents::slots::ModelSpec& spec) const override {
    return build(spec);
  }
  std::vector<agents::CatalogModel> catalog() const override { return {}; }

 private:
  std::map<std::string, std::shared_ptr<fakes::ScriptedEngine>> engines_;
};

// Builds one scripted step: a line of text, then a call of "ls" with no arguments. The call id
// joins turn and step, so turn 2, step 1 gives "call_2_1" and no two calls in a session share an
// id, while the text counts from one and says "Step 2".
fakes::ScriptedTurn tool_step(int turn, int step) {
  std::string said = "Step " + std::to_string(step + 1) + ": let me look through your notes once more.";
  engine::message::AssistantMessage reply;
  reply.content.emplace_back(engine::TextPart{said});
  reply.content.emplace_back(
      engine::ToolCall{"call_" + std::to_string(turn) + "_" + std::to_string(step), "ls", core::Json::object()});
  reply.stop_reason = engine::StopReason::ToolUse;
  // `said` was copied into the reply above, so it can be moved into the delta here.
  return {{engine::event::TextDelta{std::move(said)}, engine::event::Done{std::move(reply)}}};
}

// Appends to the engine's queue, so turns must be scripted in the order in which they will be
// played.
void script_turn(fakes::ScriptedEngine& engine, int turn, bool held) {
  for (int step = 0; step < kToolSteps; ++step) engine.enqueue(tool_step(turn, step));
  if (held) {
    // The held script has no Done event: the turn stays open after kHeldText until serve_core's
    // "cancel" command ends it.
    engine.enqueue({{engine::event::TextDelta{kHeldText}}, true});
    return;
  }
  engine.enqueue({{engine::event::TextDelta{"Your notes hold one file, photosynthesis.md: "},
                   engine::event::TextDelta{"let us start with the light reactions, then the Calvin cycle."}}});
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // An ofstream does not create missing folders, so the parents come first.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void write_attachment(const std::filesystem::path& data, const std::string& id) {
  write_file(data / "attachments" / id / "photosynthesis.md",
             "# Photosynthesis\nLight reactions in the thylakoids; the Calvin cycle in the stroma.\n");
}

void write_session(const std::filesystem::path& data, const std::string& id) {
  // The id is written as the model's id too, which is what SessionEngines::build looks up. It goes
  // into the JSON unescaped, so it must hold no quotes or backslashes.
  write_file(data / "chats" / (id + ".json"),
             R"({"id":")" + id + R"(","title":"Photosynthesis","createdAt":"2024-01-01T00:00:00.000Z",)"
             R"("updatedAt":"2024-01-01T00:00:00.000Z","settings":{"model":{"provider":"scripted","id":")" + id +
                 R"("}},"messages":[{"role":"user","id":"u0","content":"Let us study photosynthesis.",)"
                 R"("timestamp":"2024-01-01T00:00:00.000Z"}]})");
  write_attachment(data, id);
}

// Reads back what write_frames wrote: a decimal size, one newline, then that many bytes. For
// "5\nhello" the size is 5, get() drops the newline and read() takes "hello". A file that cannot
// be opened gives an empty list, which serve_bare refuses.
std::vector<std::string> read_frames(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> frames;
  std::size_t size = 0;
  while (in >> size) {
    in.get();
    std::string frame(size, '\0');
    in.read(frame.data(), static_cast<std::streamsize>(size));
    frames.push_back(std::move(frame));
  }
  return frames;
}

using Frames = std::shared_ptr<const std::vector<std::string>>;

// What the floor server saves: a session file's bytes, written durably into
// `folder` under the session's id. The bare server has no bytes and saves
// nothing.
struct Saves {
  // Null for the bare server; the POST handler and play() test it before they call save().
  std::shared_ptr<const std::string> bytes;
  std::filesystem::path folder;

  // The store's replacement of a session file: temporary file, fsync,
  // rename; on the blocking pool, as the store's saves run.
  rt::Task<bool> save(std::string id) const {
    // The job runs on another thread, so it holds its own share of the bytes and its own path
    // instead of pointing into this coroutine.
    auto write = [bytes = bytes, path = folder / (id + ".json")] {
      return core::fsio::atomic_write(path, *bytes).has_value();
    };
    auto writing = rt::spawn_blocking(std::move(write));
    co_return co_await std::move(writing);
  }
};

// The session's id from a POST body {"chatId":"..."}.
std::string chat_id_of(const std::string& body) {
  // Matches the key literally, with no space after the colon. In {"chatId":"s001"} the key is
  // found at 1 and is 10 long, so the id starts at 11, ends before the quote at 15, and is "s001".
  static constexpr std::string_view kKey = R"("chatId":")";
  const auto at = body.find(kKey);
  if (at == std::string::npos) return "unknown";
  const auto from = at + kKey.size();
  return body.substr(from, body.find('"', from) - from);
}

// Runs detached from the request that started it, so it takes its arguments by value: the handler
// has usually returned while frames are still being sent.
rt::Task<void> play(Frames frames, std::shared_ptr<http::server::StreamBody> body, rt::CancellationToken release,
                    bool hold, Saves saves, std::string id) {
  // Of 10 frames a held stream sends 0 to 6 and waits before frame 7. Without `hold`, or with
  // kHeldBack frames or fewer, the index is the size, which `i` never reaches, so there is no
  // wait.
  const std::size_t held_at = hold && frames->size() > kHeldBack ? frames->size() - kHeldBack : frames->size();
  for (std::size_t i = 0; i < frames->size(); ++i) {
    if (i == held_at) co_await release.cancelled();
    // The turn's settlement is saved before its last frame, "done".
    if (i + 1 == frames->size() && saves.bytes) {
      auto saving = saves.save(id);
      // A failed save ends the stream without its last frame, so the client is not told "done"
      // about a turn that was not stored.
      if (!co_await std::move(saving)) break;
    }
    // The frames are shared by all streams and stay const, so each send gets a copy.
    std::string piece = (*frames)[i];
    auto sending = body->send(std::move(piece));
    const bool sent = co_await std::move(sending);
    if (!sent) break;
  }
  body->close();
}

// Flushes with endl, because the driver waits for this line before it goes on.
void answer_ok() { std::cout << "ok" << std::endl; }

}  // namespace

std::string session_name(int i) {
  char name[16];
  // Pads to three digits, so 7 gives "s007"; 1000 simply grows to "s1000".
  std::snprintf(name, sizeof name, "s%03d", i);
  return name;
}

bool write_frames(const std::filesystem::path& file, const std::vector<std::string>& frames) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // Frames contain newlines themselves, so a size before each one marks where it ends.
  for (const auto& f : frames) out << f.size() << '\n' << f;
  return static_cast<bool>(out);
}

int serve_core(const std::filesystem::path& data, int sessions, int rounds, std::size_t threads,
               const std::vector<std::string>& growing, int growing_turns) {
  // Declared before the engines, which take its executor, so that it is destroyed after the locals
  // below.
  rt::Runtime runtime(threads, 4);
  std::map<std::string, std::shared_ptr<fakes::ScriptedEngine>> engines;
  std::vector<std::string> ids;
  for (int i = 0; i < sessions; ++i) ids.push_back(session_name(i));
  for (const auto& id : ids) {
    auto engine = std::make_shared<fakes::ScriptedEngine>(runtime.executor());
    engine->keep_requests(false);
    // Turn 0 is the held one and the rounds follow it. With `rounds` at 2 a session gets three
    // turns, or 15 scripts.
    script_turn(*engine, 0, true);
    for (int r = 1; r <= rounds; ++r) script_turn(*engine, r, false);
    engines.emplace(id, std::move(engine));
  }
  auto warm = std::make_shared<fakes::ScriptedEngine>(runtime.executor());
  warm->keep_requests(false);
  for (int r = 0; r <= rounds; ++r) script_turn(*warm, r, false);
  engines.emplace("warm", std::move(warm));
  // Must run before the growing engines join the map: those sessions already have files, and
  // write_session would overwrite them with a single message.
  for (const auto& [id, engine] : engines) write_session(data, id);
  for (const auto& id : growing) {
    auto engine = std::make_shared<fakes::ScriptedEngine>(runtime.executor());
    engine->keep_requests(false);
    for (int r = 1; r <= growing_turns; ++r) script_turn(*engine, r, false);
    engines.emplace(id, std::move(engine));
    write_attachment(data, id);
  }

  auto config = api::ServerConfig::create(data);
  config.engine_provider = std::make_shared<SessionEngines>(std::move(engines));
  auto started = runtime.block_on(api::serve(std::move(config)));
  if (!started) {
    std::cerr << started.error().message() << "\n";
    return 1;
  }
  std::cout << started->port << " " << started->token.expose() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "cancel") {
      for (const auto& id : ids) {
        // A session with no turn running gives nothing here and is passed over. `ids` holds the
        // numbered sessions alone, not "warm" or the growing ones.
        if (auto turn = started->state->turns.get(id)) turn->cancel().cancel();
      }
    }
    if (line == "cpu") {
      ::rusage used{};
      ::getrusage(RUSAGE_SELF, &used);
      auto seconds = [](const ::timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
      std::cout << "ok " << std::fixed << std::setprecision(6) << seconds(used.ru_utime) + seconds(used.ru_stime) << std::endl;
      // The figure is already this command's one "ok" line; falling through would print a second
      // and put the driver out of step.
      continue;
    }
    answer_ok();
  }
  // Cancel comes first, since finished() waits for the server to end.
  started->cancel.cancel();
  runtime.block_on(started->finished());
  return 0;
}

int serve_bare(const std::filesystem::path& frames_file, std::size_t threads,
               const std::filesystem::path& session_file, const std::filesystem::path& folder) {
  auto frames = std::make_shared<const std::vector<std::string>>(read_frames(frames_file));
  // play() saves just before the last frame, so a recording needs at least one.
  if (frames->empty()) {
    std::cerr << "no frames in " << frames_file << "\n";
    return 1;
  }
  Saves saves;
  if (!session_file.empty()) {
    auto bytes = core::fsio::read_file(session_file);
    if (!bytes) {
      std::cerr << "cannot read " << session_file << "\n";
      return 1;
    }
    saves = {std::make_shared<const std::string>(std::move(*bytes)), folder};
  }
  rt::Runtime runtime(threads, 4);
  rt::CancellationToken release;
  auto router = std::make_shared<http::server::Router>();
  (void)router->route("POST", "/bare/chat", [saves](http::server::Request& request) -> rt::Task<http::server::Response> {
    // The learner's message is saved before the POST is answered (the bare
    // server does not even read the body).
    if (saves.bytes) {
      auto saving = saves.save(chat_id_of(request.body));
      if (!co_await std::move(saving)) {
        co_return http::server::Response::text(500, R"({"error":"save failed"})", "application/json");
      }
    }
    co_return http::server::Response::text(200, R"({"ok":true})", "application/json");
  });
  for (bool hold : {false, true}) {
    (void)router->route("GET", hold ? "/bare/{id}/held" : "/bare/{id}/stream",
                        [ex = runtime.executor(), frames, release, hold, saves](
                            http::server::Request& request) -> rt::Task<http::server::Response> {
                          auto body = http::server::sse_stream();
                          // The stream is filled by its own task while the response goes back at
                          // once. The id is copied out because the request may be gone before
                          // play() uses it.
                          rt::spawn(ex, play(frames, body, release, hold, saves, std::string(request.param("id"))));
                          co_return http::server::sse_response(std::move(body));
                        });
  }
  auto server = http::server::Server::bind(runtime.executor(), {}, router);
  if (!server) {
    std::cerr << server.error().text << "\n";
    return 1;
  }
  std::cout << (*server)->port() << std::endl;
  rt::CancellationToken stop;
  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "release") release.cancel();
      answer_ok();
    }
    // Held streams wait on `release`, so closing stdin frees them before the server is told to
    // stop.
    release.cancel();
    stop.cancel();
  });
  runtime.block_on((*server)->serve(stop));
  // The thread uses `release` and `stop` by reference, so it must end before they go out of scope.
  commands.join();
  return 0;
}

}  // namespace veltrani::bench::chat
