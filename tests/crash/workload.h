// The seeded workload of one crash cycle and the ledger of what the program
// acknowledged. A request whose answer came back is settled; one that was
// cut by the kill may or may not have taken effect, and the checks after
// the restart accept either (but never a duplicate).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace veltrani::crash {

// Where a cycle aims its kill; the workload leans towards the requests that
// reach that phase.
enum class Phase { Anywhere, Save, Intake, TutorStream, Upload, Research, Extraction, Import, Count };
const char* phase_name(Phase phase);

// A value the learner set more than once: the last one answered, and the
// ones sent after it whose answers never came (any of which may have won).
struct Latest {
  std::optional<std::string> acked;
  std::vector<std::string> pending;
  void sent(const std::string& value) { pending.push_back(value); }
  void answered(const std::string& value) {
    acked = value;
    pending.clear();
  }
  bool allows(const std::string& value) const;
  // What the restarted program holds, when `allows` it, becomes the settled
  // value.
  void settle(const std::string& value) { answered(value); }
};

struct SessionLog {
  std::vector<std::string> acked_messages;  // answered {"ok":true}: in the file exactly once
  std::vector<std::string> cut_messages;    // sent, answer lost: at most once
  Latest title;
  bool deleted = false;         // answered 204: gone for good
  bool delete_pending = false;  // sent, answer lost
};

struct UploadLog {
  std::string session;
  std::string id;
  std::string bytes;
  bool removed = false;
  bool remove_pending = false;
};

struct Ledger {
  std::mutex mu;
  std::map<std::string, SessionLog> sessions;
  std::vector<UploadLog> uploads;
  std::vector<std::string> exams;
  std::vector<std::string> imports;  // notes files whose import answered "completed"
  Latest chunk_tokens;  // graph.extractionChunkTokens
  Latest key_last4;     // the Anthropic key's last four characters

  std::vector<std::string> live_sessions();  // created and not (possibly) deleted; caller holds no lock
};

struct Signals {
  std::atomic<std::size_t> intake{0};   // learner messages written to the socket
  std::atomic<std::size_t> uploads{0};  // slow uploads under way
  std::atomic<bool> stop{false};
};

// Runs requests against the program on `port` until `signals.stop`, drawing
// each from `rng`.
void run_workload(std::uint16_t port, const std::string& token, Phase phase, std::mt19937_64& rng, Ledger& ledger,
                  Signals& signals, std::size_t cycle);

}  // namespace veltrani::crash
