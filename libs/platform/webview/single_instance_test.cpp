#include "platform/webview/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace veltrani::webview {
namespace {

class TempFolder {
 public:
  TempFolder() {
    std::string t = (std::filesystem::temp_directory_path() / "veltrani-instance-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

TEST(SingleInstance, ASecondStartKnocksAndTheFirstHearsIt) {
  TempFolder tmp;
  auto folder = tmp.path() / "io.veltrani.app";
  auto first = SingleInstance::acquire(folder);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(first->has_value());
  EXPECT_FALSE(readable((*first)->listen_fd(), 0));

  auto second = SingleInstance::acquire(folder);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(second->has_value());  // handed over

  ASSERT_TRUE(readable((*first)->listen_fd(), 2000));
  EXPECT_TRUE((*first)->accept_one());

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A restarted program must not inherit the guard.
  EXPECT_TRUE(::fcntl((*first)->listen_fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(SingleInstance, TheGuardGoesWithItsHolder) {
  TempFolder tmp;
  auto folder = tmp.path() / "app";
  {
    auto first = SingleInstance::acquire(folder);
    ASSERT_TRUE(first && first->has_value());
  }
  auto again = SingleInstance::acquire(folder);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->has_value());
}

TEST(SingleInstance, AWideFolderIsNarrowedAndAFileRefused) {
  TempFolder tmp;
  auto wide = tmp.path() / "wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0777), 0);
  ::chmod(wide.c_str(), 0777);
  auto guard = SingleInstance::acquire(wide);
  ASSERT_TRUE(guard && guard->has_value());
  struct stat st {};
  ASSERT_EQ(::stat(wide.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto file = tmp.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(SingleInstance::acquire(file));
}

}  // namespace
}  // namespace veltrani::webview
