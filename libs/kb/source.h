// KnowledgeSource: the one read-only door through which the knowledge-base
// tools see the learner's data (the knowledge map, the study sessions and
// the notebook), and the records it delivers. Nothing that uses the
// interface touches a store; the core builds the store-backed source and
// shares it.
//
// Every operation is synchronous, may take time (it reads files), changes
// nothing and may run on several threads at once: callers on the async
// threads go through the blocking pool.
//
// The JSON forms (to_json) write their keys in one fixed order whatever the
// order the fields were filled in, so two equal records give the same text.
// A field marked "left out when absent" is not written at all when it is
// empty; every other key is always written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrani::kb {

// A failed read: the display text of the underlying error, shown unchanged.
class SourceError {
 public:
  explicit SourceError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

struct KbHighlightCounts {
  std::uint32_t key = 0;
  std::uint32_t exam = 0;
  std::uint32_t confusing = 0;
  friend bool operator==(const KbHighlightCounts&, const KbHighlightCounts&) = default;
};

struct KbMarks {
  KbHighlightCounts highlights;
  bool shaky = false;
  friend bool operator==(const KbMarks&, const KbMarks&) = default;
};

struct KbReview {
  std::int64_t strength = 0;
  std::optional<std::string> next_due;  // written as null when absent
  friend bool operator==(const KbReview&, const KbReview&) = default;
};

enum class KbSourceKind { Session, Notes };

// "session" or "notes".
std::string_view source_kind_name(KbSourceKind kind);

struct KbSourceRef {
  KbSourceKind kind = KbSourceKind::Session;
  std::optional<std::string> session_id;  // left out when absent (notes)
  std::string title;
  std::optional<std::string> date;  // left out when absent
  friend bool operator==(const KbSourceRef&, const KbSourceRef&) = default;
};

struct KbProvenance {
  std::string session_id;
  std::optional<std::string> session_title;  // left out when absent
  std::string message_id;
  std::optional<std::uint64_t> message_index;  // left out when absent
  std::optional<std::string> quote;            // left out when absent
  friend bool operator==(const KbProvenance&, const KbProvenance&) = default;
};

struct KbNode {
  std::string id;
  std::string name;
  std::string statement;
  std::vector<std::string> aliases;
  std::optional<std::string> discipline;
  std::optional<std::string> created_at;
  KbMarks marks;
  std::optional<KbReview> review;
  std::vector<KbSourceRef> sources;
  std::vector<KbProvenance> provenance;
  friend bool operator==(const KbNode&, const KbNode&) = default;
};

struct KbChain {
  std::vector<std::string> premises;
  std::string conclusion;
  std::string relation;  // "entails", "supports", "contradicts" or "respondsTo"
  std::optional<std::string> topic;
  std::optional<std::string> attribution;
  friend bool operator==(const KbChain&, const KbChain&) = default;
};

struct KbGraph {
  std::vector<KbNode> nodes;
  std::vector<KbChain> chains;
};

struct KbSessionSummary {
  std::string id;
  std::string title;  // as stored, possibly empty
  std::string kind;
  std::optional<std::string> discipline;  // left out when absent
  std::optional<std::string> created_at;  // left out when absent
  std::optional<std::string> updated_at;  // left out when absent
  std::uint64_t message_count = 0;        // transcript rows, not stored messages
  friend bool operator==(const KbSessionSummary&, const KbSessionSummary&) = default;
};

struct KbMessage {
  std::uint64_t index = 0;
  std::string id;
  std::string role;  // "learner" or "tutor"
  std::string text;  // never blank
  std::optional<std::string> time;  // left out when absent
  friend bool operator==(const KbMessage&, const KbMessage&) = default;
};

struct KbAnnotation {
  std::uint64_t message_index = 0;
  std::string message_id;
  std::optional<std::string> kind;  // the colour; left out when absent
  std::string quote;
  std::optional<std::string> label;  // left out when absent
  std::optional<std::string> note;   // left out when absent
  friend bool operator==(const KbAnnotation&, const KbAnnotation&) = default;
};

struct KbSession {
  KbSessionSummary summary;
  std::vector<KbMessage> messages;  // each one's index is its position here
  std::vector<KbAnnotation> highlights;
  std::vector<KbAnnotation> bookmarks;
  std::vector<std::string> attachments;  // a folder's name ends in "/"
};

core::Json to_json(const KbHighlightCounts& counts);
core::Json to_json(const KbMarks& marks);
core::Json to_json(const KbReview& review);
core::Json to_json(const KbSourceRef& ref);
core::Json to_json(const KbProvenance& entry);
core::Json to_json(const KbSessionSummary& summary);
core::Json to_json(const KbMessage& message);
core::Json to_json(const KbAnnotation& annotation);

// A list of records as an array of their forms, in list order.
template <typename Record>
core::Json to_json(const std::vector<Record>& records) {
  core::Json out = core::Json::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

class KnowledgeSource {
 public:
  virtual ~KnowledgeSource() = default;

  // A form that logs can print.
  virtual std::string debug() const = 0;
  // The whole map: facts and arguments in the map's order.
  virtual std::expected<KbGraph, SourceError> graph() const = 0;
  // Every session, most recently active first; callers keep this order.
  virtual std::expected<std::vector<KbSessionSummary>, SourceError> sessions() const = 0;
  // None when there is no such session to give.
  virtual std::expected<std::optional<KbSession>, SourceError> session(std::string_view id) const = 0;
  // The session's transcript as Markdown; none as for `session`.
  virtual std::expected<std::optional<std::string>, SourceError> session_markdown(std::string_view id) const = 0;
  // The notebook as Markdown, limited to one discipline when one is given.
  virtual std::expected<std::string, SourceError> notebook(std::optional<std::string_view> discipline) const = 0;
  // Whether `id` is a discipline id the source knows; "unsorted" (filed
  // under no discipline) always is. Never fails.
  virtual bool is_discipline(std::string_view id) const = 0;
};

// The id that stands for "filed under no discipline".
inline constexpr std::string_view kUnsorted = "unsorted";

}  // namespace veltrani::kb
