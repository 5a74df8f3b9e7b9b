/*
 * Exercises the updater from base64 decoding up to a full download, with signatures made by
 * minisign, archives made by tar and a loopback HTTPS host. Most checks are tables of cases that
 * pair an input with words the error text must hold, so a refusal for the wrong reason fails too.
 * The fixtures build on each other's subject: signatures, unpacking, installing, then the updater
 * over the network. Each fixture object has its own temporary folder, and its SetUp skips or fails
 * the test when the tools are absent.
 */
#include "platform/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <future>

#include "fakes/release_host.h"
#include "platform/rt/runtime.h"
#include "platform/updater/minisign.h"
#include "platform/updater/testing/signing.h"

namespace veltrani::updater {
namespace {

namespace fs = std::filesystem;
using testing::make_key;
using testing::make_package;
using testing::read_file;
using testing::run;
using testing::sign;
using testing::TempDir;
using testing::write_file;

// Without the tools a local run skips; under CI a missing tool fails.
#define REQUIRE_TOOLS()                                                          \
  do {                                                                           \
    if (!testing::tools_present()) {                                             \
      if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") {       \
        FAIL() << "minisign and tar are needed (scripts/packages.txt)";          \
      }                                                                          \
      GTEST_SKIP() << "minisign or tar missing";                                 \
    }                                                                            \
  } while (0)

// Covers both directions of strictness: what must decode, and near misses that a lenient decoder
// would accept.
TEST(Base64, IsReadStrictly) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  // "QQ==" carries 12 bits for one byte, so the last 4 must be zero. R is one above Q and sets the
  // lowest of them: a lenient decoder would read "QR==" as "A" as well, giving one byte two
  // spellings. "QUJ=" does the same with the 2 spare bits of a two-byte group.
  const Case cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"QR==", std::nullopt},      // spare bits set
      {"QUJ=", std::nullopt},      // spare bits set
      {"QQ=", std::nullopt},       // length
      {"Q===", std::nullopt},      // too much padding
      {"QQ==QUJD", std::nullopt},  // padding inside
      {"QUJD\n", std::nullopt},
      {"QU JD", std::nullopt},
      {"QU-D", std::nullopt},  // the URL alphabet
      {"QU_D", std::nullopt},
  };
  // Compares optionals, so the empty text must give an empty string, not the absent value that
  // stands for a refusal.
  for (const auto& c : cases) EXPECT_EQ(minisign::decode_base64(c.text), c.bytes) << c.text;
}

// A tab separates fields as a space does, and the same version named twice is accepted.
// "myversion:1.2.0" must not count, which rules out a plain search for "version:" inside the
// comment.
TEST(SignedVersion, IsTheVersionFieldOfTheTrustedComment) {
  EXPECT_EQ(minisign::signed_version("timestamp:1 file:x version:1.2.0").value(), "1.2.0");
  EXPECT_EQ(minisign::signed_version("version:1.2.0\tversion:1.2.0").value(), "1.2.0");
  EXPECT_EQ(minisign::signed_version("timestamp:1 file:x").value(), std::nullopt);
  EXPECT_EQ(minisign::signed_version("myversion:1.2.0").value(), std::nullopt);
  EXPECT_TRUE(minisign::signed_version("version:1.2.0 version:1.3.0").error().is_signature());
}

// Provides two unrelated key pairs, so that a signature that is valid in itself can be checked
// against the wrong key.
class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS();
    key = make_key(dir.path(), "release");
    other = make_key(dir.path(), "other");
  }
  TempDir dir;
  testing::TestKey key, other;
  // The explicit length of 26 keeps the zero byte and what follows; built from the literal alone,
  // the string would end after "a package".
  const std::string package = std::string("a package\0with a zero byte", 26);
};

// Each case differs from a good one in a single respect, so the expected words point at the one
// check that has to catch it.
TEST_F(Signatures, OnlyTheRightKeyOverTheRightBytesAndVersionVerifies) {
  const std::string changed = [&] {
    std::string c = package;
    // Flips one bit and keeps the length: the "a" at index 3 becomes a backquote.
    c[3] ^= 0x01;
    return c;
  }();
  // The trusted comment rewritten after signing: its global signature no
  // longer holds.
  const std::string good = sign(key, dir.path(), package, "version:1.2.0");
  // Edits the decoded signature file and encodes it again in the table below. The 13 replaced
  // characters are exactly "version:1.2.0", so the file keeps its form and the signature over the
  // data still holds. The case then asks for 1.2.1, which the rewritten comment does name; only
  // the global signature is left to refuse it.
  std::string retitled = *minisign::decode_base64(good);
  retitled.replace(retitled.find("version:1.2.0"), 13, "version:1.2.1");
  struct Case {
    std::string name;
    std::string pubkey;
    std::string signature;
    std::string data;
    std::optional<std::string_view> version;
    // No fault means the case must verify.
    std::optional<std::string> fault;  // words the error text holds
  };
  // White space is accepted around the configured key but not after the feed's signature, as the
  // two cases with a line break show. The case without a version passes an empty optional, which
  // turns the version comparison off. Cutting the 152-character key to 151 leaves a length that is
  // not a multiple of four.
  const Case cases[] = {
      {"prehashed", key.pubkey_setting, good, package, "1.2.0", std::nullopt},
      {"legacy", key.pubkey_setting, sign(key, dir.path(), package, "version:1.2.0", true), package, "1.2.0",
       std::nullopt},
      {"key with white space around it", "  " + key.pubkey_setting + "\n", good, package, "1.2.0", std::nullopt},
      {"one changed byte", key.pubkey_setting, good, changed, "1.2.0", "does not match"},
      {"legacy, one changed byte", key.pubkey_setting, sign(key, dir.path(), package, "version:1.2.0", true), changed,
       "1.2.0", "does not match"},
      {"other key", key.pubkey_setting, sign(other, dir.path(), package, "version:1.2.0"), package, "1.2.0",
       "another key"},
      {"other version", key.pubkey_setting, sign(key, dir.path(), package, "version:1.3.0"), package, "1.2.0",
       "names version 1.3.0, not 1.2.0"},
      {"no version", key.pubkey_setting, sign(key, dir.path(), package, "timestamp:1"), package, "1.2.0",
       "names no version"},
      {"no version, none required", key.pubkey_setting, sign(key, dir.path(), package, "timestamp:1"), package,
       std::nullopt, std::nullopt},
      {"trusted comment rewritten", key.pubkey_setting, testing::base64(retitled), package, "1.2.1",
       "trusted comment"},
      {"signature not base64", key.pubkey_setting, "not base64!", package, "1.2.0", "not valid base64"},
      {"signature with a line break", key.pubkey_setting, good + "\n", package, "1.2.0", "not valid base64"},
      {"signature not text", key.pubkey_setting, testing::base64("\xff\xfe untrusted"), package, "1.2.0",
       "not valid text"},
      {"signature not minisign", key.pubkey_setting, testing::base64("hello\n"), package, "1.2.0",
       "not a minisign signature"},
      {"key not base64", "&&&&", good, package, "1.2.0", "not valid base64"},
      {"key of white space", " \t ", good, package, "1.2.0", "no public key"},
      {"key of 151 characters", key.pubkey_setting.substr(0, 151), good, package, "1.2.0", "not valid base64"},
      {"other key configured", other.pubkey_setting, good, package, "1.2.0", "another key"},
  };
  for (const auto& c : cases) {
    auto verified = minisign::verify(c.pubkey, c.signature, c.data, c.version);
    if (!c.fault) {
      EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error().message();
      continue;
    }
    ASSERT_FALSE(verified.has_value()) << c.name;
    // Holds for faults in the configured key as well: a malformed setting counts as a signature
    // error, not a configuration error.
    EXPECT_TRUE(verified.error().is_signature()) << c.name;
    EXPECT_NE(verified.error().message().find(*c.fault), std::string::npos) << c.name << ": " << verified.error().message();
  }
  // The 151-character case above rests on this length; with another one it would no longer cut off
  // exactly one character.
  EXPECT_EQ(key.pubkey_setting.size(), 152u);
}

// The tree of `folder` as "path type" lines, sorted.
std::vector<std::string> listing(const fs::path& folder) {
  // Lists names and kinds but not contents, so two equal listings show that nothing was added,
  // removed or turned into another kind. Tests that care about the bytes read the file as well.
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    // Asks about the entry itself, not what a link points to. The iterator does not walk into
    // linked folders by default, so a link takes one line.
    auto status = it->symlink_status();
    std::string kind = fs::is_symlink(status) ? "link" : fs::is_directory(status) ? "dir" : "file";
    out.push_back(it->path().lexically_relative(folder).string() + " " + kind);
  }
  // Directory order is unspecified; sorting makes listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// pack builds archives that a careful packer would not, and unpack runs the function under test on
// them in a folder of its own.
class Unpacking : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_TOOLS(); }

  // Packs what `prepare` made in a fresh folder with the tar arguments.
  std::string pack(const std::function<void(const fs::path&)>& prepare, const std::string& tar_args) {
    // Tests call pack several times; the counter gives each call its own source folder and
    // archive.
    static int counter = 0;
    auto tree = dir.path() / ("src-" + std::to_string(++counter));
    fs::create_directories(tree);
    prepare(tree);
    auto out = dir.path() / ("p-" + std::to_string(counter) + ".tar.gz");
    // The archive name goes in after the first word of `tar_args`, so that word must end in "f":
    // "-czf a" becomes "tar -czf <out> a". What follows the first space is passed on as it is,
    // after the archive name.
    run("cd " + tree.string() + " && tar " + tar_args.substr(0, tar_args.find(' ')) + " " + out.string() + " " +
        tar_args.substr(tar_args.find(' ') + 1));
    return read_file(out);
  }

  std::expected<void, UpdaterError> unpack(std::string_view package, const fs::path& into, UnpackLimits limits = {}) {
    fs::create_directories(into);
    // unpack_tar_gz works relative to an open folder rather than a path, so the folder has to
    // exist before this call. The caller keeps the descriptor and closes it after the call.
    int fd = ::open(into.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    auto result = unpack_tar_gz(package, fd, limits);
    ::close(fd);
    return result;
  }

  TempDir dir;
};

// Each archive is unpacked into a "tree" folder inside a folder of its own, which leaves a place
// next to the tree where an escaping member would show.
TEST_F(Unpacking, UnsafeMembersAreRefusedAndNothingLandsOutside) {
  auto file_x = [](const fs::path& t) { write_file(t / "x", "x"); };
  struct Case {
    std::string name;
    std::string package;
    std::string fault;
  };
  // The files on disk are harmless; --transform renames them inside the archive, and -P stops tar
  // from stripping a leading "/" or "..". "a/../../x" begins like an inner path, but its first
  // ".." only undoes "a" and the second leaves the tree. In the "through it" case the link target
  // lies inside the tree, yet writing via/x through the link is still refused. The sparse file
  // makes a small archive whose member counts as 4 GiB against the limit.
  const std::vector<Case> cases = {
      {"parent path", pack(file_x, "-czPf --transform=s,^x$,../x, x"), "unsafe path: ../x"},
      {"inner parent path", pack(file_x, "-czPf --transform=s,^x$,a/../../x, x"), "unsafe path"},
      {"absolute path",
       pack(file_x, "-czPf --transform=s,^x$,/etc/veltrani-updater-test-x, x"), "unsafe path: /etc/"},
      {"link to /", pack([](const fs::path& t) { fs::create_symlink("/", t / "root"); }, "-czf root"),
       "leads out of the tree"},
      {"link up and out",
       pack([](const fs::path& t) {
              fs::create_directories(t / "a");
              fs::create_symlink("../../x", t / "a" / "up");
            },
            "-czf a"),
       "leads out of the tree"},
      {"link then a member through it",
       pack([](const fs::path& t) {
              fs::create_directories(t / "real");
              fs::create_symlink("real", t / "via");
              write_file(t / "x", "x");
            },
            "-czPf --transform=s,^x$,via/x, via x"),
       "through a link"},
      {"fifo", pack([](const fs::path& t) { ::mkfifo((t / "pipe").c_str(), 0644); }, "-czf pipe"),
       "device, fifo or socket"},
      {"hard link",
       pack([](const fs::path& t) {
              write_file(t / "x", "x");
              // Two names for one file make tar store the second one as a hard link member, which
              // is what the case needs.
              fs::create_hard_link(t / "x", t / "y");
            },
            "-czf x y"),
       "hard link"},
      {"4 GiB sparse member",
       pack([](const fs::path& t) { run("truncate -s 4G " + (t / "big").string()); }, "-czSf big"),
       "more than the limit"},
      {"plain tar, not gzip", pack(file_x, "-cf x"), "not a gzip-compressed tar"},
      {"gzip of no tar", [&] {
         // A sound gzip stream whose contents are not a tar, so the fault has to come from the tar
         // layer.
         write_file(dir.path() / "plain", "just text");
         run("gzip -kf " + (dir.path() / "plain").string());
         return read_file(dir.path() / "plain.gz");
       }(), "tar"},
      {"not an archive", "garbage bytes", "tar"},
  };
  for (const auto& c : cases) {
    auto into = dir.path() / ("into-" + c.name);
    auto unpacked = unpack(c.package, into / "tree");
    ASSERT_FALSE(unpacked.has_value()) << c.name;
    EXPECT_EQ(unpacked.error().kind, UpdaterError::Kind::Install) << c.name;
    EXPECT_NE(unpacked.error().message().find(c.fault), std::string::npos) << c.name << ": " << unpacked.error().message();
    // "../x" seen from into/tree is into/x, so this is where an escaped parent path would land.
    EXPECT_FALSE(fs::exists(into / "x")) << c.name;
  }
  EXPECT_FALSE(fs::exists("/etc/veltrani-updater-test-x"));
}

// Also shows what must survive: an empty folder, and a relative link whose target stays in the
// tree.
TEST_F(Unpacking, ATreeUnpacksWithModesNarrowedAndInnerLinksKept) {
  auto package = pack(
      [](const fs::path& t) {
        // The modes are wider than an installed file may have: 04755 carries the set-user-ID bit
        // and 0666 lets others write. They must come out as 0755 and 0644.
        write_file(t / "bin" / "tool", "#!/bin/sh\n", 04755);
        write_file(t / "share" / "v1" / "data", "data", 0666);
        fs::create_symlink("v1", t / "share" / "current");
        fs::create_directories(t / "empty");
      },
      "-czf .");
  auto into = dir.path() / "tree";
  ASSERT_TRUE(unpack(package, into).has_value());
  EXPECT_EQ(listing(into), (std::vector<std::string>{"bin dir", "bin/tool file", "empty dir", "share dir",
                                                      "share/current link", "share/v1 dir", "share/v1/data file"}));
  struct stat st{};
  ASSERT_EQ(::stat((into / "bin" / "tool").c_str(), &st), 0);
  // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits in the comparison; with
  // 0777 a leftover 04000 would go unseen.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((into / "share" / "v1" / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Reading through the link shows that its target was kept, which the listing cannot tell.
  EXPECT_EQ(read_file(into / "share" / "current" / "data"), "data");

  // The same member twice is refused rather than overwritten.
  auto twice = pack(
      [](const fs::path& t) {
        write_file(t / "x", "x");
        write_file(t / "y", "y");
      },
      "-czPf --transform=s,^y$,x, x y");
  // The transform stores y under the name x, so the archive holds two members called x with
  // different contents.
  EXPECT_NE(unpack(twice, dir.path() / "twice").error().message().find("named twice"), std::string::npos);
  // A total past the limit.
  UnpackLimits small;
  // The script alone has 10 bytes and the data file 4, so either of them passes a total of 3.
  small.max_total = 3;
  EXPECT_NE(unpack(package, dir.path() / "small", small).error().message().find("limit"), std::string::npos);
}

// Starts from an installed tree with the marker, a program and a file that the new packages do not
// contain.
class Installing : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS();
    root = dir.path() / "opt" / "veltrani";
    // install_tree refuses a root without this marker, as the last part of the next test but one
    // shows.
    write_file(root / ".veltrani-install", "");
    write_file(root / "bin" / "veltrani", "old program", 0755);
    write_file(root / "share" / "old-only", "old");
  }
  TempDir dir;
  fs::path root;
};

TEST_F(Installing, TheNewTreeIsSwappedInAndTheOldOneRemovedLater) {
  auto package = make_package(dir.path(), {{"bin/veltrani", {"new program", 0755}}, {"share/new-only", {"new"}}});
  // The program is named relative to the root; the answer is its full path in the new tree.
  auto installed = install_tree(package, root, "bin/veltrani");
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(*installed, root / "bin" / "veltrani");
  EXPECT_EQ(read_file(root / "bin" / "veltrani"), "new program");
  // A file only the old version had must be gone: the tree is replaced, not merged.
  EXPECT_FALSE(fs::exists(root / "share" / "old-only"));
  EXPECT_TRUE(fs::exists(root / "share" / "new-only"));
  // The old tree waits beside it until the next start.
  auto beside = listing(root.parent_path());
  // The listing is recursive, so files inside the old tree start with the same prefix; leaving out
  // paths with a slash counts the folder itself, once.
  EXPECT_EQ(std::count_if(beside.begin(), beside.end(), [](const std::string& s) { return s.starts_with(".veltrani.old-") && s.ends_with(" dir") && s.find('/') == std::string::npos; }), 1);
  remove_old_trees(root);
  // Beside the root nothing may remain: the parent's listing is the root's entries plus one line
  // for the root. Here the root has 5 entries (the marker, two folders and a file in each), so the
  // parent must show 6.
  EXPECT_EQ(listing(root.parent_path()).size(), listing(root).size() + 1);
  EXPECT_EQ(read_file(root / "bin" / "veltrani"), "new program");
}

// Compares the listing of the whole temporary folder, so a half-unpacked tree left beside the root
// would show up as well.
TEST_F(Installing, ARefusedPackageChangesNothing) {
  auto before = listing(dir.path());
  struct Case {
    std::string name;
    std::string package;
    std::string fault;
  };
  // A program without execute permission gets the same answer as a missing one, since the program
  // could not be started either way.
  const Case cases[] = {
      {"no program", make_package(dir.path(), {{"bin/other", {"x", 0755}}}), "no program"},
      {"program not executable", make_package(dir.path(), {{"bin/veltrani", {"x", 0644}}}), "no program"},
      {"no marker", make_package(dir.path(), {{"bin/veltrani", {"x", 0755}}}, false), "marker"},
      {"not a package", "garbage", "tar"},
  };
  // Taken after the table is built, because make_package leaves its source trees and archives in
  // this same folder.
  before = listing(dir.path());
  for (const auto& c : cases) {
    auto installed = install_tree(c.package, root, "bin/veltrani");
    ASSERT_FALSE(installed.has_value()) << c.name;
    EXPECT_EQ(installed.error().kind, UpdaterError::Kind::Install);
    EXPECT_NE(installed.error().message().find(c.fault), std::string::npos) << c.name << ": " << installed.error().message();
    EXPECT_EQ(listing(dir.path()), before) << c.name;
  }
  // A folder that no package installed (a shared prefix) is never swapped.
  fs::remove(root / ".veltrani-install");
  auto package = make_package(dir.path(), {{"bin/veltrani", {"x", 0755}}});
  // Taken again, since removing the marker and making another package both changed the folder.
  before = listing(dir.path());
  EXPECT_NE(install_tree(package, root, "bin/veltrani").error().message().find("not installed from a package"),
            std::string::npos);
  EXPECT_EQ(listing(dir.path()), before);
}

// The swap needs write access to the parent folder, not just to the tree itself, so that is the
// permission this test withholds.
TEST_F(Installing, AFolderTheUserCannotWriteFailsBeforeAnythingChanges) {
  auto package = make_package(dir.path(), {{"bin/veltrani", {"new", 0755}}});
  auto before = listing(dir.path());
  // As root every folder is writable: the installer runs as nobody in a
  // child instead, over a tree that nobody may read but not write.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // mkdtemp makes the temporary folder private to its owner. Without opening the path down to the
  // root, the child would fail because it cannot reach the tree, which is not the failure wanted
  // here.
  for (auto& p : {dir.path() / "opt", root}) fs::permissions(p, fs::perms(0755));
  if (::geteuid() != 0) {
    fs::permissions(dir.path() / "opt", fs::perms(0555));
    auto installed = install_tree(package, root, "bin/veltrani");
    // Restored before the assertions: a failed ASSERT leaves the test at once, and TempDir could
    // not remove a tree under a read-only folder.
    fs::permissions(dir.path() / "opt", fs::perms(0755));
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().message().find("not writable"), std::string::npos);
  } else {
    pid_t child = ::fork();
    if (child == 0) {
      // The group goes first, because after setuid the process has lost the right to change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      // The child reports through its exit code: 0 for the expected refusal, 1 when the install
      // went through, 2 for another error, 3 when it could not drop its rights. It leaves with
      // _exit so that it neither runs the fixture's destructors nor goes on with the parent's
      // tests.
      auto installed = install_tree(package, root, "bin/veltrani");
      ::_exit(installed ? 1 : installed.error().message().find("not writable") != std::string::npos ? 0 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit code to read, so this is settled first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(listing(dir.path()), before);
  EXPECT_EQ(read_file(root / "bin" / "veltrani"), "old program");
}

// The updater against a loopback HTTPS release host.
class UpdaterHost : public ::testing::Test {
 protected:
  // The package is made once per test. Its signature is not, since the tests sign it with
  // different keys and comments.
  void SetUp() override {
    REQUIRE_TOOLS();
    key = make_key(dir.path(), "release");
    package = make_package(dir.path(), {{"bin/veltrani", {"new program", 0755}}});
  }

  // Pastes its arguments into the JSON without escaping, so they must hold no quotes or
  // backslashes.
  std::string feed(std::string_view version, std::string_view signature, std::string_view path = "/pkg") {
    return R"({"version":")" + std::string(version) + R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z",)" +
           R"("platforms":{"linux-x86_64":{"url":")" + host.url(path) + R"(","signature":")" +
           std::string(signature) + R"("}}})";
  }

  // With no addresses given, the updater uses the feed on the loopback host. The window is copied
  // from `stall_window` here, so a test that wants a shorter one must set it before calling make.
  std::expected<Updater, UpdaterError> make(std::vector<std::string> endpoints = {}) {
    Settings settings;
    settings.endpoints = endpoints.empty() ? std::vector<std::string>{host.url("/releases/latest.json")} : endpoints;
    settings.pubkey = key.pubkey_setting;
    Environment env;
    env.current_version = "1.0.1";
    // Plain text comparison, enough for the versions used here: "1.2.0" ranks above "1.0.1". It
    // would put "1.10.0" below "1.9.0", so new cases should keep to single digits.
    env.is_newer = [](std::string_view feed, std::string_view current) { return feed > current; };
    env.install_root = dir.path() / "opt" / "veltrani";
    // Without this the client would refuse the host's certificate, as the last test shows.
    env.extra_trust_pem = host.write_certificate(dir.path()).string();
    // Far below the default, so that the oversized feed case trips it early.
    env.max_feed_bytes = 64 * 1024;
    env.stall_window = stall_window;
    return Updater::build(std::move(settings), std::move(env));
  }

  std::expected<std::optional<Update>, UpdaterError> check(const Updater& u) {
    return runtime.block_on(u.check(rt::CancellationToken()));
  }

  // Keeps the callback's reports next to the result, since chunks can be reported for a download
  // that fails in the end.
  struct Downloaded {
    std::expected<std::string, UpdaterError> bytes;
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  };
  Downloaded download(const Updater& u, const Update& update) {
    Downloaded out{std::string(), {}};
    // Captures `out` by reference, which holds because block_on returns only when the download is
    // over.
    auto record = [&out](std::size_t n, std::optional<std::uint64_t> total) { out.chunks.emplace_back(n, total); };
    out.bytes = runtime.block_on(u.download(update, record, rt::CancellationToken()));
    return out;
  }

  // Members are destroyed in reverse order, so the runtime goes before the host, and the folder is
  // removed last.
  TempDir dir;
  fakes::ReleaseHost host;
  rt::Runtime runtime{2, 1};
  testing::TestKey key;
  std::string package;
  std::chrono::milliseconds stall_window{60'000};
};

// The second list starts with a valid https address, so it fails only if the whole list is
// checked. Refusal comes from build, before any request.
TEST_F(UpdaterHost, BuildingRefusesAPlainHttpFeedAndNoFeed) {
  for (const auto& endpoints : std::vector<std::vector<std::string>>{
           {"http://127.0.0.1:1/releases/latest.json"}, {host.url("/x"), "http://example.invalid/x"}}) {
    auto built = make(endpoints);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, UpdaterError::Kind::Config);
    EXPECT_NE(built.error().message().find("not https"), std::string::npos);
  }
  Settings none;
  Environment env;
  // A comparison is given so that the missing address is the only thing left to refuse.
  env.is_newer = [](auto, auto) { return true; };
  EXPECT_EQ(Updater::build(none, env).error().kind, UpdaterError::Kind::Config);
}

TEST_F(UpdaterHost, TheFeedOffersOnlyANewerVersion) {
  auto updater = make().value();
  // The signature text is only carried along: check does not verify it, so any string will do.
  host.put("/releases/latest.json", fakes::feed_file(feed("1.2.0", "c2ln")));
  auto found = check(updater);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.2.0");
  EXPECT_EQ((*found)->current_version, "1.0.1");
  EXPECT_EQ((*found)->url, host.url("/pkg"));
  EXPECT_EQ((*found)->signature, "c2ln");
  EXPECT_EQ((*found)->notes, "n");

  // An equal version is no error but a success without an update, hence the two separate checks.
  host.put("/releases/latest.json", fakes::feed_file(feed("1.0.1", "c2ln")));
  auto same = check(updater);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());
}

TEST_F(UpdaterHost, AnUnreadableFeedIsAnErrorOfItsOwnKind) {
  auto updater = make().value();
  struct Case {
    std::string name;
    fakes::HostedFile file;
    UpdaterError::Kind kind;
    std::string fault;
  };
  fakes::HostedFile missing;
  missing.status = 404;
  // Several cases hold more than one fault, and the expected words fix which is found first. The
  // repeated version comes with an empty platform list, yet the key is reported. A thousand "["
  // are not valid JSON either, but the nesting check runs before the parser. The 10 MB body
  // exceeds the 64 KiB limit and is refused while being read.
  const Case cases[] = {
      {"repeated key", fakes::feed_file(R"({"version":"1.2.0","version":"1.3.0","platforms":{}})"),
       UpdaterError::Kind::Feed, "twice"},
      {"repeated inner key",
       fakes::feed_file(R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://a","url":"https://b","signature":"s"}}})"),
       UpdaterError::Kind::Feed, "twice"},
      {"no platform entry", fakes::feed_file(R"({"version":"1.2.0","platforms":{"darwin-x86_64":{}}})"),
       UpdaterError::Kind::Feed, "no entry for linux-x86_64"},
      {"version a number", fakes::feed_file(R"({"version":1.2,"platforms":{}})"), UpdaterError::Kind::Feed,
       "not a string"},
      {"not JSON", fakes::feed_file("<html>"), UpdaterError::Kind::Feed, "not JSON"},
      {"an array", fakes::feed_file("[]"), UpdaterError::Kind::Feed, "not a JSON object"},
      {"10 MB", fakes::feed_file(std::string(10 << 20, ' ')), UpdaterError::Kind::Feed, "larger than"},
      {"deeply nested", fakes::feed_file(std::string(1000, '[')), UpdaterError::Kind::Feed, "nested"},
      {"404", missing, UpdaterError::Kind::Network, "HTTP 404"},
  };
  for (const auto& c : cases) {
    host.put("/releases/latest.json", c.file);
    auto found = check(updater);
    ASSERT_FALSE(found.has_value()) << c.name;
    EXPECT_EQ(found.error().kind, c.kind) << c.name;
    EXPECT_NE(found.error().message().find(c.fault), std::string::npos) << c.name << ": " << found.error().message();
  }
}

// The first table varies how the host states the length; the second half keeps the transfer sound
// and varies what was signed.
TEST_F(UpdaterHost, DownloadsVerifyAndReportEveryChunk) {
  auto updater = make().value();
  Update update;
  update.version = "1.2.0";
  update.url = host.url("/pkg");
  update.signature = sign(key, dir.path(), package, "version:1.2.0");

  using Length = fakes::HostedFile::Length;
  struct Case {
    std::string name;
    Length length;
    std::size_t cut_after;
    // Absent when the download must succeed.
    std::optional<UpdaterError::Kind> kind;
    std::optional<std::uint64_t> declared;
  };
  // With a declared length of zero the client sees an empty body, so the transfer itself succeeds
  // and the signature check refuses the empty package. A cut body fails earlier, as a network
  // fault, and the signature is not reached.
  const Case cases[] = {
      {"declared", Length::Declared, 0, std::nullopt, package.size()},
      {"absent", Length::Absent, 0, std::nullopt, std::nullopt},
      {"declared zero", Length::Zero, 0, UpdaterError::Kind::Signature, 0},
      {"cut mid-way", Length::Cut, package.size() / 2, UpdaterError::Kind::Network, package.size()},
  };
  for (const auto& c : cases) {
    fakes::HostedFile file;
    file.body = package;
    file.length = c.length;
    file.cut_after = c.cut_after;
    host.put("/pkg", file);
    auto got = download(updater, update);
    if (!c.kind) {
      ASSERT_TRUE(got.bytes.has_value()) << c.name << ": " << got.bytes.error().message();
      EXPECT_EQ(*got.bytes, package) << c.name;
    } else {
      ASSERT_FALSE(got.bytes.has_value()) << c.name;
      EXPECT_EQ(got.bytes.error().kind, *c.kind) << c.name << ": " << got.bytes.error().message();
    }
    std::size_t sum = 0;
    // Each report must carry the same declared total, or none when the host gave none. In the zero
    // case there is nothing to loop over, which the sum below confirms.
    for (const auto& [n, total] : got.chunks) {
      sum += n;
      EXPECT_EQ(total, c.declared) << c.name;
    }
    // How much of a cut body arrives before the break is not fixed, so there the sum only has to
    // stay within the package size. Otherwise it must be exact: 0 for the zero length, the whole
    // package for the rest.
    EXPECT_EQ(sum, c.kind == UpdaterError::Kind::Network ? std::min(sum, package.size()) : (c.length == Length::Zero ? 0 : package.size())) << c.name;
  }

  // One changed byte, another key, another version: refused as signatures.
  std::string changed = package;
  // Keeps the length, so the transfer completes and only the signature can object.
  changed[changed.size() / 2] ^= 0x40;
  host.put("/pkg", fakes::HostedFile{.status = 200, .content_type = "application/octet-stream", .body = changed});
  EXPECT_TRUE(download(updater, update).bytes.error().is_signature());
  host.put("/pkg", fakes::HostedFile{.status = 200, .content_type = "application/octet-stream", .body = package});
  auto other = make_key(dir.path(), "other");
  Update wrong = update;
  wrong.signature = sign(other, dir.path(), package, "version:1.2.0");
  EXPECT_TRUE(download(updater, wrong).bytes.error().is_signature());
  // Right key and right bytes, but signed as 1.1.0 while the update claims 1.2.0: an older release
  // cannot be offered under a newer number.
  wrong.signature = sign(key, dir.path(), package, "version:1.1.0");
  EXPECT_TRUE(download(updater, wrong).bytes.error().is_signature());
  // A package offered over plain http is never fetched.
  wrong = update;
  wrong.url = "http://127.0.0.1:" + std::to_string(host.port()) + "/pkg";
  // An unchanged request count shows that the refusal came before the host was contacted; the
  // error kind alone would not.
  auto before = host.requests().size();
  EXPECT_EQ(download(updater, wrong).bytes.error().kind, UpdaterError::Kind::Feed);
  EXPECT_EQ(host.requests().size(), before);
}

TEST_F(UpdaterHost, AStalledDownloadEndsAsANetworkFaultAndTheNextOneRuns) {
  // Set before make, which copies it into the environment.
  stall_window = std::chrono::seconds(2);
  auto updater = make().value();
  Update update;
  update.version = "1.2.0";
  update.url = host.url("/pkg");
  update.signature = sign(key, dir.path(), package, "version:1.2.0");

  // The host sends the head, then nothing until the test lets it go on.
  std::promise<void> release;
  // A shared future, because the hook takes a copy of it and a plain future can only be moved.
  auto released = release.get_future().share();
  fakes::HostedFile held;
  held.body = package;
  held.before_body = [released] { released.wait(); };
  host.put("/pkg", held);
  // The download blocks its thread, so it runs on another one while this thread keeps the time.
  auto stalled = std::async(std::launch::async, [&] { return download(updater, update); });
  // 60 seconds is far above the 2-second window; it only keeps a broken stall watch from hanging
  // the test.
  const bool ended = stalled.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Comes before the assertion. If that returned early with the host still waiting, the destructor
  // of the std::async future would block on a download that cannot end.
  release.set_value();
  ASSERT_TRUE(ended) << "a download held after its head never ended";
  const Downloaded first = stalled.get();
  ASSERT_FALSE(first.bytes.has_value());
  EXPECT_EQ(first.bytes.error().kind, UpdaterError::Kind::Network) << first.bytes.error().message();
  EXPECT_NE(first.bytes.error().message().find("stalled"), std::string::npos) << first.bytes.error().message();
  // Only the head arrived, so the callback must not have run.
  EXPECT_TRUE(first.chunks.empty());

  host.put("/pkg", fakes::HostedFile{.status = 200, .content_type = "application/octet-stream", .body = package});
  // The same updater is used again, which shows that a stalled transfer leaves its client usable.
  auto second = download(updater, update);
  ASSERT_TRUE(second.bytes.has_value()) << second.bytes.error().message();
  EXPECT_EQ(*second.bytes, package);
}

// Builds the updater by hand, because make would add the host's certificate. The comparison
// accepts any version, so a feed that got through would offer an update and fail the test.
TEST_F(UpdaterHost, AHostOutsideTheTrustAnchorsIsNotReached) {
  Settings settings;
  settings.endpoints = {host.url("/releases/latest.json")};
  Environment env;
  env.current_version = "1.0.1";
  env.is_newer = [](auto, auto) { return true; };
  auto updater = Updater::build(settings, env).value();
  host.put("/releases/latest.json", fakes::feed_file(feed("1.2.0", "c2ln")));
  auto found = check(updater);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, UpdaterError::Kind::Network);
}

}  // namespace
}  // namespace veltrani::updater
