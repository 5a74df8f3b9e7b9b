/*
 * Identifies files through stat and holds the latest derived view and the latest answer text under
 * one mutex. A caller probes the files, asks for the view under those probes and, on a miss,
 * derives it and hands it in with the same probes. Shared pointers are copied out under the lock,
 * so a reader keeps its result when another thread replaces it.
 */
#include "api/graph_kept.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "store/graph/format.h"

namespace veltrani::api {

FileProbe FileProbe::of(const std::filesystem::path& path) {
  FileProbe probe;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Anything but a plain absence (a folder on the way, no permission) is
    // left to the read to report.
    if (errno == ENOENT) probe.kind = Kind::Missing;
    return probe;
  }
  // A folder or device stays Other, which keepable refuses.
  if (!S_ISREG(st.st_mode)) return probe;
  probe.kind = Kind::File;
  probe.dev = static_cast<std::uint64_t>(st.st_dev);
  probe.ino = static_cast<std::uint64_t>(st.st_ino);
  probe.size = static_cast<std::uint64_t>(st.st_size);
  probe.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  probe.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return probe;
}

bool FileProbe::keepable(std::chrono::nanoseconds window) const {
  if (kind == Kind::Missing) return true;
  if (kind != Kind::File) return false;
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The later stamp counts. With a window of one second, a file changed 0.4 s ago is refused, and
  // so is one stamped in the future, where the difference is negative.
  return now - std::max(mtime_ns, ctime_ns) >= window.count();
}

GraphFiles probe_graph_files(const store::GraphStore& graph) {
  return {FileProbe::of(graph.dir() / store::format::kStampFile), FileProbe::of(graph.nodes_path()),
          FileProbe::of(graph.chains_path())};
}

bool KeptMap::trusts(const GraphFiles& files) const {
  return std::ranges::all_of(files, [&](const FileProbe& f) { return trusts(f); });
}

std::shared_ptr<const KeptView> KeptMap::view(const GraphFiles& files) const {
  std::lock_guard lock(mu_);
  return view_ && files_ == files ? view_ : nullptr;
}

void KeptMap::keep_view(const GraphFiles& files, std::shared_ptr<const KeptView> view) {
  std::lock_guard lock(mu_);
  files_ = files;
  view_ = std::move(view);
}

// Handed out without comparing its inputs; the caller has to ask written_from before using it.
std::shared_ptr<const KeptText> KeptMap::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

void KeptMap::keep_text(std::shared_ptr<const KeptText> text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

}  // namespace veltrani::api
