// The attachments a session sent, laid out for export: one row per sent
// attachment with the label the learner sees and a unique file name under
// "attachments/", which is both the Markdown link target and the file's
// path in the session's ZIP archive.
//
// Names come from uploads, so the file name is made safe first: "/", "\"
// and control characters become "_", and a name that is empty, "." or ".."
// becomes "_". No archive path can then leave its folder. The label keeps
// the learner's own name. The same stored file sent twice is listed twice
// under one file name, the second time with first_listing false, so the
// archive holds it once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/session/attachments.h"
#include "store/session/record.h"

namespace veltrani::documents::markdown {

struct ListedAttachment {
  std::string label;         // the name, with "/" after a folder's
  std::string archive_path;  // "attachments/" and the unique file name
  const store::Attachment* attachment = nullptr;  // into the record
  bool first_listing = true;

  // "folder, {n} file{s}", the MIME type or "file"; then ", " and the size.
  std::string summary() const;
};

// The rows of the sent attachments, in record order.
std::vector<ListedAttachment> attachment_listing(const store::SessionRecord& record);

// The file name an attachment name gives before the uniqueness counter.
std::string archive_file_name(std::string_view name);

}  // namespace veltrani::documents::markdown
