// The session record's top-level members, read one at a time (internal to
// the session records): SessionRecord::from_json walks a document with it,
// and the session file reader (session_file.h) walks the parse with it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"
#include "store/session/record.h"

namespace veltrani::store::detail {

enum RecordKey : int {
  kId, kTitle, kTitleSource, kTitleUsage, kSubject, kSubjectUsage, kCreatedAt, kUpdatedAt, kKind, kMessages,
  kTree, kTurns, kExtractions, kSettings, kAnnotations, kAttachments, kAttachmentsBytes, kReview, kVersion,
  kKeyCount
};

// The RecordKey of a top-level key, or -1 for one the record does not know.
int record_key_index(std::string_view key);

// Reads the value of the known key `key` (met for the first time) into `r`;
// the error is SessionRecord::from_json's.
std::expected<void, std::string> read_record_member(SessionRecord& r, int key, core::Json&& value);

}  // namespace veltrani::store::detail
