// Helpers for the tests that run whole turns through the engine: the fake
// program's scenario pieces (its stream lines, control answers and tool
// calls), and a harness with a data folder, a private temporary folder and
// a registry of its own, which can tell what a turn left behind.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "bridge/engine.h"
#include "bridge/reuse.h"
#include "bridge/testing/test_support.h"
#include "core/json.h"
#include "engine/engine.h"
#include "platform/rt/runtime.h"

namespace veltrani::bridge::testing {

using core::Json;

// The newline is added here, so callers pass the bare line. dump() without an indent keeps a JSON
// value on one line, which lets event() pass its result through unbroken.
inline Json out(const std::string& line) { return Json{{"out", line + "\n"}}; }
inline Json event(Json e) { return out(Json{{"type", "stream_event"}, {"event", std::move(e)}}.dump()); }

// The program answers initialize and reads the user message.
inline std::vector<Json> opening() {
  return {Json{{"control", "initialize"}, {"response", Json::object()}}, Json{{"read_user", true}}};
}
inline std::vector<Json> message_start(std::uint64_t input_tokens = 12) {
  return {event({{"type", "message_start"},
                 {"message", {{"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}})};
}
// Gives one start, one delta for each piece and one stop, all with the same index: {"a", "b"}
// makes four steps, and an empty list still opens and closes a block.
inline std::vector<Json> text_block(int index, const std::vector<std::string>& pieces) {
  std::vector<Json> steps = {
      event({{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}})};
  for (const auto& p : pieces) {
    steps.push_back(event(
        {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", p}}}}));
  }
  steps.push_back(event({{"type", "content_block_stop"}, {"index", index}}));
  return steps;
}
// A tool block named as the turn's MCP server names its tools.
inline std::vector<Json> tool_block(int index, const std::string& id, const std::string& name,
                                    const std::string& input_json, const std::string& prefix = "mcp__veltrani__") {
  return {event({{"type", "content_block_start"},
                 {"index", index},
                 {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", prefix + name}, {"input", Json::object()}}}}),
          event({{"type", "content_block_delta"},
                 {"index", index},
                 {"delta", {{"type", "input_json_delta"}, {"partial_json", input_json}}}}),
          event({{"type", "content_block_stop"}, {"index", index}})};
}
inline std::vector<Json> stop(const std::string& reason, std::uint64_t output_tokens = 5) {
  return {event({{"type", "message_delta"}, {"delta", {{"stop_reason", reason}}}, {"usage", {{"output_tokens", output_tokens}}}}),
          event({{"type", "message_stop"}})};
}
// Unlike tool_block(), which gives stream lines, this gives a single step under "call", and the
// name goes in as passed, without the "mcp__veltrani__" prefix.
inline std::vector<Json> call(const std::string& id, const std::string& name, Json arguments) {
  return {Json{{"call", {{"id", id}, {"name", name}, {"arguments", std::move(arguments)}}}}};
}
inline std::vector<Json> step(Json s) { return {std::move(s)}; }
inline std::vector<Json> text_reply(const std::vector<std::string>& pieces) {
  std::vector<Json> all = message_start();
  for (auto& s : text_block(0, pieces)) all.push_back(std::move(s));
  for (auto& s : stop("end_turn")) all.push_back(std::move(s));
  return all;
}
// Flattens the groups in the order given, since scenario() takes one JSON array; step() wraps a
// lone value so that it fits here.
inline Json steps(std::initializer_list<std::vector<Json>> groups) {
  Json all = Json::array();
  for (const auto& g : groups) {
    for (const auto& s : g) all.push_back(s);
  }
  return all;
}

inline std::vector<engine::ToolDefinition> tutor_tools() {
  Json object = {{"type", "object"}, {"properties", {{"topic", {{"type", "string"}}}}}};
  return {{"quiz", "Ask the learner one question", object}, {"hint", "Give a hint", object}};
}

// The stream is taken by value so that it lives in the coroutine's frame; a reference could
// outlive what it names while the coroutine is suspended. An empty result from next() ends the
// loop, and the events are kept in order of arrival.
inline rt::Task<std::vector<engine::EngineEvent>> collect(engine::EngineEventStream stream) {
  std::vector<engine::EngineEvent> events;
  for (;;) {
    auto next = stream.next();
    auto got = co_await std::move(next);
    if (!got) break;
    events.push_back(std::move(*got));
  }
  co_return events;
}

// Looks at the last event alone, so a Done followed by anything else gives null, as does an empty
// vector. The pointer points into the vector, which must stay alive and unchanged while it is
// used.
inline const engine::event::Done* done_of(const std::vector<engine::EngineEvent>& events) {
  return events.empty() ? nullptr : std::get_if<engine::event::Done>(&events.back());
}
inline const engine::event::Failed* failed_of(const std::vector<engine::EngineEvent>& events) {
  return events.empty() ? nullptr : std::get_if<engine::event::Failed>(&events.back());
}
inline std::string text_of(const std::vector<engine::EngineEvent>& events) {
  std::string text;
  for (const auto& e : events) {
    if (const auto* d = std::get_if<engine::event::TextDelta>(&e)) text += d->text;
  }
  return text;
}

// The children of this process that still exist (zombies included).
inline int children() {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    // Entries of /proc that are not processes give no line here, and a process may be gone since
    // it was listed; both are passed over.
    if (!std::getline(stat, text)) continue;
    // The name in parentheses may itself hold spaces and parentheses, so the fields are read from
    // after the last one. For "42 (a) b) S 7 ..." the text two past it begins "S 7", the state and
    // the parent's id.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) ++n;
  }
  return n;
}

// Sockets of this process listening on TCP.
inline int listening() {
  std::set<std::string> mine;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With an error code the call gives an empty path instead of throwing when a descriptor has
    // closed since the listing; that path then fails the prefix test.
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    // The prefix "socket:[" has 8 characters and the closing bracket 1, so 9 come off:
    // "socket:[12345]" has 14, leaving the 5 of "12345".
    if (target.starts_with("socket:[")) mine.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Drops the line of column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      // State 0A is LISTEN. The tables list other processes' sockets too, hence the match on
      // inode.
      if (st == "0A" && mine.contains(inode)) ++n;
    }
  }
  return n;
}

// A data folder with the fake program, the turns' temporary folder private
// to the test, and a registry of the test's own.
class TurnHarness {
 private:
  // Before any thread: the turns' folders go to a folder of the test's own,
  // where it can see that none is left.
  static std::filesystem::path private_tmp(const Scratch& scratch) {
    auto tmp = scratch.path() / "tmp";
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    return tmp;
  }
  // Order matters: the scratch folder is made first, then private_tmp() sets TMPDIR, and both come
  // before `rt` below. Destruction runs the other way, so the folder is removed last.
  Scratch scratch_;
  std::filesystem::path tmp_ = private_tmp(scratch_);

 public:
  TurnHarness() {
    install_program(scratch_.path() / "data", VELTRANI_FAKE_CLAUDE);
    config = config::bridge_config(core::DataDir(scratch_.path() / "data"), "1.0.0");
    // The path is fixed here, before the file exists; scenario() writes the file and may replace
    // it between runs.
    config.env_overlay = {{"VELTRANI_FAKE_CLI_SCENARIO", scenario_path().string()}};
    config.registry = registry;
  }
  ~TurnHarness() {
    // Needs `rt`, which is still alive because members are destroyed only after this body.
    rt.block_on(registry->shutdown_all());
    ::unsetenv("TMPDIR");
  }

  std::filesystem::path scenario_path() const { return scratch_.path() / "scenario.json"; }
  std::filesystem::path file(const std::string& name) const { return scratch_.path() / name; }

  // The fake program's steps for a turn.
  void scenario(Json turn_steps) {
    Json all = {{"version", Json::array({out("1.0.0 (Claude Code)")})}, {"turn", std::move(turn_steps)}};
    std::ofstream(scenario_path()) << all.dump();
  }

  engine::TurnRequest request(engine::MessageList messages, std::optional<std::string> key = std::nullopt) const {
    engine::TurnRequest r;
    r.model = "sonnet";
    r.messages = std::move(messages);
    r.tools = tutor_tools();
    r.system = "You are a patient tutor.";
    r.conversation_key = std::move(key);
    return r;
  }

  // Makes a new engine each time but from the same config, so the registry, and whatever it holds,
  // carries over from one run to the next. Blocks until the stream ends.
  std::vector<engine::EngineEvent> run(engine::TurnRequest r) {
    ClaudeCliEngine engine(config, "sonnet", rt.executor());
    return rt.block_on(collect(engine.start_turn(std::move(r))));
  }

  int turn_folders() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
      n += e.path().filename().string().starts_with("veltrani-turn-");
    }
    return n;
  }

  rt::Runtime rt{3, 1};
  std::shared_ptr<ProcessRegistry> registry = ProcessRegistry::create();
  ClaudeCliConfig config;
};

}  // namespace veltrani::bridge::testing
