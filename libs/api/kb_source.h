// StoreKnowledge: the knowledge source that the knowledge-base tools read,
// answered from the learner's own files through the shared stores (the
// knowledge map, the study sessions, the review document) and the exports
// (the notebook, a session's Markdown).
//
// It only reads: it writes no file, takes no lock of its own (the review
// load takes the review store's) and keeps nothing between calls, so every
// call sees the files as they are. Sessions that cannot be given (an unsafe
// id, a missing, newer or damaged file) are simply absent; only a map or a
// folder that cannot be read is an error. Every operation blocks on file
// reads: callers on the async threads use the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "kb/source.h"
#include "store/graph/store.h"
#include "store/review/store.h"
#include "store/session/record.h"
#include "store/session/store.h"

namespace veltrani::api::kb_source {

// An error with a display text, as the source's error.
template <typename E>
kb::SourceError err(const E& error) {
  return kb::SourceError(error.message());
}

// One readable message of a session: a learner message, or a tutor reply
// whose visible parts are joined by a blank line.
struct TranscriptRow {
  std::string message_id;
  std::string role;  // "learner" or "tutor"
  std::string text;  // never blank
  std::optional<std::string> time;
};

// The session's readable rows in order; tool activity, failed replies,
// practice notes, figures and blank messages give none.
std::vector<TranscriptRow> transcript(const store::SessionRecord& record);

// The session's summary line; `count` is its number of transcript rows.
kb::KbSessionSummary summary(const store::SessionRecord& record, std::uint64_t count);

class StoreKnowledge final : public kb::KnowledgeSource {
 public:
  StoreKnowledge(std::shared_ptr<const store::GraphStore> graph, std::shared_ptr<const store::ChatStore> chats,
                 std::shared_ptr<const store::ReviewStore> review, const core::Clock& clock = core::system_clock())
      : graph_(std::move(graph)), chats_(std::move(chats)), review_(std::move(review)), clock_(&clock) {}

  // "StoreKnowledge { graph: ..., chats: ..., review: ... }".
  std::string debug() const override;
  std::expected<kb::KbGraph, kb::SourceError> graph() const override;
  std::expected<std::vector<kb::KbSessionSummary>, kb::SourceError> sessions() const override;
  std::expected<std::optional<kb::KbSession>, kb::SourceError> session(std::string_view id) const override;
  // References are always in APA 7, whatever style the learner chose.
  std::expected<std::optional<std::string>, kb::SourceError> session_markdown(std::string_view id) const override;
  std::expected<std::string, kb::SourceError> notebook(std::optional<std::string_view> discipline) const override;
  // "unsorted", or exactly a catalogue id (no trimming, no case folding).
  bool is_discipline(std::string_view id) const override;

 private:
  // The record when the id is safe and the session loads; nothing else.
  std::optional<store::SessionRecord> load(std::string_view id) const;

  std::shared_ptr<const store::GraphStore> graph_;
  std::shared_ptr<const store::ChatStore> chats_;
  std::shared_ptr<const store::ReviewStore> review_;
  const core::Clock* clock_;
};

}  // namespace veltrani::api::kb_source
