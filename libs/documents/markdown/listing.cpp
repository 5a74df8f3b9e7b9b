/*
 * Turns the sent attachments of a session record into export rows. Each name is first made fit for
 * an archive path, then numbered until it is free or already belongs to the same stored file. A
 * map kept for one call remembers who took each name, so the result depends on record order. Rows
 * point into the record, which must outlive them with its attachments unmoved.
 */
#include "documents/markdown/listing.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>
#include <utility>

#include "core/utf8.h"

namespace veltrani::documents::markdown {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The n-th candidate file name (n from 1): the name, then "{stem} ({n}).{ext}"
// for a file with a dot after its first character, else "{name} ({n})".
std::string candidate(const std::string& base, bool file, unsigned n) {
  if (n == 1) return base;
  // Searching from index 1 ignores a leading dot, so ".bashrc" becomes ".bashrc (2)". The split is
  // at the last dot: "a.tar.gz" with n = 2 gives "a.tar (2).gz".
  if (file && base.find('.', 1) != std::string::npos) {
    auto dot = base.rfind('.');
    return fmt::format("{} ({}).{}", std::string_view(base).substr(0, dot), n, std::string_view(base).substr(dot + 1));
  }
  return fmt::format("{} ({})", base, n);
}

}  // namespace

std::string archive_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t from = pos;
    auto c = core::utf8::decode_next(name, pos);
    if (!c || *c == '/' || *c == '\\' || is_control(*c)) {
      out += '_';
    } else {
      out.append(name.substr(from, pos - from));
    }
  }
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

std::string ListedAttachment::summary() const {
  std::string kind;
  if (attachment->kind == store::AttachmentKind::Folder) {
    const auto n = attachment->file_count.value_or(0);
    kind = fmt::format("folder, {} file{}", n, n == 1 ? "" : "s");
  } else {
    kind = attachment->mime.value_or("file");
  }
  return kind + ", " + store::attachments::human_size(attachment->size);
}

std::vector<ListedAttachment> attachment_listing(const store::SessionRecord& record) {
  // File name -> the (stored path, name) that took it.
  std::unordered_map<std::string, std::pair<std::string_view, std::string_view>> taken;
  std::vector<ListedAttachment> out;
  for (const auto& a : record.attachments) {
    if (!a.sent) continue;
    const bool file = a.kind == store::AttachmentKind::File;
    const std::string base = archive_file_name(a.name);
    const std::pair<std::string_view, std::string_view> owner(a.path, a.name);
    for (unsigned n = 1;; ++n) {
      std::string name = candidate(base, file, n);
      auto [it, inserted] = taken.try_emplace(name, owner);
      // A repeat of the same path and name walks the same candidates and stops at the one it took
      // before, with inserted false; a different file moves on to n + 1.
      if (inserted || it->second == owner) {
        out.push_back({file ? a.name : a.name + "/", "attachments/" + name, &a, inserted});
        break;
      }
    }
  }
  return out;
}

}  // namespace veltrani::documents::markdown
