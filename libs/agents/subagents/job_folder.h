// JobFolder: one job's private working folder (mode 0700, a random name)
// under the jobs' scratch folder, removed with everything in it when the
// JobFolder goes, whichever way the job ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace veltrani::agents::subagents {

class JobFolder {
 public:
  // Creates `root` (0700) when missing, then "job-XXXXXX" inside it; the
  // error is the operating system's text.
  static std::expected<JobFolder, std::string> create(const std::filesystem::path& root);

  JobFolder(JobFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  JobFolder& operator=(JobFolder&&) = delete;
  JobFolder(const JobFolder&) = delete;
  ~JobFolder();

  // Absolute.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit JobFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace veltrani::agents::subagents
