/*
 * Checks the file helpers against a real directory, judging them by the modes, contents and
 * listings they leave on disk. The fixture gives each test an empty directory and a fixed umask,
 * and its helpers look at the outcome through stat and ifstream, not through the code under test.
 * Whole and chunked writes come first, then temporary names, lock files, mode narrowing and
 * reading.
 */
#include "core/fsio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace veltrani::core {
namespace {

namespace fs = std::filesystem;

class FsioTest : public testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process. Pinning it keeps expected modes such as 0644 and
    // 0755 independent of the shell that starts the tests.
    old_mask_ = ::umask(022);
    // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/veltrani-fsio-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::umask(old_mask_);
    // With an error_code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type but keeps setuid, setgid and sticky, so a stray special bit fails a
    // comparison too.
    return st.st_mode & 07777;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> entries(const fs::path& d) const {
    std::vector<std::string> out;
    // Names with a leading dot are listed as well, so a leftover temporary file shows up. The
    // iterator promises no order, hence the sort.
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  mode_t old_mask_ = 0;
};

TEST_F(FsioTest, ModesOfBothWritesIgnoreTheOldFile) {
  struct Case {
    bool secret;
    unsigned old_mode, file_mode, parent_mode;
  };
  // Each old mode is the one the other kind of write produces, so a second write that kept the old
  // file's mode would fail.
  const Case cases[] = {
      {false, 0600, 0644, 0755},
      {true, 0644, 0600, 0700},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Neither "caseN" nor "sub" exists yet: the first write has to create both, and both levels
    // are checked.
    fs::path target = dir_ / ("case" + std::to_string(n++)) / "sub" / "f.json";
    auto first = c.secret ? fsio::atomic_write_secret(target, "old") : fsio::atomic_write(target, "old");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(mode_of(target.parent_path()), c.parent_mode);
    EXPECT_EQ(mode_of(target.parent_path().parent_path()), c.parent_mode);
    ASSERT_EQ(::chmod(target.c_str(), c.old_mode), 0);
    auto second = c.secret ? fsio::atomic_write_secret(target, "new") : fsio::atomic_write(target, "new");
    ASSERT_TRUE(second);
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(mode_of(target), c.file_mode);
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"f.json"});
  }
}

TEST_F(FsioTest, FailedRenameLeavesNoTemporaryFile) {
  fs::path target = dir_ / "is-a-folder";
  fs::create_directory(target);
  auto r = fsio::atomic_write(target, "x");
  ASSERT_FALSE(r);
  // rename cannot put a file over a directory; its errno must reach the caller unchanged.
  EXPECT_EQ(r.error().code, EISDIR);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"is-a-folder"});
}

// A replacement in chunks: the target changes only on commit, a dropped
// one leaves nothing behind, and a spent one refuses more.
TEST_F(FsioTest, ReplacementInChunksTouchesTheTargetOnlyOnCommit) {
  fs::path target = dir_ / "sub" / "f.json";
  ASSERT_TRUE(fsio::atomic_write(target, "old"));
  {
    auto dropped = fsio::Replacement::begin(target, false);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->append("never "));
    ASSERT_TRUE(dropped->append("seen"));
    // The target and the temporary file, which sits in the same directory.
    EXPECT_EQ(entries(target.parent_path()).size(), 2u);
    EXPECT_EQ(slurp(target), "old");
  }
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"f.json"});

  auto replacement = fsio::Replacement::begin(target, false);
  ASSERT_TRUE(replacement);
  // Only the moved-to object is used from here on, so the move must carry the unfinished file with
  // it.
  auto moved = std::move(*replacement);
  ASSERT_TRUE(moved.append("new "));
  // An empty chunk succeeds and adds nothing.
  ASSERT_TRUE(moved.append(""));
  ASSERT_TRUE(moved.append("text"));
  ASSERT_TRUE(moved.commit());
  EXPECT_EQ(slurp(target), "new text");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"f.json"});
  EXPECT_FALSE(moved.append("more"));
  EXPECT_FALSE(moved.commit());
  EXPECT_EQ(slurp(target), "new text");

  fs::path folder = dir_ / "is-a-folder";
  fs::create_directory(folder);
  auto over_folder = fsio::Replacement::begin(folder, false);
  ASSERT_TRUE(over_folder);
  ASSERT_TRUE(over_folder->append("x"));
  auto failed = over_folder->commit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EISDIR);
  // `over_folder` is still alive here, so the failed commit itself has removed the temporary file,
  // not the destructor.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"is-a-folder", "sub"}));
}

TEST_F(FsioTest, PathWithoutFileName) {
  // The last component is "..", so the parent is "made". The call fails, yet that directory has
  // been created and stays, empty.
  fs::path target = dir_ / "made" / "..";
  auto r = fsio::Replacement::begin(target, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path has no file name");
  EXPECT_TRUE(fs::is_directory(dir_ / "made"));
  EXPECT_TRUE(fs::is_empty(dir_ / "made"));
}

TEST_F(FsioTest, TemporaryNameForm) {
  // The byte 0xff cannot occur in UTF-8; the temporary name carries U+FFFD (ef bf bd) in its
  // place.
  fs::path target = dir_ / "name\xff.json";
  auto file = fsio::Replacement::begin(target, false);
  ASSERT_TRUE(file);
  const auto listed = entries(dir_);
  // Nothing has been committed, so the one entry is the temporary file.
  ASSERT_EQ(listed.size(), 1u);
  const std::string& name = listed[0];
  EXPECT_TRUE(name.starts_with(".name\xef\xbf\xbd.json.")) << name;
  EXPECT_TRUE(fsio::is_temp_name(name));
  // Sixteen lower-case hex digits and a final ".tmp" are needed: upper case, fifteen digits or one
  // trailing character is refused.
  const std::pair<const char*, bool> names[] = {
      {".chat_x.json.0123456789abcdef.tmp", true},
      {".chat_x.json.0123456789ABCDEF.tmp", false},
      {".chat_x.json.0123456789abcde.tmp", false},
      {"chat_x.json", false},
      {".x.json.0123456789abcdef.tmpx", false},
  };
  for (auto [n, want] : names) EXPECT_EQ(fsio::is_temp_name(n), want) << n;
}

TEST_F(FsioTest, LockFileIsNarrowedUntouchedAndCloseOnExec) {
  fs::path path = dir_ / "locks" / ".serve.lock";
  fs::create_directories(path.parent_path());
  { std::ofstream(path) << "pid 42"; }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto lock = fsio::open_lock_file(path);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(mode_of(path), 0600u);
  // Opening must not truncate: the earlier text survives while the mode goes from 0644 to 0600.
  EXPECT_EQ(slurp(path), "pid 42");
  // Without this flag an exec'd child would keep the descriptor, and with it the lock.
  EXPECT_TRUE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);

  auto fresh = fsio::open_lock_file(dir_ / "new" / "a.lock");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(mode_of(dir_ / "new" / "a.lock"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "new"), 0700u);

  // flock is held per open file description: a second open contends.
  auto other = fsio::open_lock_file(path);
  ASSERT_TRUE(other);
  ASSERT_EQ(lock->try_lock(), true);
  EXPECT_EQ(other->try_lock(), false);
  // `lock` stays open, so the success below comes from the unlock and not from a close.
  lock->unlock();
  EXPECT_EQ(other->try_lock(), true);
}

TEST_F(FsioTest, NarrowingOnlyWidensNothing) {
  struct Case {
    bool folder;
    unsigned before, after;
  };
  // Group and other bits are cleared and the owner's are kept: 0604 becomes 0600, while 0400 stays
  // 0400 and gains no write bit.
  const Case cases[] = {
      {true, 0755, 0700}, {true, 0700, 0700}, {false, 0640, 0600}, {false, 0400, 0400}, {false, 0604, 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path p = dir_ / ("p" + std::to_string(n++));
    if (c.folder) {
      fs::create_directory(p);
    } else {
      std::ofstream(p) << "x";
    }
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    auto r = c.folder ? fsio::create_private_dir(p) : fsio::narrow_file_to_owner(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(mode_of(p), c.after) << p;
  }
  // Missing ancestors are made owner-only; existing ones are left alone.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(fsio::create_private_dir(dir_ / "a" / "b"));
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir_), 0755u);
}

TEST_F(FsioTest, ReadFile) {
  auto missing = fsio::read_file(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  auto folder = fsio::read_file(dir_);
  ASSERT_FALSE(folder);
  // A directory can be opened for reading; it is the read that gives EISDIR.
  EXPECT_EQ(folder.error().code, EISDIR);
  std::string big(200'000, 'q');
  ASSERT_TRUE(fsio::atomic_write(dir_ / "big", big));
  EXPECT_EQ(fsio::read_file(dir_ / "big").value(), big);
  // Files whose size stat cannot tell (procfs) are read to the end.
  EXPECT_FALSE(fsio::read_file("/proc/self/status").value().empty());
}

}  // namespace
}  // namespace veltrani::core
