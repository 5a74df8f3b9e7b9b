/*
 * Keeps a child process serviced between the turn that parks it and the turn that claims it.
 * Parking spawns a watcher coroutine that owns the process and stores an entry in the map;
 * claiming takes the entry out, posts a reply channel in the shared mailbox and then drops the
 * entry, which wakes the watcher to answer. Dropping an entry without a claim posted is the signal
 * to close, so replacement, eviction and shutdown need no other message. The registry lock and a
 * mailbox lock are never held together.
 */
#include "bridge/reuse.h"

#include <algorithm>
#include <chrono>

#include "bridge/control.h"
#include "bridge/stream.h"
#include "bridge/turn.h"
#include "logging/log.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace veltrani::bridge {

namespace reuse {

namespace {

constexpr std::string_view kLog = "veltrani_bridge::reuse";
constexpr auto kExitWait = std::chrono::seconds(5);

}  // namespace

// The claim hand-off between a claimer and a watcher. `wake` fires when a
// claim is posted, when the entry is released, or when the parked turn is
// cancelled (it is that turn's token's child); the watcher then looks here
// to tell which.
struct Mailbox {
  // Guards `claim` and `decided`, which must change together; `wake` is signalled and awaited
  // without it.
  std::mutex mu;
  std::optional<rt::OneShotSender<Claimed>> claim;
  bool decided = false;  // the watcher took its last decision
  rt::CancellationToken wake;
};

Entry::~Entry() {
  if (mailbox) mailbox->wake.cancel();
}

// Erasing from the middle of the entry vector moves later entries down over the removed one, so
// assignment has to wake the overwritten watcher just as the destructor does. A moved-from entry
// has a null mailbox and wakes nobody. Without the self-check, an entry assigned to itself would
// cancel its own watcher.
Entry& Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    if (mailbox) mailbox->wake.cancel();
    generation = other.generation;
    mailbox = std::move(other.mailbox);
    task = std::move(other.task);
    parked_at = other.parked_at;
  }
  return *this;
}

namespace {

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// One unit of work on a parked process; a failure ends what it may serve.
rt::Task<std::optional<BridgeError>> parked_step(LiveProcess& live, ProcessInput item) {
  if (auto* line = std::get_if<ProcessInput::Line>(&item.value)) {
    if (blank(line->text)) co_return std::nullopt;
    if (auto control = control::parse_control(line->text)) {
      live.on_control(*control);
      co_return std::nullopt;
    }
    auto parsed = stream::parse_line(line->text);
    if (!parsed) co_return BridgeError{BridgeError::MalformedStream{}};
    if (std::holds_alternative<stream::CliLine::Stream>(parsed->kind)) {
      // Stream output is harmless while no call has been admitted. Once one has, the program
      // should be waiting for its result, so output here means it went on without it.
      if (live.admission.admitted.empty()) co_return std::nullopt;
      co_return BridgeError{BridgeError::AdmissionViolation{Violation{Violation::Kind::MovedOnWhileWaiting, {}}}};
    }
    co_return turn::handle_meta_line(*parsed, live.admission);
  }
  if (auto* error = std::get_if<ProcessInput::StdoutError>(&item.value)) {
    co_return BridgeError{BridgeError::SpawnFailed{"stdout read failed: " + error->detail}};
  }
  if (std::holds_alternative<ProcessInput::BridgeClosed>(item.value)) {
    // Not a failure: the process stays parked, and the flag travels with it to whoever claims it.
    live.bridge_open = false;
    co_return std::nullopt;
  }
  if (auto* msg = std::get_if<ProcessInput::Bridge>(&item.value)) {
    auto progress = turn::handle_bridge_msg(std::move(msg->msg), live.admission, live.pending_calls);
    if (!progress) co_return std::move(progress.error());
    co_return std::nullopt;
  }
  // Stdout ended: the exit status, bounded so that a program that closed
  // its output and runs on is killed rather than waited for.
  auto waiting = live.child.wait();
  auto status = co_await rt::with_timeout(std::move(waiting), kExitWait);
  if (status) {
    // Any exit while parked counts as a failure, even a successful one: code 0 gives Exited with
    // "0", and a status without a code gives "signal".
    co_return BridgeError{BridgeError::Exited{status->code ? std::to_string(*status->code) : std::string("signal")}};
  }
  live.child.kill();
  co_return BridgeError{BridgeError::Exited{"signal"}};
}

// Ends the watcher's process, if it still has one.
rt::Task<void> close_held(std::unique_ptr<LiveProcess>& process) {
  if (process) co_await LiveProcess::close(std::move(process));
}

// One item of a parked process; a failure is logged and kept, and ends the
// process.
rt::Task<void> step_held(std::unique_ptr<LiveProcess>& process, ProcessInput item, const std::string& conversation,
                         std::optional<BridgeError>& failure) {
  // Needs a non-null process; the watcher calls this only while it still holds one.
  auto stepping = parked_step(*process, std::move(item));
  auto failed = co_await std::move(stepping);
  if (!failed) co_return;
  logging::debug(kLog, "bridge.reuse.failed_while_held", {{"session", conversation}, {"error", failed->message()}});
  failure = std::move(*failed);
  co_await close_held(process);
}

rt::Task<void> watch(std::unique_ptr<LiveProcess> process, std::string conversation, std::vector<std::string> ids,
                     rt::Duration idle_timeout, std::weak_ptr<ProcessRegistry> registry,
                     rt::CancellationToken turn_cancel, std::uint64_t generation, std::shared_ptr<Mailbox> mailbox) {
  // Copied up front because a failed process is closed before its claimer arrives, and the Failed
  // reply still has to carry these facts.
  const HeldFacts facts = process->held;
  // Fixed once, so output from the process does not extend its stay: each pass waits only for what
  // is left, and never less than zero.
  const auto idle_deadline = rt::Clock::now() + idle_timeout;
  std::optional<BridgeError> failure;
  Key key{conversation, std::move(ids)};
  for (;;) {
    const auto left = std::max(idle_deadline - rt::Clock::now(), rt::Duration::zero());
    std::optional<ProcessInput> item;
    bool woken = false;
    bool idle = false;
    if (process && !process->backlog.empty()) {
      // Lines a turn left unread come first, without a wait.
      item = process->next_ready();
    } else if (process) {
      auto receiving = process->input.recv();
      auto got = co_await rt::with_timeout(std::move(receiving), left, mailbox->wake);
      if (got) {
        item = std::move(*got);
        // Every sender gone: stdout has ended (its end came first).
        if (!item) item = ProcessInput{ProcessInput::StdoutEnd{}};
        item = process->unbatch(std::move(*item));
      } else {
        woken = got.error() == rt::WaitError::Cancelled;
        idle = !woken;
      }
    } else {
      // The process has failed and is closed, but the watcher stays until the deadline so that a
      // claimer can still collect the failure.
      auto sleeping = mailbox->wake.cancelled();
      auto got = co_await rt::with_timeout(std::move(sleeping), left);
      woken = got.has_value();
      idle = !woken;
    }
    if (woken || idle) {
      std::optional<rt::OneShotSender<Claimed>> reply;
      {
        // Setting `decided` and taking the claim under one lock leaves two outcomes: a claim
        // posted earlier is found here, and a later one sees `decided` and gives up. No claimer is
        // left waiting on a watcher that has gone.
        std::lock_guard lock(mailbox->mu);
        mailbox->decided = true;
        reply = std::exchange(mailbox->claim, std::nullopt);
      }
      if (woken && reply) {
        // What the program wrote before the claim was written while it was
        // held, though the wake may have won the race against it: judge it
        // first, so that a program that already failed is not handed on.
        while (process && !failure) {
          auto queued = process->next_ready();
          if (!queued) break;
          auto stepping = step_held(process, std::move(*queued), conversation, failure);
          co_await std::move(stepping);
        }
        if (process && !failure) {
          Claimed live{Claimed::Live{std::move(process)}};
          reply->send(std::move(live));
        } else if (failure) {
          Claimed failed{Claimed::Failed{std::move(*failure), std::make_unique<HeldFacts>(facts)}};
          reply->send(std::move(failed));
        }
        co_return;
      }
      // A claim that arrived just as the idle time ran out is dropped unanswered, so its claimer
      // gets nothing and the process is closed below.
      reply.reset();
      const bool aborted = woken && turn_cancel.is_cancelled();
      if (idle || aborted) {
        logging::debug(kLog, idle ? "bridge.reuse.idle_reaped" : "bridge.reuse.aborted_while_held",
                       {{"session", conversation}});
        // Only these two cases can leave the entry in the map; a released one was already taken
        // out. The generation protects a newer process parked under the same key.
        if (auto r = registry.lock()) r->remove_if(key, generation);
      }
      co_await close_held(process);
      co_return;
    }
    auto stepping = step_held(process, std::move(*item), conversation, failure);
    co_await std::move(stepping);
  }
}

}  // namespace

std::shared_ptr<ProcessRegistry> global() {
  static const std::shared_ptr<ProcessRegistry> registry = ProcessRegistry::create();
  return registry;
}

}  // namespace reuse

std::shared_ptr<ProcessRegistry> ProcessRegistry::create() {
  // The constructor is private, which rules out make_shared; shared ownership is needed because
  // park hands each watcher a weak pointer to the registry.
  return std::shared_ptr<ProcessRegistry>(new ProcessRegistry());
}

void ProcessRegistry::park(std::string conversation, std::vector<std::string> ids,
                           std::unique_ptr<LiveProcess> process, std::size_t max_parked, rt::Duration idle_timeout,
                           rt::CancellationToken cancel, const rt::Executor& ex) {
  if (max_parked == 0) {
    rt::spawn(ex, LiveProcess::close(std::move(process)));
    return;
  }
  // Only uniqueness matters, so relaxed ordering is enough.
  const std::uint64_t generation = next_generation_.fetch_add(1, std::memory_order_relaxed);
  // Claim sorts too, so ids parked as b, a are found by a claim for a, b.
  std::sort(ids.begin(), ids.end());
  auto mailbox = std::make_shared<reuse::Mailbox>();
  // A child token lets a dropped entry wake its watcher without cancelling the turn itself, while
  // cancelling the turn still reaches the watcher.
  mailbox->wake = cancel.child();
  reuse::Key key{conversation, ids};
  rt::JoinHandle task = rt::spawn_joinable(
      ex, reuse::watch(std::move(process), conversation, std::move(ids), idle_timeout, weak_from_this(),
                       std::move(cancel), generation, mailbox));
  // Dropped after the lock is released: each drop releases a watcher.
  std::vector<reuse::Entry> released;
  std::lock_guard lock(mu_);
  reuse::Entry entry;
  entry.generation = generation;
  entry.mailbox = std::move(mailbox);
  entry.task = std::move(task);
  entry.parked_at = rt::Clock::now();
  auto same = std::ranges::find(entries_, key, &Stored::key);
  if (same != entries_.end()) {
    released.push_back(std::move(same->entry));
    same->entry = std::move(entry);
  } else {
    entries_.push_back(Stored{std::move(key), std::move(entry)});
  }
  // With a cap of 2 and two entries stored, a third under a new key makes three, and the one
  // parked earliest goes.
  while (entries_.size() > max_parked) {
    auto oldest = std::ranges::min_element(entries_, {}, [](const Stored& s) { return s.entry.parked_at; });
    logging::debug("veltrani_bridge::reuse", "bridge.reuse.evicted (cap)", {{"session", oldest->key.first}});
    released.push_back(std::move(oldest->entry));
    entries_.erase(oldest);
  }
}

rt::Task<std::optional<reuse::Claimed>> ProcessRegistry::claim(std::string conversation,
                                                               std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  reuse::Key key{std::move(conversation), std::move(ids)};
  std::optional<reuse::Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto found = std::ranges::find(entries_, key, &Stored::key);
    if (found != entries_.end()) {
      // Taking the entry out under the lock means that of two claims for the same key only one can
      // get it.
      entry.emplace(std::move(found->entry));
      entries_.erase(found);
    }
  }
  if (!entry) co_return std::nullopt;
  auto [reply_tx, reply_rx] = rt::oneshot<reuse::Claimed>();
  auto mailbox = entry->mailbox;
  {
    std::lock_guard lock(mailbox->mu);
    if (mailbox->decided) co_return std::nullopt;
    mailbox->claim.emplace(std::move(reply_tx));
  }
  // The claim must be posted before this: a watcher woken to an empty mailbox takes it as a
  // release and closes the process.
  entry.reset();  // wakes the watcher
  auto receiving = reply_rx.recv();
  auto got = co_await std::move(receiving);
  co_return got;
}

void ProcessRegistry::remove_if(const reuse::Key& key, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Stored& s) { return s.key == key && s.entry.generation == generation; });
}

rt::Task<void> ProcessRegistry::shutdown_all() {
  std::vector<Stored> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(entries_);
  }
  std::vector<rt::JoinHandle> tasks;
  tasks.reserve(taken.size());
  // The handles are copied first because clearing the entries is what wakes the watchers; joining
  // before that would last until each idle time-out. All are woken before the first join, so they
  // can close side by side.
  for (const auto& s : taken) tasks.push_back(s.entry.task);
  taken.clear();
  for (const auto& task : tasks) co_await task.join();
}

std::size_t ProcessRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace veltrani::bridge
