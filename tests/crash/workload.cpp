#include "crash/workload.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/json.h"
#include "crash/client.h"

namespace veltrani::crash {
namespace {

using core::Json;
using namespace std::chrono_literals;

enum class Op { Create, Message, Research, Upload, Remove, Rename, Settings, Key, Exam, Delete, Import, Count };

// How often each request is drawn, by the phase the cycle aims at.
std::array<int, static_cast<std::size_t>(Op::Count)> weights(Phase phase) {
  //             Create Msg Res Upl Rem Ren Set Key Exam Del Imp
  switch (phase) {
    case Phase::Save:
      return {3, 10, 2, 4, 4, 30, 20, 20, 6, 2, 4};
    case Phase::Intake:
    case Phase::TutorStream:
    case Phase::Extraction:
      return {3, 60, 4, 4, 2, 4, 2, 2, 2, 1, 2};
    case Phase::Upload:
      return {3, 10, 2, 60, 6, 4, 2, 2, 2, 1, 2};
    case Phase::Research:
      return {3, 10, 50, 4, 2, 4, 2, 2, 2, 1, 2};
    case Phase::Import:
      return {3, 10, 2, 4, 2, 4, 2, 2, 2, 1, 50};
    case Phase::Anywhere:
    case Phase::Count:
      break;
  }
  return {5, 30, 8, 10, 6, 8, 6, 6, 4, 3, 5};
}

std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string string_member(const std::string& body, const char* key) {
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object() || !parsed->contains(key) || !(*parsed)[key].is_string()) return {};
  return (*parsed)[key].get<std::string>();
}

class Runner {
 public:
  Runner(std::uint16_t port, const std::string& token, std::mt19937_64& rng, Ledger& ledger, Signals& signals,
         std::size_t cycle, Phase phase)
      : port_(port), token_(token), rng_(rng), ledger_(ledger), signals_(signals), cycle_(cycle), phase_(phase) {}

  void step(Op op) {
    auto live = ledger_.live_sessions();
    if (live.empty() || (op == Op::Create && live.size() < 4)) return create();
    const std::string& session = live[rng_() % live.size()];
    switch (op) {
      case Op::Create:
      case Op::Message:
        return message(session, false);
      case Op::Research:
        return message(session, true);
      case Op::Upload:
        return upload(session);
      case Op::Remove:
        return remove_upload();
      case Op::Rename:
        return rename(session);
      case Op::Settings:
        return settings();
      case Op::Key:
        return key();
      case Op::Exam:
        return exam();
      case Op::Delete:
        if (live.size() >= 3) return delete_session(session);
        return;
      case Op::Import:
        return import_notes();
      case Op::Count:
        return;
    }
  }

 private:
  std::string next_name(const char* prefix) { return prefix + std::to_string(cycle_) + "-" + std::to_string(++n_); }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    Request r;
    r.method = method;
    r.path = path;
    r.body = body;
    return send(port_, token_, r);
  }

  void create() {
    auto answer = call("POST", "/api/chats", "{}");
    const std::string id = string_member(answer.body, "id");
    if (answer.status != 200 || id.empty()) return;
    std::lock_guard lock(ledger_.mu);
    ledger_.sessions[id];
  }

  void message(const std::string& session, bool research) {
    const std::string text = (research ? "research: " : "") + next_name("m-");
    {
      std::lock_guard lock(ledger_.mu);
      ledger_.sessions[session].cut_messages.push_back(text);
    }
    Request r;
    r.method = "POST";
    r.path = "/api/chat";
    r.body = Json({{"chatId", session}, {"input", {{"type", "text"}, {"text", text}}}}).dump();
    r.started = &signals_.intake;
    auto answer = send(port_, token_, r);
    if (answer.status == 200 && answer.body == R"({"ok":true})") {
      std::lock_guard lock(ledger_.mu);
      auto& log = ledger_.sessions[session];
      std::erase(log.cut_messages, text);
      log.acked_messages.push_back(text);
      // The turn runs to its end before the next request, as a learner
      // reading the reply would.
      call("GET", "/api/chats/" + session + "/stream");
    }
  }

  void upload(const std::string& session) {
    const bool slow = phase_ == Phase::Upload;
    const std::size_t size = slow ? 2 * 1024 * 1024 : 16 * 1024 + rng_() % (512 * 1024);
    std::string bytes = random_bytes(rng_, size);
    auto [body, type] = multipart_file("file", next_name("f-") + ".bin", bytes);
    Request r;
    r.method = "POST";
    r.path = "/api/chats/" + session + "/attachments";
    r.content_type = type;
    r.body = std::move(body);
    if (slow) {
      r.piece = 64 * 1024;
      r.pause = 15ms;
      r.started = &signals_.uploads;
    }
    auto answer = send(port_, token_, r);
    auto parsed = core::parse_json(answer.body);
    if (answer.status != 200 || !parsed || !parsed->contains("attachments") || (*parsed)["attachments"].size() != 1) {
      return;
    }
    std::lock_guard lock(ledger_.mu);
    ledger_.uploads.push_back({session, (*parsed)["attachments"][0].value("id", ""), std::move(bytes)});
  }

  void remove_upload() {
    std::string session, id;
    {
      std::lock_guard lock(ledger_.mu);
      std::vector<UploadLog*> present;
      for (auto& u : ledger_.uploads) {
        const auto& s = ledger_.sessions[u.session];
        if (!u.removed && !u.remove_pending && !s.deleted && !s.delete_pending) present.push_back(&u);
      }
      if (present.empty()) return;
      UploadLog* chosen = present[rng_() % present.size()];
      chosen->remove_pending = true;
      session = chosen->session;
      id = chosen->id;
    }
    auto answer = call("DELETE", "/api/chats/" + session + "/attachments/" + id);
    std::lock_guard lock(ledger_.mu);
    for (auto& u : ledger_.uploads) {
      if (u.id != id) continue;
      if (answer.status == 204) u.removed = true;
      if (answer.status != 0) u.remove_pending = false;
    }
  }

  void rename(const std::string& session) {
    const std::string title = next_name("T-");
    {
      std::lock_guard lock(ledger_.mu);
      ledger_.sessions[session].title.sent(title);
    }
    auto answer = call("PUT", "/api/chats/" + session, Json({{"title", title}}).dump());
    if (answer.status != 200) return;
    std::lock_guard lock(ledger_.mu);
    ledger_.sessions[session].title.answered(title);
  }

  void settings() {
    const std::string tokens = std::to_string(500 + rng_() % 7);
    {
      std::lock_guard lock(ledger_.mu);
      ledger_.chunk_tokens.sent(tokens);
    }
    auto answer = call("PUT", "/api/settings/graph", R"({"enabled":true,"extractionChunkTokens":)" + tokens + "}");
    if (answer.status != 200) return;
    std::lock_guard lock(ledger_.mu);
    ledger_.chunk_tokens.answered(tokens);
  }

  void key() {
    char last4[8];
    std::snprintf(last4, sizeof last4, "%04u", static_cast<unsigned>(rng_() % 10000));
    {
      std::lock_guard lock(ledger_.mu);
      ledger_.key_last4.sent(last4);
    }
    auto answer = call("PUT", "/api/keys/ANTHROPIC_API_KEY", R"({"value":"sk-ant-crash-)" + std::string(last4) + "\"}");
    if (answer.status != 200) return;
    std::lock_guard lock(ledger_.mu);
    ledger_.key_last4.answered(last4);
  }

  void exam() {
    auto answer = call("POST", "/api/review/exams",
                       Json({{"name", next_name("Exam ")},
                             {"date", "2099-06-01"},
                             {"scope", {{"disciplines", Json::array({"biology"})}}}})
                           .dump());
    const std::string id = string_member(answer.body, "id");
    if (answer.status != 200 || id.empty()) return;
    std::lock_guard lock(ledger_.mu);
    ledger_.exams.push_back(id);
  }

  void import_notes() {
    const std::string file = next_name("notes-") + ".md";
    std::string text = "# " + file + "\n\n";
    while (text.size() < 2500) text += "Cells divide by mitosis into two identical cells. ";
    auto [body, type] = multipart_file("files", file, text);
    Request r;
    r.method = "POST";
    r.path = "/api/graph/import";
    r.content_type = type;
    r.body = std::move(body);
    auto answer = send(port_, token_, r, std::chrono::seconds(60));
    auto parsed = core::parse_json(answer.body);
    if (answer.status != 200 || !parsed || !parsed->contains("results") || (*parsed)["results"].size() != 1 ||
        (*parsed)["results"][0].value("outcome", "") != "completed") {
      return;
    }
    std::lock_guard lock(ledger_.mu);
    ledger_.imports.push_back(file);
  }

  void delete_session(const std::string& session) {
    {
      std::lock_guard lock(ledger_.mu);
      ledger_.sessions[session].delete_pending = true;
    }
    auto answer = call("DELETE", "/api/chats/" + session + "?mode=preserve-graph");
    std::lock_guard lock(ledger_.mu);
    auto& log = ledger_.sessions[session];
    if (answer.status == 204 || answer.status == 200) log.deleted = true;
    if (answer.status != 0) log.delete_pending = false;
  }

  std::uint16_t port_;
  const std::string& token_;
  std::mt19937_64& rng_;
  Ledger& ledger_;
  Signals& signals_;
  std::size_t cycle_;
  Phase phase_;
  std::size_t n_ = 0;
};

}  // namespace

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::Anywhere:
      return "anywhere";
    case Phase::Save:
      return "whole-file save";
    case Phase::Intake:
      return "message intake";
    case Phase::TutorStream:
      return "tutor stream";
    case Phase::Upload:
      return "mid-upload";
    case Phase::Research:
      return "research job";
    case Phase::Extraction:
      return "extraction merge";
    case Phase::Import:
      return "notes import";
    case Phase::Count:
      break;
  }
  return "?";
}

bool Latest::allows(const std::string& value) const {
  return (acked && *acked == value) || std::ranges::find(pending, value) != pending.end();
}

std::vector<std::string> Ledger::live_sessions() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& [id, log] : sessions) {
    if (!log.deleted && !log.delete_pending) out.push_back(id);
  }
  return out;
}

void run_workload(std::uint16_t port, const std::string& token, Phase phase, std::mt19937_64& rng, Ledger& ledger,
                  Signals& signals, std::size_t cycle) {
  Runner runner(port, token, rng, ledger, signals, cycle, phase);
  const auto w = weights(phase);
  std::discrete_distribution<int> pick(w.begin(), w.end());
  while (!signals.stop.load()) runner.step(static_cast<Op>(pick(rng)));
}

}  // namespace veltrani::crash
