/*
 * Tests the data-folder lock, the device commands and the check on loopback addresses. The first
 * two work on real temporary folders; run captures a command's output in memory so that the exact
 * text and exit code can be compared. The device test is one sequence on one folder, so its later
 * steps depend on the device added earlier.
 */
#include "shell/serve/serve.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "api/testing/test_support.h"
#include "shell/serve/lock.h"

namespace veltrani::shell::serve {
namespace {

using Scratch = api::testing::TempDir;

// What `run_device_action` writes, and its exit code.
std::pair<int, std::string> run(const std::filesystem::path& data, Action action) {
  ServeCommand command;
  command.data_dir = data;
  command.action = std::move(action);
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  int code = run_device_action(command, out);
  // The stream sets `text` and `size` only on a flush or close, so it is closed before they are
  // read. The buffer then belongs to the caller, hence the free.
  std::fclose(out);
  std::string written(text, size);
  std::free(text);
  return {code, written};
}

TEST(DataDirLock, OneHolderAtATimeAndALeftoverFileBlocksNothing) {
  Scratch dir;
  {
    auto first = lock_data_dir(dir.path());
    ASSERT_TRUE(first.has_value());
    // Both attempts come from one process, so the test also demands that a holder excludes others
    // within its own process. The block's end releases the first lock before the file is tried
    // again.
    auto second = lock_data_dir(dir.path());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, LockError::Kind::Busy);
    EXPECT_EQ(second.error().message(),
              "another Veltrani (a running server or the app) is already using " + dir.path().string());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".serve.lock")) << "never deleted";
  EXPECT_TRUE(lock_data_dir(dir.path()).has_value()) << "a lock file left behind blocks nothing";

  // A regular file stands where the folder should be, so the lock file cannot be opened: that is
  // Io, not Busy. Only the start of the message is compared, as the system's error text follows
  // it.
  std::ofstream(dir.path() / "file") << "x";
  auto io = lock_data_dir(dir.path() / "file");
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().kind, LockError::Kind::Io);
  EXPECT_TRUE(io.error().message().starts_with("could not open the data-dir lock " +
                                               (dir.path() / "file" / ".serve.lock").string() + ": "))
      << io.error().message();
}

TEST(DeviceCommands, ReportsAndErrorsGoToTheWriter) {
  Scratch dir;
  EXPECT_EQ(run(dir.path(), {Action::Kind::List, ""}),
            std::make_pair(0, std::string("No devices. Add one with: veltrani --serve --add-device <name>\n")));

  auto [code, added] = run(dir.path(), {Action::Kind::Add, " Phone "});
  EXPECT_EQ(code, 0);
  const std::string head = "Added device \"Phone\". Its token (shown ONCE \xE2\x80\x94 copy it now):\n\n  ";
  ASSERT_TRUE(added.starts_with(head)) << added;
  // Only the token's length is checked: exactly 68 characters must lie between the head and this
  // closing text.
  EXPECT_EQ(added.substr(head.size() + 68),
            "\n\nEnter it in Settings \xE2\x86\x92 Advanced \xE2\x86\x92 Remote server on that device.\n");

  auto [listed_code, listed] = run(dir.path(), {Action::Kind::List, ""});
  EXPECT_EQ(listed_code, 0);
  EXPECT_TRUE(listed.starts_with("Phone\tcreated 20")) << listed;
  EXPECT_TRUE(listed.ends_with("Z\tlast seen never\n")) << listed;

  // Names clash regardless of case, and the error repeats the name as typed. The revoke at the end
  // instead reports the stored spelling, "Phone" for " PHONE".
  EXPECT_EQ(run(dir.path(), {Action::Kind::Add, "phone"}),
            std::make_pair(1, std::string("a device named \"phone\" already exists\n")));
  EXPECT_EQ(run(dir.path(), {Action::Kind::Add, ""}), std::make_pair(1, std::string("a device name is required\n")));
  EXPECT_EQ(run(dir.path(), {Action::Kind::Revoke, "tablet"}),
            std::make_pair(1, std::string("no device named \"tablet\"\n")));
  EXPECT_EQ(run(dir.path(), {Action::Kind::Revoke, " PHONE"}),
            std::make_pair(0, std::string("Revoked device \"Phone\". Its token no longer works.\n")));
}

// The ChatGPT account's test stand-ins: anything that could carry the
// account's tokens off the machine, or to a peer chosen by a resolver, is
// refused.
TEST(ChatGptStandIns, OnlyPlainHttpOnALoopbackAddressIsTaken) {
  struct Case {
    std::string_view url;
    bool taken;
  };
  const Case cases[] = {
      {"http://127.0.0.1:41234", true},
      {"http://127.0.0.1:41234/backend-api", true},
      {"http://127.3.4.5/", true},
      {"http://[::1]:8080/backend-api", true},
      {"HTTP://127.0.0.1:9", true},
      {"https://127.0.0.1:41234", false},
      {"ftp://127.0.0.1/", false},
      {"http://localhost:41234", false},
      {"http://127.0.0.1.example.org/", false},
      {"http://127.1:41234", false},
      {"http://10.0.0.7:80", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://0.0.0.0:80", false},
      {"http://user:pw@127.0.0.1:41234", false},
      {"http://@127.0.0.1:41234", false},
      {"http://127.0.0.1:41234/?next=x", false},
      {"http://127.0.0.1:41234/#frag", false},
      {"//127.0.0.1:41234", false},
      {"127.0.0.1:41234", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_stand_in(c.url), c.taken) << c.url;
  }
}

}  // namespace
}  // namespace veltrani::shell::serve
