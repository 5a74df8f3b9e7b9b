/*
 * Drives a DeviceStore against a real JSON file: devices are added, listed, verified, cut off and
 * revoked, and both the answers and the file are compared with exact values. The fixture gives the
 * tests a directory of their own and a clock they set by hand, so time stamps come out exact.
 * Other processes are played by a second store on the same path, a file renamed into place, a lock
 * held by hand, or real forks. The fate of a stream is followed through the token from cut_for,
 * which poll or the watch fires once the file no longer backs the device.
 */
#include "api/remote/devices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "api/testing/test_support.h"
#include "logging/log.h"
#include "platform/rt/runtime.h"

namespace veltrani::api {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kT0 = 1'700'000'000'000;  // 2023-11-14T22:13:20.000Z

class DeviceStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "remote-devices.json"; }
  // Two calls in one test stand for two writers, since both stores work on the same path. The
  // clock captures the fixture, so a store must not ask for the time after the fixture is gone.
  std::shared_ptr<DeviceStore> open() {
    return DeviceStore::with_clock(file(), [this] { return now.load(); });
  }
  // Rewrites the file as another process would: a new file renamed over it.
  void replace_file(std::string_view bytes) {
    // The new file lies in the same directory because rename cannot cross file systems. It
    // replaces the old file in one step, so a reader finds either the old or the new content, and
    // the path then leads to another inode.
    auto tmp = dir.path() / ".other.tmp";
    write_file(tmp, bytes);
    std::filesystem::rename(tmp, file());
  }

  TempDir dir;
  // Atomic because stores may read the clock on other threads, as the watch and the concurrent
  // test do their work there.
  std::atomic<std::uint64_t> now{kT0};
};

TEST(DeviceNames, ValidationTable) {
  // The limit is measured on the trimmed text: 64 letters and a space pass, 65 letters fail. The
  // row that mixes a space, a tab and the Unicode space U+2003 trims to nothing, so it gets the
  // same message as the empty name. The byte FF is not valid UTF-8 and counts as a forbidden
  // character.
  struct Case {
    std::string input;
    std::string result;  // the stored name, or the error message
    bool ok;
  } cases[] = {
      {"  Phone  ", "Phone", true},
      {"Work laptop-2.old_one", "Work laptop-2.old_one", true},
      {"T\xC3\xA9l\xC3\xA9phone \xE2\x85\xA2", "T\xC3\xA9l\xC3\xA9phone \xE2\x85\xA2", true},  // letters and a Roman numeral
      {"\xE6\x89\x8B\xE6\x9C\xBA", "\xE6\x89\x8B\xE6\x9C\xBA", true},
      {std::string(64, 'a'), std::string(64, 'a'), true},
      {std::string(64, 'a') + " ", std::string(64, 'a'), true},
      {std::string(65, 'a'), "a device name is at most 64 characters", false},
      {"", "a device name is required", false},
      {" \t\xE2\x80\x83 ", "a device name is required", false},
      {"a/b", "a device name may use letters, digits, spaces, '-', '_' and '.'", false},
      {"me@home", "a device name may use letters, digits, spaces, '-', '_' and '.'", false},
      {"two\nlines", "a device name may use letters, digits, spaces, '-', '_' and '.'", false},
      {"bad\xFF", "a device name may use letters, digits, spaces, '-', '_' and '.'", false},
  };
  for (const auto& c : cases) {
    auto got = devices::validate_name(c.input);
    if (c.ok) {
      // Stops the test on a missing value, since the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error().kind, DeviceError::Kind::InvalidName);
      EXPECT_EQ(got.error().message(), c.result);
    }
  }
}

TEST(DeviceTokens, FormAndDigest) {
  // The form is a lower-case prefix of 4 characters and exactly 64 hex digits, 68 in all. Digits
  // of either case pass, while 63 or 65 digits, an upper-case prefix or a letter outside hex fail.
  std::string hex(64, 'a');
  EXPECT_TRUE(devices::looks_like_token("vlt_" + hex));
  EXPECT_TRUE(devices::looks_like_token("vlt_" + std::string(64, 'F')));
  EXPECT_FALSE(devices::looks_like_token("vlt_" + hex.substr(1)));
  EXPECT_FALSE(devices::looks_like_token("vlt_" + hex + "a"));
  EXPECT_FALSE(devices::looks_like_token("VLT_" + hex));
  EXPECT_FALSE(devices::looks_like_token("vlt_" + hex.substr(1) + "g"));
  // A fixed value pins the digest to plain SHA-256 in lower-case hex. With another algorithm or
  // letter case, digests already stored would stop matching their tokens.
  EXPECT_EQ(devices::token_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(DeviceStoreTest, AddListRevokeAndTheFileTheyWrite) {
  auto store = open();
  EXPECT_TRUE(store->list().value().empty()) << "a missing file is an empty list";

  auto phone = store->add("  Phone  ");
  ASSERT_TRUE(phone.has_value());
  EXPECT_EQ(phone->name, "Phone");
  ASSERT_EQ(phone->token.expose().size(), 68u);
  EXPECT_TRUE(devices::looks_like_token(phone->token.expose()));
  // Issued tokens use lower-case digits although the form check takes both cases. The digest is
  // made from the text as given, so the case of each digit matters.
  EXPECT_EQ(phone->token.expose().find_first_of("ABCDEF"), std::string::npos);

  // The clash is found without regard to ASCII case, against the stored "Phone", but the message
  // quotes the name as it was asked for.
  auto dup = store->add("phone");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "a device named \"phone\" already exists");
  // Only ASCII letters fold: these two are different names.
  now = kT0 + 1;
  ASSERT_TRUE(store->add("\xC3\xB6l").has_value());
  ASSERT_TRUE(store->add("\xC3\x96l").has_value());

  // Compares the file byte for byte: two-space indent, key order, a null lastSeenAt before the
  // first use, and no newline at the end. The tokens of the second and third devices were not
  // kept, so their digests are read back from the file itself, and for these two only the text
  // around the digest is proved.
  EXPECT_EQ(read_file(file()),
            "{\n  \"devices\": [\n    {\n      \"name\": \"Phone\",\n      \"tokenSha256\": \"" +
                devices::token_hash(phone->token.expose()) +
                "\",\n      \"createdAt\": \"2023-11-14T22:13:20.000Z\",\n      \"lastSeenAt\": null\n    },\n"
                "    {\n      \"name\": \"\xC3\xB6l\",\n      \"tokenSha256\": \"" +
                nlohmann::ordered_json::parse(read_file(file()))["devices"][1]["tokenSha256"].get<std::string>() +
                "\",\n      \"createdAt\": \"2023-11-14T22:13:20.001Z\",\n      \"lastSeenAt\": null\n    },\n"
                "    {\n      \"name\": \"\xC3\x96l\",\n      \"tokenSha256\": \"" +
                nlohmann::ordered_json::parse(read_file(file()))["devices"][2]["tokenSha256"].get<std::string>() +
                "\",\n      \"createdAt\": \"2023-11-14T22:13:20.001Z\",\n      \"lastSeenAt\": null\n    }\n  ]\n}");
  EXPECT_EQ(read_file(file()).find(phone->token.expose()), std::string::npos) << "only the digest is stored";
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions. Both the list and its lock file
  // must be readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store->lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto listed = store->list().value();
  ASSERT_EQ(listed.size(), 3u);
  // Unlike the record in the file, to_json leaves out tokenSha256.
  EXPECT_EQ(core::dump_compact(listed[0].to_json()).value(),
            R"({"name":"Phone","createdAt":"2023-11-14T22:13:20.000Z","lastSeenAt":null})");

  // revoke trims and folds the name as add does, and returns the stored spelling. When nothing
  // matches, the error quotes the trimmed text.
  auto revoked = store->revoke("  PHONE ");
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(*revoked, "Phone");
  auto missing = store->revoke(" nobody ");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no device named \"nobody\"");
  ASSERT_EQ(store->list().value().size(), 2u);
  EXPECT_EQ(store->list().value()[0].name, "\xC3\xB6l") << "the others keep their order";
  EXPECT_FALSE(store->verify(phone->token.expose())) << "a revoked token is refused";
}

TEST_F(DeviceStoreTest, VerifyChecksTheFormThenTheDigestInConstantTime) {
  auto store = open();
  auto phone = store->add("Phone").value();
  const std::string token = phone.token.expose();
  auto verified = store->verify(token);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->name, "Phone");
  EXPECT_EQ(verified->token_sha256, devices::token_hash(token));

  // The prefix is copied as it is, because an upper-case prefix would already fail the form check
  // and the digest would not be reached. The cast to unsigned char is needed since toupper is
  // undefined for negative values.
  std::string upper = token.substr(0, 4);
  for (char c : token.substr(4)) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // A token whose 64 digits are all decimal has no letters to change. It would equal the original
  // and be accepted, so the check is skipped then.
  if (upper != token) {
    EXPECT_FALSE(store->verify(upper)) << "the form passes, the digest does not";
  }

  // Malformed tokens are refused before the file is looked at: an
  // unreadable file is not even noticed.
  replace_file("not json");
  // The capture starts after the file is broken, so a record here can only come from an attempt to
  // read the broken list.
  logging::ScopedCapture log;
  // In turn: one digit short (67 characters), one too many (69), the right length with another
  // prefix, and the right length with a last character that is not hex.
  for (const std::string& bad : {token.substr(0, 67), token + "0", "abc_" + token.substr(4), token.substr(0, 67) + "z"}) {
    EXPECT_FALSE(store->verify(bad));
  }
  EXPECT_TRUE(log.records().empty());
  EXPECT_FALSE(store->verify(token)) << "while the file is unreadable no token is accepted";
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message, "remote device list unreadable; refusing device tokens");
}

TEST_F(DeviceStoreTest, ADamagedDigestMatchesNothing) {
  auto store = open();
  auto phone = store->add("Phone").value();
  std::string digest = devices::token_hash(phone.token.expose());
  // The first record holds 63 of the 64 digits, the second 62 digits and two letters that are not
  // hex. A comparison that stopped at the shorter text, or passed over digits it could not read,
  // would accept the token here.
  replace_file(R"({"devices":[{"name":"Phone","tokenSha256":")" + digest.substr(0, 63) +
               R"(","createdAt":"x"},{"name":"Phone","tokenSha256":")" + digest.substr(0, 62) + "zz" +
               R"(","createdAt":"x"}]})");
  EXPECT_FALSE(store->verify(phone.token.expose()));
}

TEST_F(DeviceStoreTest, LastSeenIsWrittenAtMostOnceAMinuteAndNeverBehindAnotherWriter) {
  auto store = open();
  auto token = store->add("Phone").value().token.expose();
  auto last_seen = [&] { return store->list().value()[0].last_seen_at; };

  now = kT0 + 1000;
  ASSERT_TRUE(store->verify(token));
  EXPECT_EQ(last_seen(), "2023-11-14T22:13:21.000Z");
  // The minute runs from the last written time, not from the last request. At 59,999 ms after
  // 22:13:21.000 nothing is written, yet one millisecond later, at exactly 60,000 ms, the time
  // moves to 22:14:21.000.
  now = kT0 + 1000 + 59'999;
  ASSERT_TRUE(store->verify(token));
  EXPECT_EQ(last_seen(), "2023-11-14T22:13:21.000Z");
  now = kT0 + 1000 + 60'000;
  ASSERT_TRUE(store->verify(token));
  EXPECT_EQ(last_seen(), "2023-11-14T22:14:21.000Z");

  // Another holder of the file lock: the token is still accepted at once,
  // nothing is written, and the next request tries again.
  int fd = ::open(store->lock_path().c_str(), O_RDWR | O_CLOEXEC);
  // A flock lock belongs to the open file description, so this descriptor shuts the store out even
  // within one process. The file is opened without O_CREAT, relying on the earlier add to have
  // made it.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The last write was at kT0 + 61,000, so 139 seconds have passed and a write is due. Only the
  // held lock keeps it from happening.
  now = kT0 + 200'000;
  ASSERT_TRUE(store->verify(token));
  EXPECT_EQ(last_seen(), "2023-11-14T22:14:21.000Z");
  ::close(fd);
  // Closing the descriptor released the lock. The skipped write left the stored time alone, so a
  // write is still due one millisecond later and gives 22:13:20 plus 200.001 seconds,
  // 22:16:40.001.
  now = kT0 + 200'001;
  ASSERT_TRUE(store->verify(token));
  EXPECT_EQ(last_seen(), "2023-11-14T22:16:40.001Z");
}

TEST_F(DeviceStoreTest, AnotherWritersChangesAreSeenAndCutTheStreamsOfRemovedDevices) {
  auto server = open();
  auto other = open();  // the command line of another process, on the same file
  auto phone = other->add("Phone").value();
  auto tablet = other->add("Tablet").value();

  auto phone_device = server->verify(phone.token.expose());
  ASSERT_TRUE(phone_device) << "the server sees a device added by another writer";
  auto tablet_device = server->verify(tablet.token.expose()).value();
  auto phone_cut = server->cut_for(*phone_device);
  auto tablet_cut = server->cut_for(tablet_device);
  EXPECT_TRUE(server->cut_for(*phone_device) == phone_cut) << "one token for all of a device's streams";
  EXPECT_FALSE(phone_cut.is_cancelled());

  // Editing only another record's last-seen time cuts nothing.
  now = kT0 + 120'000;
  // The tablet was last seen at kT0, so after 120 seconds this verify really writes a new time.
  // The server's poll then meets a changed file in which both digests are the same as before.
  ASSERT_TRUE(other->verify(tablet.token.expose()));
  server->poll();
  EXPECT_FALSE(phone_cut.is_cancelled());
  EXPECT_FALSE(tablet_cut.is_cancelled());

  ASSERT_TRUE(other->revoke("phone").has_value());
  server->poll();
  EXPECT_TRUE(phone_cut.is_cancelled());
  EXPECT_FALSE(tablet_cut.is_cancelled());
  EXPECT_FALSE(server->verify(phone.token.expose()));
  // phone_device was taken before the revoke. A request that verifies just before a removal and
  // asks for its cut just after it must not get a token that nothing will fire any more.
  EXPECT_TRUE(server->cut_for(*phone_device).is_cancelled()) << "a device no longer stored gets a fired token";

  // Re-added under the same name: a new digest and a new token.
  auto again = other->add("Phone").value();
  auto again_device = server->verify(again.token.expose()).value();
  // A cut kept by name alone would hand the new Phone the token already fired for the old one and
  // end its streams at once.
  auto again_cut = server->cut_for(again_device);
  EXPECT_FALSE(again_cut.is_cancelled());
  EXPECT_FALSE(again_cut == phone_cut);
}

TEST_F(DeviceStoreTest, AnUnreadableFileEndsEveryStreamUntilItIsRepaired) {
  auto store = open();
  auto phone = store->add("Phone").value();
  auto device = store->verify(phone.token.expose()).value();
  auto cut = store->cut_for(device);
  // Taken after verify, so the bytes put back later are those of a working list.
  const std::string good = read_file(file());

  replace_file("{\"devices\": [");
  store->poll();
  EXPECT_TRUE(cut.is_cancelled());
  EXPECT_FALSE(store->verify(phone.token.expose()));
  // add and revoke must fail here instead of starting from an empty list, because writing that
  // back would lose the devices in the damaged file.
  for (auto failure : {store->list().error(), store->add("Tablet").error(), store->revoke("Phone").error()}) {
    EXPECT_EQ(failure.kind, DeviceError::Kind::Unreadable);
    EXPECT_TRUE(failure.message().starts_with("the device list is unreadable: ")) << failure.message();
  }
  EXPECT_EQ(read_file(file()), "{\"devices\": [") << "no operation rewrites a broken file";

  // This file is valid JSON, yet one record without its digest makes the whole list unreadable;
  // the record is not skipped.
  replace_file(R"({"devices":[{"name":"Phone","createdAt":"x"}]})");
  EXPECT_EQ(store->list().error().message(), "the device list is unreadable: missing field `tokenSha256`");

  // No poll is called after the repair: verify itself notices the new file. The old device record
  // then gets a live token again.
  replace_file(good);
  EXPECT_TRUE(store->verify(phone.token.expose())) << "service comes back without a restart";
  EXPECT_FALSE(store->cut_for(device).is_cancelled());
}

TEST_F(DeviceStoreTest, AReplacementOfTheSameSizeAndTimeIsStillSeen) {
  auto store = open();
  auto phone = store->add("Phone").value();
  // Makes the store read the first content, so that the later call has something old it could
  // wrongly hold on to.
  ASSERT_TRUE(store->verify(phone.token.expose()));
  std::string bytes = read_file(file());
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);

  // Re-keyed by another process: same length, and the clock did not tick.
  auto digest = devices::token_hash(phone.token.expose());
  std::string rekeyed = bytes;
  // One digest of 64 digits replaces another, so the file keeps its length.
  rekeyed.replace(rekeyed.find(digest), 64, devices::token_hash("another"));
  replace_file(rekeyed);
  // utimensat takes the access time first and the modification time second. With size and
  // modification time both equal, the store has to tell the files apart by something else, such as
  // the inode, which the rename changed.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  EXPECT_FALSE(store->verify(phone.token.expose()));
}

TEST_F(DeviceStoreTest, TheWatchEndsStreamsOfADeviceRemovedElsewhereAndStopsWithTheStore) {
  rt::Runtime rt{1, 1};
  rt::CancellationToken stop;
  auto store = open();
  auto phone = store->add("Phone").value();
  auto cut = store->cut_for(store->verify(phone.token.expose()).value());
  auto watching = devices::watch(store, rt.executor(), stop);

  // The removal goes through a second store and this test never calls poll, so only the running
  // watch can fire the token.
  ASSERT_TRUE(open()->revoke("Phone").has_value());
  // The watch works on its own schedule, so the test looks every 20 ms and gives up after 5
  // seconds instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!cut.is_cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cut.is_cancelled());

  // The watch holds a share of the store only during a pass.
  std::weak_ptr<DeviceStore> weak = store;
  // A pass under way may still hold a share at this moment, so the store can outlive the reset for
  // a while. That is why the weak pointer is waited on.
  store.reset();
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(rt.block_on(watching.join_for(5s))) << "the watch ends with its store";
  // Fired only after the join, so the watch cannot have ended because of this token.
  stop.cancel();
}

// Several processes add devices at once through their own stores; the file
// lock makes every add see the others, so none is lost.
TEST_F(DeviceStoreTest, ConcurrentAddsFromSeveralProcessesLoseNothing) {
  constexpr int kProcesses = 4, kEach = 8;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Opened after the fork, so each child takes the lock through its own descriptor. One
      // inherited from the parent would share a single lock among all of them.
      auto store = open();
      // The child reports its number of failed adds, 0 to 8, as its exit status. It leaves through
      // _exit so that it does not run the fixture's teardown or the rest of the tests.
      int failed = 0;
      for (int i = 0; i < kEach; ++i) failed += !store->add("dev-" + std::to_string(p) + "-" + std::to_string(i));
      ::_exit(failed);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The names differ by process and index, so 4 times 8 adds must leave 32 distinct ones. An add
  // that overwrote another's change would leave fewer.
  std::set<std::string> names;
  auto listed = open()->list().value();
  for (const auto& d : listed) names.insert(d.name);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kProcesses * kEach));
}

// Requests verify and cut on many threads while devices come and go.
TEST_F(DeviceStoreTest, ConcurrentVerifyCutAndRevoke) {
  auto store = open();
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) tokens.push_back(store->add("dev" + std::to_string(i)).value().token.expose());
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!done) {
        // Threads 0 and 2 take the even devices, 1 and 3 the odd ones, so two threads use each
        // token at the same time. The even ones are revoked meanwhile.
        for (std::size_t i = t % 2; i < tokens.size(); i += 2) {
          // The device may be revoked between the two calls, so cut_for has to cope with a record
          // that is already stale. Its result does not matter here.
          if (auto d = store->verify(tokens[i])) (void)store->cut_for(*d);
        }
        store->poll();
      }
    });
  }
  for (int i = 0; i < 8; i += 2) ASSERT_TRUE(store->revoke("dev" + std::to_string(i)).has_value());
  done = true;
  // The threads use locals of this test by reference, so they must end before those go away.
  for (auto& th : threads) th.join();
  for (std::size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(store->verify(tokens[i]).has_value(), i % 2 == 1);
}

}  // namespace
}  // namespace veltrani::api
