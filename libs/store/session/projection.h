// The projection of a session into what a model is given: the compaction
// summary (when one is in force) and the transcript from its kept message,
// markers worded as learner text or dropped, quotes and attachment notes
// written into learner text, store-only keys removed, and tool calls left
// without a result closed with a placeholder result. Raw items pass whole.
//
// The projection is computed as a list of views that name the record's
// messages by position (nothing is copied); the JSON form renders them. A
// turn that asks for the projection before every model step keeps a
// Projector, which projects only the messages appended since its last
// update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "store/session/record.h"

namespace veltrani::store::projection {

inline constexpr std::string_view kInterrupted = "Interrupted \u2014 continue without a result for this tool call.";

// One entry of the projection. Positions stay valid while the transcript
// only grows.
struct View {
  enum class Kind : std::uint8_t {
    Whole,        // messages[index] without its store-only keys; a raw item as it is
    Learner,      // messages[index], a learner message
    Spoken,       // messages[index], a marker (or the summary) given as learner text: its content
    Interrupted,  // the placeholder result of the tool call in content block `block` of messages[index]
  };
  Kind kind = Kind::Whole;
  std::size_t index = 0;
  std::size_t block = 0;
  // Learner only: the content as the model sees it, when a quote or an
  // attachment note changed it.
  std::optional<std::string> text;

  friend bool operator==(const View&, const View&) = default;
};

// `pdf_reader` only changes the wording of attachment notes.
std::vector<View> project_views(const SessionRecord& record, bool pdf_reader);
// The entry as the JSON projection writes it.
core::Json to_json(const SessionRecord& record, const View& view);

std::vector<core::Json> project_for_model_with(const SessionRecord& record, bool pdf_reader);
std::vector<core::Json> project_for_model(const SessionRecord& record);

// The message's JSON form without the named top-level keys; a value that is
// not an object comes back unchanged.
std::optional<core::Json> strip_fields(const StoredMessage& message, std::span<const std::string_view> keys);

// The projection of a record whose transcript only grows between updates.
// An update projects only the appended messages, unless they change what
// came before (a new compaction marker, a result for a call that had been
// given a placeholder, or a result right after trailing placeholders); then
// it projects the whole record again. Other changes to the record between
// updates are not seen.
class Projector {
 public:
  explicit Projector(bool pdf_reader) : pdf_reader_(pdf_reader) {}

  // Brings views() up to date and returns how many of its leading views
  // were there before the update: all of the old ones, or 0 when the whole
  // record was projected again.
  std::size_t update(const SessionRecord& record);
  const std::vector<View>& views() const { return views_; }

 private:
  void rebuild(const SessionRecord& record);
  void project_from(const SessionRecord& record, std::size_t from);

  bool pdf_reader_;
  bool started_ = false;
  std::size_t seen_ = 0;  // messages projected so far
  std::unordered_set<std::string> answered_;
  std::vector<std::string> placeholders_;  // call ids given a placeholder result
  bool ends_with_placeholder_ = false;
  std::vector<View> views_;
};

}  // namespace veltrani::store::projection
