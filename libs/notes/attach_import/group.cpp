/*
 * Turns the attachments picked for import into groups of files, and a group into named texts.
 * plan_imports matches picks to the session's attachments, sorts their files by name into queued
 * and skipped, and reports both. read_group later reads one group from disk and judges text files
 * again by their bytes. The display path goes along from the listing to the finished text as its
 * name.
 */
#include <algorithm>

#include "notes/attach_import/attach_import.h"
#include "core/fsio.h"
#include "logging/log.h"

namespace veltrani::notes::attach_import {
namespace {

constexpr std::string_view kLogTarget = "attach_import";

// Changes only A to Z, so the result does not depend on the locale and other bytes stay as they
// are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Goes by what follows the last dot: "paper.Pdf" gives "pdf", while "notes." gives an empty
// extension and so no kind.
std::optional<Kind> kind_of(std::string_view display_path) {
  const std::size_t dot = display_path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = lower_ascii(display_path.substr(dot + 1));
  if (ext == "md" || ext == "markdown" || ext == "txt" || ext == "tex") return Kind::Text;
  if (ext == "pdf") return Kind::Pdf;
  return std::nullopt;
}

// Reports and groups follow the order of the picks. Their indexes need not match, since an
// attachment with nothing queued has a report but no group.
Plan plan_imports(const store::SessionRecord& record, std::span<const Pick> picks, const ListFiles& files) {
  Plan plan;
  for (const Pick& pick : picks) {
    if (!pick.import_to_notes) continue;
    auto found = std::find_if(record.attachments.begin(), record.attachments.end(),
                              [&](const store::Attachment& a) { return a.id == pick.id; });
    // An id the session does not hold leaves no report at all.
    if (found == record.attachments.end()) continue;
    core::Json queued = core::Json::array();
    core::Json skipped = core::Json::array();
    Group group;
    for (auto& file : files(*found)) {
      auto kind = kind_of(file.display_path);
      // The type is tested before the cap, so an unsupported file takes no place in the group and
      // keeps its own reason even when the group is full.
      if (!kind) {
        skipped.push_back(core::Json{{"path", file.display_path}, {"reason", "unsupported_type"}});
      } else if (group.size() >= kFilesPerAttachment) {
        skipped.push_back(core::Json{{"path", file.display_path}, {"reason", "import_cap"}});
      } else {
        // Must come before the next line, which moves the path away.
        queued.push_back(file.display_path);
        group.push_back(GroupFile{std::move(file.display_path), std::move(file.disk_path), *kind});
      }
    }
    core::Json report = core::Json::object();
    report["attachmentId"] = pick.id;
    report["queued"] = std::move(queued);
    report["skipped"] = std::move(skipped);
    plan.reports.push_back(std::move(report));
    if (!group.empty()) plan.groups.push_back(std::move(group));
  }
  return plan;
}

// A file that cannot be used is logged and left out while the rest go on, so the result can be
// shorter than the group and must be matched by name, not by index.
std::vector<std::pair<std::string, std::string>> read_group(const Group& group, const tools::PdfEngine& engine) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const GroupFile& file : group) {
    std::string text;
    if (file.kind == Kind::Pdf) {
      auto read = pdf_text(engine, file.disk_path);
      if (!read) {
        logging::warn(kLogTarget, "attachment import: unreadable", {{"file", file.display_path}, {"error", read.error()}});
        continue;
      }
      auto capped = cap_pdf_text(std::move(*read));
      if (capped.truncation) {
        logging::info(kLogTarget, "attachment import: long PDF text capped",
                      {{"file", file.display_path}, {"kept", capped.truncation->kept}, {"total", capped.truncation->total}});
      }
      text = std::move(capped.text);
    } else {
      auto bytes = core::fsio::read_file(file.disk_path);
      if (!bytes) {
        logging::warn(kLogTarget, "attachment import: unreadable", {{"file", file.display_path}, {"error", bytes.error().message()}});
        continue;
      }
      Sniffed sniffed = sniff_owned(std::move(*bytes));
      if (std::holds_alternative<Sniffed::Pdf>(sniffed.value) || std::holds_alternative<Sniffed::Binary>(sniffed.value)) {
        logging::warn(kLogTarget, "attachment import: not a text file, skipped", {{"file", file.display_path}});
        continue;
      }
      // An Empty outcome leaves the text empty, and the blank check below drops it.
      if (auto* t = std::get_if<Sniffed::Text>(&sniffed.value)) text = std::move(t->text);
    }
    // Also catches PDFs whose pages hold no text, such as scans.
    if (blank(text)) {
      logging::warn(kLogTarget, "attachment import: no text to import", {{"file", file.display_path}});
      continue;
    }
    out.emplace_back(file.display_path, std::move(text));
  }
  return out;
}

}  // namespace veltrani::notes::attach_import
