#include "shell/serve/leftovers.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/data_dir.h"
#include "core/fsio.h"
#include "logging/log.h"

namespace veltrani::shell::serve {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSweepTarget = "veltrani_shell::serve";

void remove_entry(const fs::path& path, SweepReport& report) {
  std::error_code ec;
  fs::remove_all(path, ec);
  (ec ? report.failed : report.removed).push_back(path);
}

// Temporary files directly inside `folder`; its sub-folders are other
// stores' (or the learner's) and are not looked into.
void sweep_temporaries(const fs::path& folder, SweepReport& report) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (core::fsio::is_temp_name(it->path().filename().native())) remove_entry(it->path(), report);
  }
}

// Every entry inside `folder` (the folder itself stays).
void empty_folder(const fs::path& folder, SweepReport& report) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const auto& entry : entries) remove_entry(entry, report);
}

// A session's attachment folder outlives its file only when a deletion was
// cut between removing the one and the other: nothing can reach it again.
void sweep_orphan_attachments(const core::DataDir& data, SweepReport& report) {
  std::error_code ec;
  std::vector<fs::path> orphans;
  for (fs::directory_iterator it(data.attachments_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (!core::datadir::is_safe_file_id(name) || !it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    // Only a file that is surely gone makes an orphan: any other failure to
    // look leaves the folder alone.
    struct stat st;
    const fs::path file = data.chats_dir() / (name + ".json");
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) orphans.push_back(it->path());
  }
  for (const auto& orphan : orphans) remove_entry(orphan, report);
}

}  // namespace

SweepReport sweep_leftovers(const std::filesystem::path& data_dir) {
  const core::DataDir data(data_dir);
  SweepReport report;
  for (const fs::path& folder :
       {data.root(), data.chats_dir(), data.jobs_dir(), data.graph_dir(), data.cram_dir()}) {
    sweep_temporaries(folder, report);
  }
  empty_folder(data.attachments_dir() / ".staging", report);
  sweep_orphan_attachments(data, report);
  empty_folder(data.root() / "job-scratch", report);
  empty_folder(data.root() / ".import-staging", report);
  return report;
}

void sweep_at_start(const std::filesystem::path& data_dir) {
  SweepReport report = sweep_leftovers(data_dir);
  if (!report.removed.empty()) {
    logging::info(kSweepTarget, "removed what an earlier run left unfinished",
                  {{"count", std::to_string(report.removed.size())}});
  }
  for (const auto& path : report.failed) {
    logging::warn(kSweepTarget, "could not remove what an earlier run left unfinished", {{"path", path.string()}});
  }
}

}  // namespace veltrani::shell::serve
