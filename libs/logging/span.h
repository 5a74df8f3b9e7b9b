// Scoped spans: a guard names a stretch of work (a turn, a job, a route)
// with fields, and every event emitted while it is open, from the same task
// or thread, is written with it, outermost first, between the level and the
// target:
//   2024-05-01T09:30:00.123456Z  INFO turn{chat=c1}:tool{name=read}: tools::fs: m
//
// In a task started with rt::spawn_scoped (a turn, a job, a route's work) a
// guard holds across co_await: spans follow the task from thread to thread,
// into its race branches and its spawn_blocking jobs, and never leak into
// other tasks (rt/task_local.h). Elsewhere a guard covers its scope on the
// current thread and must not be held across a co_await. Guards close in
// the reverse order of opening, as scopes do.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace veltrani::rt {
class TaskLocal;
}

namespace veltrani::logging {

struct SpanNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::shared_ptr<const SpanNode> parent;  // the enclosing span, or null
};

class Span {
 public:
  explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::shared_ptr<rt::TaskLocal> local_;
  std::shared_ptr<const void> previous_;
};

// The innermost open span of the running task or thread, or null.
std::shared_ptr<const SpanNode> current_span();

}  // namespace veltrani::logging
