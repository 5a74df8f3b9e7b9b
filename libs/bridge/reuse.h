// Processes kept alive between the two turns of a tool round: a turn that
// ends in tool calls parks its process here, keyed by the conversation and
// the ids of the calls it waits on, and the next turn that carries exactly
// those results claims it. One watcher task owns each parked process: it
// keeps reading it, and closes it after the idle time-out, when the parked
// turn is cancelled, or when its entry is replaced, evicted or shut down.
//
// The map sits behind one blocking lock, held only for map operations:
// never across a wait, a close or the end of a watcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/error.h"
#include "bridge/live_process.h"
#include "bridge/records.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/join.h"
#include "platform/rt/task.h"

namespace veltrani::bridge {

namespace reuse {

// What a watcher hands to its claimer.
struct Claimed {
  struct Live {
    std::unique_ptr<LiveProcess> process;
  };
  // The process failed while parked and is closed already.
  struct Failed {
    BridgeError error;
    std::unique_ptr<HeldFacts> facts;
  };
  std::variant<Live, Failed> value;
};

// The conversation and the held call ids, sorted by bytes (duplicates kept).
using Key = std::pair<std::string, std::vector<std::string>>;

struct Mailbox;

struct Entry {
  Entry() = default;
  Entry(Entry&&) noexcept = default;
  // The entry written over is released, as if dropped.
  Entry& operator=(Entry&& other) noexcept;
  // Dropping an entry releases its watcher, which closes its process.
  ~Entry();

  std::uint64_t generation = 0;
  std::shared_ptr<Mailbox> mailbox;
  rt::JoinHandle task;
  rt::Clock::time_point parked_at;
};

}  // namespace reuse

class ProcessRegistry : public std::enable_shared_from_this<ProcessRegistry> {
 public:
  static std::shared_ptr<ProcessRegistry> create();

  // Takes the process: parks it under (conversation, ids) with a watcher on
  // `ex`, or closes it when `max_parked` is 0. Over `max_parked` entries,
  // the earliest parked goes. Never fails.
  void park(std::string conversation, std::vector<std::string> ids, std::unique_ptr<LiveProcess> process,
            std::size_t max_parked, rt::Duration idle_timeout, rt::CancellationToken cancel, const rt::Executor& ex);
  // The parked process under (conversation, ids in any order), or its
  // failure; nothing when none is there or its watcher let it go.
  rt::Task<std::optional<reuse::Claimed>> claim(std::string conversation, std::vector<std::string> ids);
  // Removes the entry under `key` only if it is of `generation`.
  void remove_if(const reuse::Key& key, std::uint64_t generation);
  // Releases every entry and waits for each watcher to close its process.
  rt::Task<void> shutdown_all();

  std::size_t size() const;

  struct Stored {
    reuse::Key key;
    reuse::Entry entry;
  };

 private:
  ProcessRegistry() = default;

  mutable std::mutex mu_;
  std::vector<Stored> entries_;
  std::atomic<std::uint64_t> next_generation_{0};
};

namespace reuse {

// The one registry of this program, made on first use.
std::shared_ptr<ProcessRegistry> global();

}  // namespace reuse
}  // namespace veltrani::bridge
