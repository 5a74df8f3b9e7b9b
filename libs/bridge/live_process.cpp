/*
 * Moves data between a child program's pipes and the one record that owns the child.
 * process::assemble makes the channels, builds the record and spawns a coroutine for each pipe it
 * was given and one for the tool server's messages. Stdout batches and tool messages meet in one
 * bounded queue, from which next_ready and unbatch hand out single lines; lines for stdin travel
 * the other way through an unbounded channel. on_control matches the program's answers to two
 * outstanding requests by id. close ends everything in a fixed order, the child first and the
 * folder last.
 */
#include "bridge/live_process.h"

#include <chrono>
#include <limits>
#include <utility>

#include "core/utf8.h"
#include "logging/log.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace veltrani::bridge {

namespace {

constexpr std::string_view kTurnLog = "veltrani_bridge::turn";
constexpr std::string_view kTiming = "veltrani::timing";

// Writes the strings exactly as they come, so the newline must already be in them. Once the sender
// is gone, recv gives nothing and the loop ends; closing the pipe then lets the program see the
// end of its input. A failed write ends the task too.
rt::Task<void> write_stdin(rt::PipeWriter pipe, rt::Receiver<std::string> lines) {
  for (;;) {
    auto next = co_await lines.recv();
    if (!next) break;
    auto written = co_await pipe.write_all(*next);
    if (!written) break;
  }
  pipe.close();
}

// Holds its own reference to the tail, because the record may be dropped while this task still
// waits on the pipe.
rt::Task<void> read_stderr(rt::PipeReader pipe, std::shared_ptr<StderrTail> tail) {
  rt::LineReader lines(std::move(pipe), 8192);
  for (;;) {
    auto line = co_await lines.next_line();
    if (!line || !*line || !core::utf8::is_valid(**line)) break;
    // Taken anew for each line and freed before the next wait. Held across next_line, it would
    // block stderr_text until the program wrote again.
    auto guard = co_await tail->mutex.lock();
    tail->append_line(**line);
  }
  // Reached from every way out of the loop. Without it, final_stderr_text would wait its full
  // bound each time.
  tail->ended.cancel();
}

// Upper bound of one batch: the owner handles a batch's lines before it
// looks at the tool server's messages again.
constexpr std::size_t kMaxBatch = 256;

// One item per read rather than per line: every item may wake the owner
// or this pump on another thread, which cost more than the line itself.
rt::Task<void> pump_stdout(rt::PipeReader pipe, rt::Sender<ProcessInput> queue) {
  rt::LineReader lines(std::move(pipe), 8192);
  for (;;) {
    auto line = co_await lines.next_line();
    ProcessInput item;
    // Stays true in the three ending cases (error, end, bad UTF-8), so the pump stops after
    // sending that one item. A good line clears it.
    bool last = true;
    std::optional<ProcessInput> after;  // a failure found behind the batch
    if (!line) {
      item.value = ProcessInput::StdoutError{line.error().message()};
    } else if (!*line) {
      item.value = ProcessInput::StdoutEnd{};
    } else if (!core::utf8::is_valid(**line)) {
      item.value = ProcessInput::StdoutError{"stream did not contain valid UTF-8"};
    } else {
      last = false;
      std::vector<std::string> batch;
      batch.push_back(std::move(**line));
      // Takes lines that are already buffered and never waits for more, so a lone line is not held
      // back. With 300 lines at hand, the first item carries 256 and the next round picks up the
      // other 44.
      while (batch.size() < kMaxBatch) {
        auto more = lines.buffered_line();
        if (!more) break;
        if (!core::utf8::is_valid(*more)) {
          // The good lines before the bad one are sent first and the error follows as an item of
          // its own, so the owner loses nothing that was readable.
          after = ProcessInput{ProcessInput::StdoutError{"stream did not contain valid UTF-8"}};
          break;
        }
        batch.push_back(std::move(*more));
      }
      if (batch.size() == 1) {
        item.value = ProcessInput::Line{std::move(batch.front())};
      } else {
        item.value = ProcessInput::Lines{std::move(batch)};
      }
    }
    // Waits while the queue is full, which also stops the reading. A failed send ends the pump, as
    // nothing more can be delivered.
    const bool sent = co_await queue.send(std::move(item));
    if (!sent || last) break;
    if (after) {
      auto failing = queue.send(std::move(*after));
      co_await std::move(failing);
      break;
    }
  }
}

// The end of the channel is passed on as one BridgeClosed item, and then the task stops. The queue
// stays open for stdout, whose pump has a sender of its own.
rt::Task<void> pump_bridge(BridgeReceiver rx, rt::Sender<ProcessInput> queue) {
  for (;;) {
    auto msg = co_await rx.recv();
    ProcessInput item;
    const bool last = !msg;
    if (msg) {
      item.value = ProcessInput::Bridge{std::move(*msg)};
    } else {
      item.value = ProcessInput::BridgeClosed{};
    }
    const bool sent = co_await queue.send(std::move(item));
    if (!sent || last) break;
  }
}

}  // namespace

// With 65530 bytes held, a 9-character line makes 65540, and the oldest 4 are erased. A line
// longer than the limit keeps just its end.
void StderrTail::append_line(std::string_view line) {
  bytes.append(line);
  bytes.push_back('\n');
  if (bytes.size() > kLimit) bytes.erase(0, bytes.size() - kLimit);
}

// Backlog lines were read before anything still in the queue, so taking the queue first would hand
// lines out of order.
std::optional<ProcessInput> LiveProcess::next_ready() {
  if (!backlog.empty()) {
    ProcessInput item{ProcessInput::Line{std::move(backlog.front())}};
    backlog.pop_front();
    return item;
  }
  auto queued = input.try_recv();
  if (!queued) return std::nullopt;
  return unbatch(std::move(*queued));
}

// A batch of a, b, c returns a and leaves b, c in the backlog. The backlog must be used up before
// another batch is taken from the queue, or the order breaks. An empty batch comes back unchanged.
ProcessInput LiveProcess::unbatch(ProcessInput item) {
  auto* lines = std::get_if<ProcessInput::Lines>(&item.value);
  if (!lines || lines->texts.empty()) return item;
  ProcessInput first{ProcessInput::Line{std::move(lines->texts.front())}};
  for (std::size_t i = 1; i < lines->texts.size(); ++i) backlog.push_back(std::move(lines->texts[i]));
  return first;
}

void LiveProcess::write(std::string line) {
  if (!stdin_tx) return;
  (void)stdin_tx->try_send(std::move(line));
}

std::optional<std::uint64_t> LiveProcess::on_control(const ControlMessage& message) {
  if (const auto* request = std::get_if<ControlMessage::Request>(&message.value)) {
    // Requests from the program are refused with an error answer rather than ignored, so it is not
    // left waiting for a reply.
    write(control::error_response(request->request_id));
    return std::nullopt;
  }
  const auto* response = std::get_if<ControlMessage::Response>(&message.value);
  if (!response) return std::nullopt;
  // Clearing the id makes a repeated answer fall through as unknown. A refusal also lifts the
  // deadline and releases the held line; it just leaves initialized false, which keeps
  // request_context_usage from asking.
  if (control.init_request_id && response->request_id == *control.init_request_id) {
    control.init_request_id.reset();
    control.initialized = response->success;
    control.init_deadline.reset();
    // The exchange empties the slot as it takes the line, so the line is sent once, and ahead of
    // the context request below.
    if (control.queued_line) write(*std::exchange(control.queued_line, std::nullopt));
    request_context_usage();
    return std::nullopt;
  }
  if (control.context_request_id && response->request_id == *control.context_request_id) {
    // Cleared even when the answer is a failure, because request_context_usage sends nothing while
    // an id is set. A failed or unusable answer leaves the last known window in place.
    control.context_request_id.reset();
    if (!response->success) return std::nullopt;
    auto window = control::context_window_from(response->response);
    if (window) control.context_window = *window;
    return window;
  }
  return std::nullopt;
}

void LiveProcess::request_context_usage() {
  if (!control.initialized || control.context_request_id) return;
  std::string id = control.next_request_id("ctx");
  write(control::context_usage_request(id));
  control.context_request_id = std::move(id);
}

rt::Task<std::string> LiveProcess::stderr_text() const {
  // A copy of the pointer keeps the mutex and the bytes alive while this waits, even if the record
  // goes away meanwhile.
  auto tail = stderr_tail;
  auto guard = co_await tail->mutex.lock();
  co_return core::utf8::lossy(tail->bytes);
}

rt::Task<std::string> LiveProcess::final_stderr_text(rt::Duration bound) const {
  auto tail = stderr_tail;
  // A timeout and a real end are treated alike: either way the text gathered so far is returned.
  auto ending = tail->ended.cancelled();
  (void)co_await rt::with_timeout(std::move(ending), bound);
  auto reading = stderr_text();
  co_return co_await std::move(reading);
}

rt::Task<void> LiveProcess::close(std::unique_ptr<LiveProcess> process) {
  if (!process) co_return;
  const auto started = rt::Clock::now();
  // An exit already seen needs no signal; an error while checking counts as
  // a child that still runs.
  if (!process->child.try_wait()) {
    auto stopping = process->child.terminate(std::chrono::seconds(1));
    co_await std::move(stopping);
  }
  // Waiting calls get their answer while the server still runs; it is shut down only after this
  // loop.
  for (auto& [id, reply] : process->pending_calls) {
    CallOutcome closed{CallOutcome::Closed{}};
    reply.send(std::move(closed));
  }
  process->pending_calls.clear();
  if (process->server) {
    BridgeHandle server = std::move(*process->server);
    process->server.reset();
    co_await BridgeHandle::shutdown(std::move(server));
  }
  process->stdin_tx.reset();
  {
    auto tail = process->stderr_tail;
    // The stderr task may still be appending, so the tail is read under its lock. The inner block
    // frees the lock before the cleanup goes on.
    auto guard = co_await tail->mutex.lock();
    if (!tail->bytes.empty()) {
      logging::debug(kTurnLog, "claude CLI stderr (process closed)", {{"stderr", core::utf8::lossy(tail->bytes)}});
    }
  }
  process->files.reset();
  logging::debug(kTiming, "bridge.cleanup",
                 {{"cleanup_ms", process::ms_since(started)}, {"turns_served", process->turns_served}});
  process.reset();
}

namespace process {

std::uint64_t ms_since(rt::Clock::time_point from) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - from).count();
  // A negative count cast to unsigned would become a huge number, so it is reported as 0.
  // Fractions are cut: 1.9 ms gives 1.
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

std::unique_ptr<LiveProcess> assemble(const rt::Executor& ex, rt::Child child, std::optional<rt::PipeWriter> in,
                                      rt::PipeReader out, std::optional<rt::PipeReader> err, BridgeHandle server,
                                      BridgeReceiver bridge_rx, Admission admission, TurnFiles files,
                                      HeldFacts held) {
  auto [queue_tx, queue_rx] = rt::split_channel<ProcessInput>(kInputQueueCapacity);
  // The values follow the declaration order of the fields in LiveProcess, so a field added there
  // needs its value at the same place here.
  auto process = std::unique_ptr<LiveProcess>(new LiveProcess{std::move(child),
                                                              std::nullopt,
                                                              std::move(queue_rx),
                                                              std::move(server),
                                                              {},
                                                              std::move(admission),
                                                              std::make_shared<StderrTail>(),
                                                              std::move(files),
                                                              ControlState{},
                                                              std::move(held),
                                                              0,
                                                              true,
                                                              {}});
  // With no practical limit, try_send in write does not fail for lack of room. Without a stdin
  // pipe the receiver dies at the end of this function, and later lines are dropped.
  auto [stdin_tx, stdin_rx] = rt::split_channel<std::string>(std::numeric_limits<std::size_t>::max());
  process->stdin_tx.emplace(std::move(stdin_tx));
  if (in) rt::spawn(ex, write_stdin(std::move(*in), std::move(stdin_rx)));
  if (err) {
    rt::spawn(ex, read_stderr(std::move(*err), process->stderr_tail));
  } else {
    process->stderr_tail->ended.cancel();
  }
  // This pump gets a copy of the sender and the next one takes the original, so no sender stays
  // behind here and the queue can close once both pumps have ended.
  rt::spawn(ex, pump_stdout(std::move(out), queue_tx));
  rt::spawn(ex, pump_bridge(std::move(bridge_rx), std::move(queue_tx)));
  return process;
}

}  // namespace process
}  // namespace veltrani::bridge
