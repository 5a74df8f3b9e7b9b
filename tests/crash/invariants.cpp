#include "crash/invariants.h"

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "core/data_dir.h"
#include "core/fsio.h"
#include "core/json.h"
#include "crash/client.h"
#include "store/graph/store.h"
#include "store/jobs/store.h"
#include "store/session/store.h"

namespace veltrani::crash {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// The stem of each "{id}.json" directly inside `folder`.
std::vector<std::string> json_ids(const fs::path& folder) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".json") && !name.starts_with(".")) ids.push_back(name.substr(0, name.size() - 5));
  }
  return ids;
}

void check_log(const fs::path& path, std::uint64_t skipped, Faults& faults) {
  if (skipped != 0) faults.push_back(path.string() + ": " + std::to_string(skipped) + " unreadable line(s)");
  const std::string text = read_text(path);
  if (!text.empty() && text.back() != '\n') faults.push_back(path.string() + ": a torn last line");
}

void check_graph(const core::DataDir& data, Faults& faults) {
  const store::GraphStore graph(data);
  auto nodes = graph.read_node_lines();
  auto chains = graph.read_chain_lines();
  auto coverage = graph.read_coverage();
  auto checkpoints = graph.read_checkpoints();
  if (!nodes || !chains || !coverage || !checkpoints) {
    faults.push_back("a map log does not read");
    return;
  }
  check_log(graph.nodes_path(), nodes->skipped_lines, faults);
  check_log(graph.chains_path(), chains->skipped_lines, faults);
  check_log(graph.coverage_path(), coverage->skipped_lines, faults);
  check_log(graph.checkpoints_path(), checkpoints->skipped_lines, faults);
  // The fake extractor names every passage of a batch in a proposition, and
  // a batch's propositions are merged before its coverage is written: a
  // session with more covered messages than messages named by its nodes has
  // coverage that no run merged.
  std::map<std::string, std::set<std::string>> named;
  for (const auto& line : nodes->records) {
    for (const auto& point : line.provenance) named[point.chat_id].insert(point.message_id);
  }
  std::map<std::string, std::size_t> covered;
  for (const auto& row : coverage->records) ++covered[row.chat_id];
  for (const auto& [chat, count] : covered) {
    if (count > named[chat].size()) {
      faults.push_back("coverage claims " + std::to_string(count) + " messages of " + chat + " where the map names " +
                       std::to_string(named[chat].size()));
    }
  }
  if (!graph.read_sources()) faults.push_back("graph/sources.json does not read");
}

Json get_json(std::uint16_t port, const std::string& token, const std::string& path, int& status) {
  Request r;
  r.method = "GET";
  r.path = path;
  auto answer = send(port, token, r);
  status = answer.status;
  return core::parse_json(answer.body).value_or(Json());
}

}  // namespace

void check_files(const fs::path& root, Faults& faults) {
  const core::DataDir data(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && (name == "logs" || name == "claude-config")) it.disable_recursion_pending();
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && core::fsio::is_temp_name(name)) {
      faults.push_back("a temporary file survived the start: " + fs::relative(it->path(), root).string());
    }
    if (name.find(".corrupt-") != std::string::npos) {
      faults.push_back("a file was found corrupt and set aside: " + fs::relative(it->path(), root).string());
    }
  }
  for (const fs::path& emptied : {data.attachments_dir() / ".staging", root / "job-scratch", root / ".import-staging"}) {
    std::error_code empty_ec;
    if (fs::exists(emptied, empty_ec) && !fs::is_empty(emptied, empty_ec)) faults.push_back(emptied.string() + " is not empty");
  }

  const store::ChatStore chats(data);
  for (const auto& id : json_ids(data.chats_dir())) {
    auto loaded = chats.load(id);
    if (!loaded || loaded->loaded() == nullptr) faults.push_back("chats/" + id + ".json does not read as a session");
  }
  const store::JobStore jobs(data);
  for (const auto& id : json_ids(data.jobs_dir())) {
    auto loaded = jobs.load(id);
    if (!loaded || !*loaded) faults.push_back("jobs/" + id + ".json does not read as a job");
  }
  for (const auto& id : json_ids(root)) {
    if (!core::parse_json(read_text(root / (id + ".json")))) faults.push_back(id + ".json does not read");
  }
  for (fs::directory_iterator it(data.attachments_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (id != ".staging" && !fs::exists(data.chats_dir() / (id + ".json"))) {
      faults.push_back("attachments/" + id + " belongs to no session");
    }
  }
  check_graph(data, faults);
}

void check_answers(std::uint16_t port, const std::string& token, const fs::path& root, Ledger& ledger,
                   Faults& faults) {
  std::lock_guard lock(ledger.mu);
  for (auto& [id, log] : ledger.sessions) {
    int status = 0;
    const Json read = get_json(port, token, "/api/chats/" + id, status);
    if (log.delete_pending) {
      log.deleted = status == 404;
      log.delete_pending = false;
    }
    if (log.deleted) {
      if (status != 404) faults.push_back("deleted session " + id + " answers " + std::to_string(status));
      if (fs::exists(root / "chats" / (id + ".json"))) faults.push_back("deleted session " + id + " left its file");
      continue;
    }
    if (status != 200) {
      faults.push_back("session " + id + " answers " + std::to_string(status));
      continue;
    }
    const std::string file = read_text(root / "chats" / (id + ".json"));
    for (const auto& text : log.acked_messages) {
      const auto n = occurrences(file, "\"" + text + "\"");
      if (n != 1) faults.push_back("answered message " + text + " is in " + id + " " + std::to_string(n) + " times");
    }
    for (const auto& text : log.cut_messages) {
      const auto n = occurrences(file, "\"" + text + "\"");
      if (n > 1) faults.push_back("unanswered message " + text + " is in " + id + " " + std::to_string(n) + " times");
      if (n == 1) log.acked_messages.push_back(text);
    }
    log.cut_messages.clear();
    const std::string title = read.value("title", "");
    if (log.title.acked && !log.title.allows(title)) {
      faults.push_back("session " + id + " is titled \"" + title + "\" after \"" + *log.title.acked + "\" was answered");
    }
    // A title no rename of ours set (the automatic one) settles nothing.
    if (log.title.allows(title)) {
      log.title.settle(title);
    } else {
      log.title.pending.clear();
    }
  }

  for (auto& upload : ledger.uploads) {
    const auto& session = ledger.sessions[upload.session];
    if (session.deleted) continue;
    Request r;
    r.method = "GET";
    r.path = "/api/chats/" + upload.session + "/attachments/" + upload.id;
    const auto answer = send(port, token, r);
    if (upload.remove_pending) {
      upload.removed = answer.status == 404;
      upload.remove_pending = false;
    }
    if (upload.removed) {
      if (answer.status != 404) faults.push_back("removed attachment " + upload.id + " is still served");
    } else if (answer.status != 200 || answer.body != upload.bytes) {
      faults.push_back("attachment " + upload.id + " of " + upload.session + " answers " +
                       std::to_string(answer.status) + " with " + std::to_string(answer.body.size()) + " of " +
                       std::to_string(upload.bytes.size()) + " bytes");
    }
  }

  std::set<std::string> sources;
  if (auto doc = core::parse_json(read_text(root / "graph" / "sources.json")); doc && doc->is_object()) {
    for (const auto& [id, entry] : doc->items()) sources.insert(entry.value("filePath", ""));
  }
  for (const auto& file : ledger.imports) {
    if (!sources.contains(file)) faults.push_back("imported notes " + file + " are not among the map's sources");
  }

  int status = 0;
  const std::string review = get_json(port, token, "/api/review", status).dump();
  for (const auto& exam : ledger.exams) {
    if (review.find("\"" + exam + "\"") == std::string::npos) faults.push_back("answered exam " + exam + " is gone");
  }

  const Json settings = get_json(port, token, "/api/settings", status);
  if (settings.contains("graph") && settings["graph"].contains("extractionChunkTokens")) {
    const std::string tokens = settings["graph"]["extractionChunkTokens"].dump();
    if (ledger.chunk_tokens.acked && !ledger.chunk_tokens.allows(tokens)) {
      faults.push_back("graph.extractionChunkTokens is " + tokens + " after " + *ledger.chunk_tokens.acked +
                       " was answered");
    }
    ledger.chunk_tokens.settle(tokens);
  }

  const Json keys = get_json(port, token, "/api/keys", status);
  std::string last4;
  for (const auto& key : keys.value("keys", Json::array())) {
    if (key.value("id", "") == "ANTHROPIC_API_KEY" && key.contains("masked") && key["masked"].is_object()) {
      last4 = key["masked"].value("last4", "");
    }
  }
  if (ledger.key_last4.acked && !ledger.key_last4.allows(last4)) {
    faults.push_back("the key ends in \"" + last4 + "\" after \"" + *ledger.key_last4.acked + "\" was answered");
  }
  if (!last4.empty()) ledger.key_last4.settle(last4);
}

void check_jobs(std::uint16_t port, const std::string& token, const fs::path& root, Ledger& ledger,
                std::chrono::milliseconds limit, Faults& faults) {
  std::vector<std::string> sessions;
  {
    std::lock_guard lock(ledger.mu);
    for (const auto& [id, log] : ledger.sessions) {
      if (!log.deleted) sessions.push_back(id);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& id : sessions) {
    Json jobs;
    bool settled = false;
    while (!settled && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      jobs = get_json(port, token, "/api/jobs?chatId=" + id, status).value("jobs", Json::array());
      settled = status == 200;
      for (const auto& job : jobs) {
        const std::string state = job.value("status", "");
        const bool delivered = job.contains("delivery") && job["delivery"].is_object() &&
                               job["delivery"].value("status", "") == "delivered";
        settled = settled && state != "running" && delivered;
      }
      if (!settled) std::this_thread::sleep_for(100ms);
    }
    if (!settled) {
      faults.push_back("the jobs of " + id + " never all finished and were delivered: " + jobs.dump());
      continue;
    }
    const std::string file = read_text(root / "chats" / (id + ".json"));
    for (const auto& job : jobs) {
      const std::string marker = "\"steer-" + job.value("id", "") + "\"";
      const auto n = occurrences(file, marker);
      if (n != 1) faults.push_back("job " + job.value("id", "") + "'s result is in " + id + " " + std::to_string(n) + " times");
    }
  }
}

}  // namespace veltrani::crash
