/*
 * Sends each event to up to two places: the records of a live ScopedCapture and the installed
 * sink. The atomic flag lets emit skip the mutex when nothing is captured; the mutex guards the
 * record list itself.
 */
#include "logging/log.h"

#include <atomic>
#include <mutex>

#include "logging/sink.h"

namespace veltrani::logging {
namespace {

std::mutex capture_mutex;
std::vector<ScopedCapture::Record>* capture_records = nullptr;
std::atomic<bool> capturing{false};

void record_capture(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields) {
  std::lock_guard lock(capture_mutex);
  // The capture may have ended after emit read the flag but before this lock was taken.
  if (capture_records == nullptr) return;
  ScopedCapture::Record r{level, std::string(target), std::string(message), {}};
  for (const auto& f : fields) r.fields.emplace_back(std::string(f.name), f.value);
  capture_records->push_back(std::move(r));
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  if (capturing.load(std::memory_order_relaxed)) return true;
  const Sink* sink = installed_sink();
  return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  // Recording comes before the sink's checks, so a missing sink or a filtered level does not hide
  // events from a capture.
  if (capturing.load(std::memory_order_relaxed)) record_capture(level, target, message, fields);
  Sink* sink = installed_sink();
  if (sink == nullptr || !sink->enabled(level, target)) return;
  // Event only refers to its fields and texts, so this list must live until write returns.
  std::vector<Field> list(fields);
  sink->write(Event{level, target, message, list});
}

std::string ScopedCapture::Record::field(std::string_view name) const {
  // With duplicate names the first field wins.
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

ScopedCapture::ScopedCapture() {
  std::lock_guard lock(capture_mutex);
  capture_records = new std::vector<Record>();
  capturing.store(true);
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(capture_mutex);
  capturing.store(false);
  delete capture_records;
  capture_records = nullptr;
}

std::vector<ScopedCapture::Record> ScopedCapture::records() const {
  std::lock_guard lock(capture_mutex);
  // The copy is made under the lock, so later events do not alter it.
  return capture_records ? *capture_records : std::vector<Record>{};
}

}  // namespace veltrani::logging
