// Test helpers for the attachment store (test-only header): a scratch
// folder, a store over it with predictable ids, and the outside digest tool.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/data_dir.h"
#include "core/random.h"
#include "store/attachstore/store.h"

namespace veltrani::store::attachstore::testing {

namespace fs = std::filesystem;

// Counter bytes, so that ids are distinct and predictable; fails while
// `fail` is set.
class CountingRandom final : public core::RandomSource {
 public:
  bool fail = false;
  std::expected<void, core::IoError> fill(std::span<std::byte> out) override {
    if (fail) return std::unexpected(core::IoError::custom("the random source is gone"));
    for (auto& b : out) b = static_cast<std::byte>(next_++);
    return {};
  }

 private:
  unsigned next_ = 1;
};

// A scratch folder, on tmpfs when the machine has one (flushing to the
// disk costs nothing there, and the big trees stay in memory).
class Scratch {
 public:
  Scratch() {
    fs::path base = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                    : fs::temp_directory_path();
    std::string tmpl = (base / "veltrani-attach-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& root() const { return root_; }
  fs::path operator/(std::string_view rel) const { return root_ / rel; }

  fs::path file(std::string_view rel, std::string_view bytes) const {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // `count` empty files in `rel` named `prefix` and a zero-padded number
  // of `width` digits, made by plain system calls (big trees need speed).
  fs::path empty_files(std::string_view rel, int count, std::string_view prefix, std::size_t width) const {
    auto dir = this->dir(rel);
    for (int i = 0; i < count; ++i) {
      std::string n = std::to_string(i);
      auto p = dir / (std::string(prefix) + std::string(width > n.size() ? width - n.size() : 0, '0') + n);
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0) << p;
      ::close(fd);
    }
    return dir;
  }
  // A file of `size` zero bytes that takes no room.
  fs::path sparse(std::string_view rel, std::uint64_t size) const {
    auto p = file(rel, "");
    fs::resize_file(p, size);
    return p;
  }
  fs::path dir(std::string_view rel) const {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  fs::path link(std::string_view rel, const fs::path& target) const {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return p;
  }
  fs::path fifo(std::string_view rel) const {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }

 private:
  fs::path root_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Skip entries as "path reason" lines, for readable comparisons.
inline std::vector<std::string> skips(const std::vector<Skipped>& list) {
  static constexpr std::string_view kNames[] = {"too_large", "junk", "hidden", "cap", "unreadable"};
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.path + " " + std::string(kNames[static_cast<int>(s.reason)]));
  return out;
}

// The digest coreutils' sha256sum gives for a file.
inline std::string sha256sum(const fs::path& p) {
  std::string command = "sha256sum < '" + p.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, pipe) != nullptr ? std::string(buf) : std::string();
  ::pclose(pipe);
  return out.substr(0, 64);
}

class StoreTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kSession = "chat_1";

  Scratch scratch;
  CountingRandom random;
  core::FixedClock clock = core::FixedClock::at_millis(1700000000000);
  core::DataDir data{scratch / "data"};
  AttachmentStore store{data, random, clock};

  fs::path src(std::string_view rel) const { return scratch / "src" / rel; }
  fs::path session_dir(std::string_view session = kSession) const { return store.root() / session; }

  Batch begin(AttachCaps caps = {}, std::string_view session = kSession) {
    auto b = store.begin(session, caps);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    return std::move(*b);
  }

  // Adds each path, expecting success.
  void add(Batch& batch, std::initializer_list<fs::path> paths) {
    for (const auto& p : paths) {
      auto ok = batch.add_path(p.string());
      EXPECT_TRUE(ok) << p << ": " << (ok ? "" : ok.error());
    }
  }

  Committed commit(Batch&& batch, const std::vector<Attachment>& existing = {}) {
    auto c = std::move(batch).commit(existing, "2024-01-02T03:04:05.006Z");
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : Committed{};
  }
};

}  // namespace veltrani::store::attachstore::testing
