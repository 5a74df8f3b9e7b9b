// The five read-only knowledge-base tools: search the facts, read one fact
// with its arguments, list the sessions, page through one session, read the
// notebook. Every call checks all its arguments before it reads anything,
// then reads the source afresh and keeps nothing; calls block while the
// source reads files, so callers on the async threads use the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/json.h"
#include "kb/source.h"

namespace veltrani::kb::tools {

// A successful answer: a JSON object (every tool but get_notebook) or a
// plain Markdown text (get_notebook).
class ToolOutput {
 public:
  static ToolOutput json(core::Json value) { return ToolOutput(std::move(value)); }
  static ToolOutput text(std::string value) { return ToolOutput(std::move(value)); }

  bool is_json() const { return std::holds_alternative<core::Json>(value_); }
  const core::Json& as_json() const { return std::get<core::Json>(value_); }
  const std::string& as_text() const { return std::get<std::string>(value_); }

 private:
  explicit ToolOutput(core::Json v) : value_(std::move(v)) {}
  explicit ToolOutput(std::string v) : value_(std::move(v)) {}
  std::variant<core::Json, std::string> value_;
};

// A failed call: the whole text the client reads.
struct ToolError {
  std::string message;
};

// Runs the named tool (compared exactly) on the argument object.
std::expected<ToolOutput, ToolError> call(const KnowledgeSource& source, std::string_view name,
                                          const core::Json& arguments);

template <typename T>
struct Paged {
  std::span<const T> items;
  // The offset of the next page, when there are items beyond this one.
  std::optional<std::string> next_cursor;
};

// At most `limit` items from `offset` on.
template <typename T>
Paged<T> page(std::span<const T> items, std::uint64_t offset, std::uint64_t limit) {
  Paged<T> out;
  if (offset < items.size()) {
    out.items = items.subspan(offset, std::min<std::uint64_t>(limit, items.size() - offset));
  }
  std::uint64_t next = offset > std::numeric_limits<std::uint64_t>::max() - limit
                           ? std::numeric_limits<std::uint64_t>::max()
                           : offset + limit;
  if (next < items.size()) out.next_cursor = std::to_string(next);
  return out;
}

// One search result: id, name, statement, discipline, marks, review, the
// first `max_sources` sources, and "moreSources" when some were left out.
core::Json node_brief(const KbNode& node, std::size_t max_sources);

// Fact id -> the distinct lower-cased topics of the arguments it takes part
// in (as a premise or as the conclusion), in first-seen order.
std::unordered_map<std::string, std::vector<std::string>> topics_by_node(std::span<const KbChain> chains);

inline constexpr std::size_t kBriefSources = 5;
inline constexpr std::size_t kDetailProvenance = 50;
inline constexpr std::size_t kMaxQueryWords = 12;
inline constexpr std::size_t kPageTextBytes = 60'000;
inline constexpr std::size_t kNotebookBytes = 100'000;
inline constexpr std::string_view kNotebookContinues =
    "\n*The notebook continues \u2014 call get_notebook with a discipline to read one part at a time.*\n";

// The notebook cut to at most kNotebookBytes (after the last line break
// that fits, else at a character boundary), with the closing note.
std::string cut_notebook(std::string text);

}  // namespace veltrani::kb::tools
