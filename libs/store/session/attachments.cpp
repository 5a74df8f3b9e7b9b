/*
 * Reads and writes attachment records as JSON, adds up their stored size, and words them for the
 * assistant. A record passes from_value only with an id, name, path and known kind; other members
 * that do not fit are left at their defaults. Two texts are built from the result: message_block
 * describes the items of one message in detail, with folder previews and what was not copied,
 * while compact_list gives one line for each attachment already sent in the session.
 */
#include "store/session/attachments.h"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

#include "store/session/json_util.h"

namespace veltrani::store {
namespace {

using core::Json;
using detail::put;

// This table and the labels below are both indexed by the numeric value of SkipReason. The enum
// and the two tables must keep the same order, or reasons would be saved and shown under the wrong
// name.
constexpr std::array<std::string_view, 5> kSkipNames{"too_large", "junk", "hidden", "cap", "unreadable"};
constexpr std::array<std::string_view, 5> kSkipLabels{"over 100 MB", "junk (e.g. .git, node_modules)", "hidden",
                                                      "past the attach limit", "unreadable or special"};
// Indexed by the numeric value of ReadAs, so its order must follow the enum.
constexpr std::array<std::string_view, 4> kReadAsNames{"text", "image", "pdf", "unsupported"};
// Keys that from_value handles itself; any other key goes into extra. A new field needs its key
// here too, or it would be kept twice, once in the field and once in extra.
constexpr std::array<std::string_view, 14> kKnownKeys{"id",   "name",          "kind",      "mime",
                                                      "size", "fileCount",     "skipped",   "sent",
                                                      "importToNotes", "createdAt", "path", "contentHash",
                                                      "readAs", "preview"};

// The position of the matching name becomes the enum value: "junk" stands at index 1 of kSkipNames
// and gives the SkipReason with value 1. A missing, non-text or unknown name gives nullopt.
template <typename E, std::size_t N>
std::optional<E> parse_name(const Json* v, const std::array<std::string_view, N>& names) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view s = detail::str(*v);
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

// An empty string counts as missing, but nothing is trimmed, so a single space is accepted.
std::optional<std::string> nonempty_text(const Json* v) {
  if (v == nullptr || !v->is_string() || detail::str(*v).empty()) return std::nullopt;
  return v->get<std::string>();
}

// Zero takes the plural: "0 files", "1 file", "2 files".
std::string_view with_s(std::uint64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

std::optional<Attachment> Attachment::from_value(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Attachment a;
  auto id = nonempty_text(detail::find(v, "id"));
  auto name = nonempty_text(detail::find(v, "name"));
  auto path = nonempty_text(detail::find(v, "path"));
  if (!id || !name || !path) return std::nullopt;
  auto kind = detail::string_member(v, "kind");
  if (kind == "file") {
    a.kind = AttachmentKind::File;
  } else if (kind == "folder") {
    a.kind = AttachmentKind::Folder;
  } else {
    return std::nullopt;
  }
  a.id = std::move(*id);
  a.name = std::move(*name);
  a.path = std::move(*path);

  if (const Json* s = detail::find(v, "skipped"); s != nullptr && s->is_array()) {
    // An entry needs both a path and a known reason; one that lacks either is dropped and the
    // attachment is still accepted.
    for (const Json& e : *s) {
      if (!e.is_object()) continue;
      auto p = detail::string_member(e, "path");
      auto r = parse_name<SkipReason>(detail::find(e, "reason"), kSkipNames);
      if (p && r) a.skipped.push_back(Skipped{std::string(*p), *r});
    }
  }
  // An unknown name leaves read_as empty, which how_to_open later treats as text.
  a.read_as = parse_name<ReadAs>(detail::find(v, "readAs"), kReadAsNames);
  if (const Json* p = detail::find(v, "preview"); p != nullptr && p->is_array()) {
    for (const Json& e : *p) {
      if (!e.is_object()) continue;
      auto ep = detail::string_member(e, "path");
      const Json* es = detail::find(e, "size");
      if (ep && es != nullptr && detail::is_count(*es)) a.preview.push_back(TreeEntry{std::string(*ep), detail::count_of(*es)});
    }
  }
  // Unknown keys are carried in extra and handed back by to_value, so data this code does not
  // understand survives a load and save. A known key with an unusable value is not: "readAs":
  // "video" lands in neither read_as nor extra and is gone at the next save.
  for (const auto& [k, val] : detail::members(v)) {
    bool known = false;
    for (std::string_view n : kKnownKeys) known = known || n == k;
    if (!known) detail::put_unique(a.extra, k, val);
  }
  if (auto m = detail::string_member(v, "mime")) a.mime = std::string(*m);
  if (auto h = detail::string_member(v, "contentHash")) a.content_hash = std::string(*h);
  if (const Json* s = detail::find(v, "size"); s != nullptr && detail::is_count(*s)) a.size = detail::count_of(*s);
  if (const Json* c = detail::find(v, "fileCount"); c != nullptr && detail::is_count(*c)) a.file_count = detail::count_of(*c);
  if (const Json* b = detail::find(v, "sent"); b != nullptr && b->is_boolean()) a.sent = b->get<bool>();
  if (const Json* b = detail::find(v, "importToNotes"); b != nullptr && b->is_boolean()) a.import_to_notes = b->get<bool>();
  if (auto c = detail::string_member(v, "createdAt")) a.created_at = std::string(*c);
  return a;
}

// Absent values are written in two ways. A missing mime or file count becomes null, while a
// missing content hash, read_as or an empty preview leaves its key out altogether.
Json Attachment::to_value() const {
  Json o = Json::object();
  put(o, "id", id);
  put(o, "name", name);
  put(o, "kind", kind == AttachmentKind::Folder ? "folder" : "file");
  put(o, "mime", mime ? Json(*mime) : Json(nullptr));
  put(o, "size", size);
  put(o, "fileCount", file_count ? Json(*file_count) : Json(nullptr));
  Json sk = Json::array();
  for (const auto& s : skipped) {
    Json e = Json::object();
    put(e, "path", s.path);
    put(e, "reason", kSkipNames[static_cast<std::size_t>(s.reason)]);
    sk.push_back(std::move(e));
  }
  put(o, "skipped", std::move(sk));
  put(o, "sent", sent);
  put(o, "importToNotes", import_to_notes);
  put(o, "createdAt", created_at);
  put(o, "path", path);
  if (content_hash) put(o, "contentHash", *content_hash);
  if (read_as) put(o, "readAs", kReadAsNames[static_cast<std::size_t>(*read_as)]);
  if (!preview.empty()) {
    Json pv = Json::array();
    for (const auto& t : preview) {
      Json e = Json::object();
      put(e, "path", t.path);
      put(e, "size", t.size);
      pv.push_back(std::move(e));
    }
    put(o, "preview", std::move(pv));
  }
  detail::put_extra(o, extra);
  return o;
}

// The part of path before the first slash: "ab12/notes.txt" gives "ab12". Without a slash find
// returns npos and the whole path is the id. The result is a view into path, valid while this
// attachment lives and its path is unchanged.
std::string_view Attachment::storage_id() const {
  std::string_view p = path;
  return p.substr(0, p.find('/'));
}

namespace attachments {

std::vector<Attachment> deserialize_attachments(const Json& v) {
  std::vector<Attachment> out;
  if (!v.is_array()) return out;
  for (const Json& e : v) {
    if (auto a = Attachment::from_value(e)) out.push_back(std::move(*a));
  }
  return out;
}

Json to_value(const std::vector<Attachment>& list) {
  Json a = Json::array();
  for (const auto& x : list) a.push_back(x.to_value());
  return a;
}

// Attachments that share a storage id count once, with the size of the first in the list. Sizes
// 100 and 100 under "s1" and 50 under "s2" make 150. The set holds views into the list's own
// paths, so nothing is copied.
std::uint64_t stored_bytes(const std::vector<Attachment>& list) {
  std::unordered_set<std::string_view> seen;
  std::uint64_t total = 0;
  for (const auto& a : list) {
    if (seen.insert(a.storage_id()).second) total += a.size;
  }
  return total;
}

// The unit is chosen from the exact number, before rounding: 1023 gives "1023 bytes", 1536 gives
// "1.5 KB", and 1048575, one below the next unit, gives "1024.0 KB".
std::string human_size(std::uint64_t n) {
  constexpr double kKb = 1024.0, kMb = 1048576.0, kGb = 1073741824.0;
  if (n < 1024) return fmt::format("{} bytes", n);
  const double x = static_cast<double>(n);
  if (n < 1048576) return fmt::format("{:.1f} KB", x / kKb);
  if (n < 1073741824) return fmt::format("{:.1f} MB", x / kMb);
  return fmt::format("{:.1f} GB", x / kGb);
}

// A folder without a file count reads "folder, 0 files".
std::string type_label(const Attachment& a) {
  if (a.kind == AttachmentKind::Folder) {
    std::uint64_t n = a.file_count.value_or(0);
    return fmt::format("folder, {} file{}", n, with_s(n));
  }
  if (a.mime) return *a.mime;
  return "unknown type";
}

namespace {

// Folders are settled first, so a read_as on a folder has no effect. With pdf_reader off, the
// wording does not offer the `pdf` tool.
std::string_view how_to_open(const Attachment& a, bool pdf_reader) {
  if (a.kind == AttachmentKind::Folder) {
    return pdf_reader ? "a folder: browse it with `ls`/`find`/`grep` and open files with `read` (PDFs with the `pdf` "
                        "tool); nothing in it has been read yet"
                      : "a folder: browse it with `ls`/`find`/`grep` and open files with `read`; nothing in it has "
                        "been read yet";
  }
  switch (a.read_as.value_or(ReadAs::Text)) {
    case ReadAs::Text: return "text: open it with `read`";
    case ReadAs::Image: return "an image: `read` it to see it";
    case ReadAs::Pdf:
      return pdf_reader ? "a PDF: read it with the PDF reader (the `pdf` tool)"
                        : "a PDF \u2014 the PDF reader is switched off in Settings";
    case ReadAs::Unsupported: return "Veltrani can't read this type yet \u2014 tell the learner if it matters";
  }
  return "";
}

std::string_view slash(const Attachment& a) { return a.kind == AttachmentKind::Folder ? "/" : ""; }

}  // namespace

// The pointers are followed unchecked and must not be null. An empty list still yields the opening
// sentence, with "0 items".
std::string message_block(const std::vector<const Attachment*>& list, bool pdf_reader) {
  std::string out = fmt::format(
      "[The learner attached {} item{} to this message. They are copies saved in this session; open them with "
      "your file tools by the path shown.]",
      list.size(), with_s(list.size()));
  for (const Attachment* a : list) {
    // Folders get a slash after both name and path, so "src" is shown as "src/".
    fmt::format_to(std::back_inserter(out), "\n- {}{} \u2014 {}, {} \u2014 path `{}{}` \u2014 {}", a->name, slash(*a),
                   type_label(*a), human_size(a->size), a->path, slash(*a), how_to_open(*a, pdf_reader));
    if (a->kind == AttachmentKind::Folder) {
      constexpr std::size_t kShown = 40;
      const std::size_t shown = std::min(kShown, a->preview.size());
      for (std::size_t i = 0; i < shown; ++i) {
        fmt::format_to(std::back_inserter(out), "\n    {} ({})", a->preview[i].path, human_size(a->preview[i].size));
      }
      // The recorded file count is preferred, because the preview may list fewer files than the
      // folder holds. With 100 files and 60 previewed, 40 are shown and the line says "and 60 more
      // files". With 3 files and no preview it says "and 3 more files".
      const std::uint64_t total = a->file_count.value_or(a->preview.size());
      if (total > shown) {
        const std::uint64_t k = total - shown;
        fmt::format_to(std::back_inserter(out),
                       "\n    \u2026 and {} more file{} \u2014 use `find` on the folder to list them all", k, with_s(k));
      } else if (total == 0) {
        out += "\n    (no files were copied)";
      }
    }
    if (!a->skipped.empty()) {
      // Has one slot for each reason; a new SkipReason needs a larger array here as well as new
      // table entries.
      std::array<std::uint64_t, 5> counts{};
      for (const auto& s : a->skipped) ++counts[static_cast<std::size_t>(s.reason)];
      // The order in the text, which differs from that of the tables, so each reason is turned
      // back into its index. A reason left out of this list would be counted but not shown. Two
      // hidden files and one junk item give "Not copied: 2 hidden, 1 junk (e.g. .git,
      // node_modules)."
      constexpr std::array<SkipReason, 5> kOrder{SkipReason::Hidden, SkipReason::Junk, SkipReason::TooLarge,
                                                 SkipReason::Cap, SkipReason::Unreadable};
      out += "\n    Not copied: ";
      bool first = true;
      for (SkipReason r : kOrder) {
        const auto i = static_cast<std::size_t>(r);
        if (counts[i] == 0) continue;
        if (!first) out += ", ";
        first = false;
        fmt::format_to(std::back_inserter(out), "{} {}", counts[i], kSkipLabels[i]);
      }
      out += ".";
    }
  }
  return out;
}

std::optional<std::string> compact_list(const std::vector<Attachment>& list, bool pdf_reader) {
  std::string out;
  bool any = false;
  for (const auto& a : list) {
    // Attachments not yet sent are passed over. The heading is written when the first sent one
    // turns up, so a list without any gives nullopt and not a heading with nothing under it.
    if (!a.sent) continue;
    if (!any) {
      out =
          "# The learner's attachments\n\nThe learner has attached these to this session (copies saved with it). "
          "Your file tools (`read`, `ls`, `find`, `grep`) and the `pdf` tool open ONLY these, by the path shown; "
          "nothing else on their computer is reachable. If they mention a file that is not listed, ask them to "
          "attach it (paperclip button or drag and drop).";
      any = true;
    }
    // Stays empty for folders, text, images and files with no read_as; a remark appears where
    // `read` would not be the right tool.
    std::string_view remark;
    if (a.kind == AttachmentKind::File && a.read_as == ReadAs::Pdf) {
      remark = pdf_reader ? " \u2014 PDF: use the `pdf` tool" : " \u2014 a PDF; the PDF reader is switched off in Settings";
    } else if (a.kind == AttachmentKind::File && a.read_as == ReadAs::Unsupported) {
      remark = " \u2014 can't read this type yet";
    }
    fmt::format_to(std::back_inserter(out), "\n- {}{} ({}): `{}{}`{}", a.name, slash(a), type_label(a), a.path, slash(a),
                   remark);
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace attachments
}  // namespace veltrani::store
