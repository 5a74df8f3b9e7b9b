// How a stored file is described to the rest of the system, from its name
// and its first bytes only (no disk access, no content database): the MIME
// type a name's extension implies, and how the tutor may read the file.
#pragma once

#include <optional>
#include <string_view>

#include "store/session/attachments.h"

namespace veltrani::store::attachstore {

// The extension is the text after the last "." of the whole name or path,
// A-Z lower-cased; a name without "." or ending in one has none.

// The type of a known extension ("Report.PDF" is "application/pdf"); none for
// any other extension and for none.
std::optional<std::string_view> mime_for(std::string_view name);

// PDF and image signatures decide over the name; office documents,
// archives, e-books, audio, video and a PDF name on other content are
// "unsupported"; otherwise a NUL byte in the head makes it "unsupported",
// and anything else is "text".
ReadAs classify(std::string_view name, std::string_view head);

}  // namespace veltrani::store::attachstore
