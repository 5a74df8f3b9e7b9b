#include "logging/span.h"

#include "platform/rt/task_local.h"

namespace veltrani::logging {

// The task-local slot holds the innermost SpanNode; the log is its only user.
Span::Span(std::string_view name, std::initializer_list<Field> fields)
    : local_(rt::current_task_local()), previous_(local_->get()) {
  auto node = std::make_shared<SpanNode>();
  node->name = name;
  node->fields.reserve(fields.size());
  for (const auto& f : fields) node->fields.emplace_back(std::string(f.name), f.value);
  node->parent = std::static_pointer_cast<const SpanNode>(previous_);
  local_->set(std::move(node));
}

Span::~Span() { local_->set(std::move(previous_)); }

std::shared_ptr<const SpanNode> current_span() {
  return std::static_pointer_cast<const SpanNode>(rt::current_task_local()->get());
}

}  // namespace veltrani::logging
