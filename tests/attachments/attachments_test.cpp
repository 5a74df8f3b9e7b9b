// "open_attachment" on a real core: the name and identifier tables, the copy
// in the private folder (owner-only, links planted in its way not
// followed), the default application called once, the core's refusals and
// the program's shut-down; and the drag payloads the page is sent.
#include "shell/desktop/attachments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "api/testing/chats_fixture.h"
#include "shell/desktop/dispatch.h"
#include "shell/desktop/server.h"
#include "shell/desktop/testing/fakes.h"

namespace veltrani::shell::attachments {
namespace {

namespace fs = std::filesystem;
using api::testing::read_file;
using api::testing::TempDir;
using api::testing::write_file;
using testing::FakeWindow;
using testing::RecordingOpener;

// The bytes \xE2\x80\x94 are an em dash in UTF-8. The refusal tests compare this text with the
// returned error exactly, so a change of wording has to be made in both places.
constexpr std::string_view kBlocked = "Veltrani doesn't open program or script files \xE2\x80\x94 this one stays in the session.";

// Uses lstat, so a symlink reports its own mode rather than its target's. The mask drops the file
// type bits and keeps the permission, setuid, setgid and sticky bits. A missing path gives 0,
// which matches neither 0600 nor 0700, so the mode checks below fail on it.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each row makes two checks: the raw name must clean to the expected one, and the block rule is
// then asked about that expected name. The second check therefore doesn't depend on the first. For
// instance "run.sh." loses its last dot, and "run.sh" is what is blocked.
TEST(SanitizeFileName, CleansAndBlocksAsTheTableSays) {
  // 126 + 4 = 130 characters, which is cut to 100 plus the extension, while the next name, 116 + 4
  // = 120, must come through unchanged.
  const std::string long_pdf = std::string(126, 'x') + ".pdf";
  const std::string exactly_120 = std::string(116, 'y') + ".pdf";
  const std::string long_ext = std::string(279, 'z') + "." + std::string(20, 'e');
  std::string accented;
  // Each "é" takes two bytes, so this is 130 characters in 260 bytes. The expected result keeps
  // substr(0, 200), which is 100 whole characters; a cut at 100 bytes would leave only 50.
  for (int i = 0; i < 130; ++i) accented += "\xC3\xA9";
  struct Case {
    std::string name;
    std::string cleaned;
    // The verdict on the cleaned name, not on the raw one: ".bashrc" becomes "bashrc", which has
    // no extension left and is refused just as "README" is.
    bool blocked;
  } cases[] = {
      {"../../notes.PDF", "notes.PDF", false},
      {"C:\\Users\\me\\doc.txt", "doc.txt", false},
      {"a:b?c.txt", "a_b_c.txt", false},
      {"tab\there<>|*\".md", "tab_here_____.md", false},
      {"\xC2\x85x\x7F.txt", "_x_.txt", false},
      {".bashrc", "bashrc", true},
      {"README", "README", true},
      {"", "attachment", true},
      {"... .", "attachment", true},
      {"run.sh.", "run.sh", true},
      {"report.exe", "report.exe", true},
      {"Report.EXE", "Report.EXE", true},
      {"installer.PKG", "installer.PKG", true},
      {"archive.tar.gz", "archive.tar.gz", false},
      // Interpreters the desktop's default handlers would start.
      {"tool.py", "tool.py", true},
      {"x.PL", "x.PL", true},
      {"y.rb", "y.rb", true},
      {"page.php", "page.php", true},
      {"start.jnlp", "start.jnlp", true},
      {long_pdf, std::string(100, 'x') + ".pdf", false},
      {exactly_120, exactly_120, false},
      // 300 characters whose 20-byte extension does not count: cut to 100
      // with no extension left, so refused.
      {long_ext, std::string(100, 'z'), true},
      // Characters, not bytes.
      {accented + ".txt", accented.substr(0, 200) + ".txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.name), c.cleaned) << c.name;
    EXPECT_EQ(is_blocked_name(c.cleaned), c.blocked) << c.cleaned;
  }
}

// Both ends of the length range are tried: 128 bytes pass, 0 and 129 don't. Dots and slashes must
// fail because the chat and attachment identifiers become folder names under the open root, where
// ".." would climb out.
TEST(Identifiers, OneTo128BytesOfLettersDigitsDashAndUnderscore) {
  EXPECT_TRUE(is_valid_id("chat_1-A"));
  EXPECT_TRUE(is_valid_id(std::string(128, 'a')));
  // Each element is spelled as std::string because a braced list in a range-for needs one common
  // element type to be deduced.
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string("a.b"),
                                 std::string(".."), std::string("\xC3\xA9"), std::string("a b")}) {
    EXPECT_FALSE(is_valid_id(bad)) << bad;
  }
}

// "paths" keeps all five entries in the order given, even the one that doesn't exist. "dirs"
// repeats only the real folder and the link that leads to a folder.
TEST(DropPayload, ListsEveryPathAndTheFoldersAmongThemInOrder) {
  TempDir dir;
  const fs::path file = dir.path() / "a.txt", folder = dir.path() / "sub", link = dir.path() / "to-sub";
  // The byte 0xFF can't occur in UTF-8, so this name can't go into JSON as it is. The payload is
  // expected to carry U+FFFD (EF BF BD) in its place.
  const fs::path odd = dir.path() / "bad\xFF.txt", gone = dir.path() / "missing";
  write_file(file, "x");
  write_file(odd, "x");
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, link);
  auto payload = drop_payload({file.string(), folder.string(), odd.string(), link.string(), gone.string()});
  const std::string odd_text = (dir.path() / "bad\xEF\xBF\xBD.txt").string();
  core::Json expected = {{"kind", "drop"},
                         {"paths", {file.string(), folder.string(), odd_text, link.string(), gone.string()}},
                         {"dirs", {folder.string(), link.string()}}};
  // Compared as compact text, so the order of keys and entries counts as well as their content.
  EXPECT_EQ(core::dump_compact(payload).value(), core::dump_compact(expected).value());
}

// Enter and drop carry the paths, over and leave only their kind, and drop alone adds "dirs". Both
// paths are sent each time, but only the folder is expected in "dirs".
TEST(ForwardDrag, SendsEachPhaseToTheMainWindowOnly) {
  TempDir dir;
  const fs::path file = dir.path() / "f.pdf", folder = dir.path() / "d";
  write_file(file, "x");
  fs::create_directories(folder);
  const std::vector<std::string> paths{file.string(), folder.string()};
  FakeWindow main("main");
  server::forward_drag(main, {webview::DragEvent::Kind::Enter, paths});
  server::forward_drag(main, {webview::DragEvent::Kind::Over, {}});
  server::forward_drag(main, {webview::DragEvent::Kind::Leave, {}});
  server::forward_drag(main, {webview::DragEvent::Kind::Drop, paths});
  // The paths are dumped by the same serializer as the payload, so any escaping in the temporary
  // folder's name agrees on both sides.
  const std::string list = core::dump_compact(core::Json(paths)).value();
  const std::vector<std::pair<std::string, std::string>> expected{
      {"veltrani://drag", R"({"kind":"enter","paths":)" + list + "}"},
      {"veltrani://drag", R"({"kind":"over"})"},
      {"veltrani://drag", R"({"kind":"leave"})"},
      {"veltrani://drag", R"({"kind":"drop","paths":)" + list + R"(,"dirs":[)" +
                              core::dump_compact(core::Json(folder.string())).value() + "]}"},
  };
  EXPECT_EQ(main.emitted, expected);

  // The same drop sent to a window with another label must emit nothing at all.
  FakeWindow other("verify-1");
  server::forward_drag(other, {webview::DragEvent::Kind::Drop, paths});
  EXPECT_TRUE(other.emitted.empty());
}

TEST(OpenRoot, TheRuntimeFolderElseTheDataFolder) {
  testing::ScratchHome home;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied into a string because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
  EXPECT_EQ(open_root(), home.path() / "run" / "veltrani-open");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(open_root(), home.data_dir() / "veltrani-open");
  // Only a variable that was set needs restoring; otherwise the unsetenv above has already left
  // things as they were.
  if (keep) ::setenv("XDG_RUNTIME_DIR", keep->c_str(), 1);
}

// A real core with one session holding a file and a folder attachment.
class OpenAttachment : public ::testing::Test {
 protected:
  // The order matters: the server state must be registered before active_core_base can find the
  // core, and the session file must exist before attach() posts to it.
  void SetUp() override {
    auto config = api::ServerConfig::create(data.path());
    config.openstax = api::testing::offline_textbooks();
    auto started = runtime.block_on(api::serve(std::move(config)));
    ASSERT_TRUE(started) << started.error().message();
    auto state = std::make_shared<server::ServerState>();
    state->handle.emplace(std::move(*started));
    registry.manage(state);
    // The runtime is a member of the fixture, so the shared_ptr gets a deleter that does nothing;
    // an ordinary one would delete an object that was never allocated with new.
    registry.manage(std::shared_ptr<rt::Runtime>(&runtime, [](rt::Runtime*) {}));
    registry.manage(std::make_shared<Service>(Service{opener}));
    auto core = active_core_base(registry);
    ASSERT_TRUE(core);

    write_file(data.path() / "chats" / "chat_a.json",
               R"({"id":"chat_a","title":"T","updatedAt":"2024-01-01T00:00:00.000Z","attachments":[],"messages":[]})");
    write_file(sources.path() / "notes.PDF", "%PDF-1.4 the notes");
    write_file(sources.path() / "folder" / "sub dir" / "inner.txt", "inside the folder");
    // The core picks the identifiers, so tests take them from here and also use them to work out
    // where the copies land.
    file_id = attach(*core, sources.path() / "notes.PDF");
    folder_id = attach(*core, sources.path() / "folder");
  }
  // ThroughTheDispatchAndAfterShutdown has already shut the core down when this runs, so shutdown
  // has to bear a second call.
  void TearDown() override { server::shutdown(registry, runtime); }

  // Attaches a file or folder through the core's own HTTP interface, by path and with its bearer
  // token, and returns the identifier from the reply.
  std::string attach(const CoreAccess& core, const fs::path& path) {
    auto port = static_cast<std::uint16_t>(std::stoi(core.base_url.substr(core.base_url.rfind(':') + 1)));
    api::testing::RequestSpec spec{"POST", "/api/chats/chat_a/attachments/from-paths",
                                   {{"authorization", "Bearer " + core.token}, {"content-type", "application/json"}},
                                   core::dump_compact(core::Json{{"paths", {path.string()}}}).value()};
    auto reply = api::testing::request(port, spec);
    auto body = core::parse_json(reply.body);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so doesn't compile in a
    // function that returns a string.
    EXPECT_TRUE(body && (*body)["attachments"].size() == 1) << reply.body;
    return body ? (*body)["attachments"][0]["id"].get<std::string>() : std::string();
  }

  // Builds a job for the main window with the running core, a private root and the recording
  // opener. Tests then spoil single fields, so a refusal can be traced to the change made.
  OpenJob job(std::string attachment, std::string name, std::optional<std::string> member = std::nullopt) {
    OpenJob j;
    j.label = "main";
    j.chat_id = "chat_a";
    j.attachment_id = std::move(attachment);
    j.path = std::move(member);
    j.name = std::move(name);
    j.core = active_core_base(registry);
    j.root = root();
    j.opener = opener;
    return j;
  }

  // Runs the coroutine to its end on the fixture's runtime. The job is moved into a shared, const
  // object, so it stays alive and unchanged for as long as the work holds it.
  std::expected<void, std::string> open(OpenJob j) {
    return runtime.block_on(open_attachment(std::make_shared<const OpenJob>(std::move(j))));
  }

  // Matches what open_root() gives when XDG_RUNTIME_DIR is the run folder, which the dispatch test
  // relies on.
  fs::path root() const { return run.path() / "veltrani-open"; }

  // Declared first so that it is destroyed last: the registry below holds a pointer to it that
  // doesn't own it.
  rt::Runtime runtime{2, 2};
  TempDir data, sources, run;
  webview::StateRegistry registry;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::string file_id, folder_id;
};

TEST_F(OpenAttachment, TheCopyLandsOwnerOnlyInThePrivateFolderAndIsOpenedOnce) {
  // The climbing "../../" is cleaned away, so the copy is expected directly in the attachment's
  // folder.
  auto opened = open(job(file_id, "../../notes.PDF"));
  ASSERT_TRUE(opened) << opened.error();
  const fs::path copy = root() / "chat_a" / file_id / "notes.PDF";
  EXPECT_EQ(opener->opened(), std::vector<std::string>{copy.string()});
  EXPECT_EQ(read_file(copy), "%PDF-1.4 the notes");
  EXPECT_EQ(mode_of(copy), 0600u);
  // Every level from the root down is checked, since one looser folder above the copy would not
  // show in the copy's own mode.
  for (const auto& folder : {root(), root() / "chat_a", root() / "chat_a" / file_id}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
  // Nothing else is left beside the copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), fs::directory_iterator()), 1);

  // A member of a folder attachment, its path with a space in it.
  auto member = open(job(folder_id, "inner.txt", "sub dir/inner.txt"));
  ASSERT_TRUE(member) << member.error();
  // The member's "sub dir" isn't rebuilt: the copy lies straight under the attachment's folder,
  // under the name given in the job.
  EXPECT_EQ(read_file(root() / "chat_a" / folder_id / "inner.txt"), "inside the folder");
  EXPECT_EQ(opener->opened().size(), 2u);
}

TEST_F(OpenAttachment, LinksPlantedInTheWayAreNeverFollowed) {
  const fs::path victim = sources.path() / "victim.txt";
  write_file(victim, "keep me");
  // A link where the copy goes is replaced, not written through.
  fs::create_directories(root() / "chat_a" / file_id);
  // Writing through this link would overwrite the victim file, so its content is checked below
  // along with the copy's.
  fs::create_symlink(victim, root() / "chat_a" / file_id / "notes.PDF");
  auto opened = open(job(file_id, "notes.PDF"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(root() / "chat_a" / file_id / "notes.PDF"));
  EXPECT_EQ(read_file(root() / "chat_a" / file_id / "notes.PDF"), "%PDF-1.4 the notes");

  // A link in place of a folder of the chain refuses the opening.
  const fs::path elsewhere = sources.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root() / "chat_a" / folder_id);
  auto refused = open(job(folder_id, "inner.txt", "sub dir/inner.txt"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Couldn't prepare the file for opening.");
  // The refusal must come before anything is written on the far side of the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The one opening is the first, successful one; the refused job never reached the opener.
  EXPECT_EQ(opener->opened().size(), 1u);
}

TEST_F(OpenAttachment, RefusalsComeInOrderAndOpenNothing) {
  struct Case {
    std::string what;
    OpenJob job;
    std::string error;
  };
  // Starts from a job that would succeed and applies one change. Rows that spoil two fields, such
  // as the label and the chat id, show by their message which check comes first.
  auto with = [&](auto change) {
    OpenJob j = job(file_id, "notes.PDF");
    change(j);
    return j;
  };
  Case cases[] = {
      // The label is checked before the identifiers.
      {"other window", with([](OpenJob& j) { j.label = "verify-1"; j.chat_id = "a/b"; }),
       "only the main window may open attachments"},
      {"129-byte chat id", with([](OpenJob& j) { j.chat_id = std::string(129, 'c'); }), "That attachment can't be opened."},
      {"chat id with /", with([](OpenJob& j) { j.chat_id = "chat_a/../x"; }), "That attachment can't be opened."},
      {"attachment id with .", with([](OpenJob& j) { j.attachment_id = "a.b"; }), "That attachment can't be opened."},
      // The name before the core: refused even with no core.
      {"script", with([](OpenJob& j) { j.name = "run.sh."; j.core.reset(); }), std::string(kBlocked)},
      {"no extension", with([](OpenJob& j) { j.name = "README"; }), std::string(kBlocked)},
      {"no core", with([](OpenJob& j) { j.core.reset(); }), "Veltrani is shutting down."},
      {"unknown attachment", with([](OpenJob& j) { j.attachment_id = "no_such_attachment"; }),
       "Couldn't read the attachment."},
      {"wrong token", with([](OpenJob& j) { j.core->token = std::string(64, '0'); }), "Couldn't read the attachment."},
      {"unknown member", with([&](OpenJob& j) { j.attachment_id = folder_id; j.path = "nope.txt"; j.name = "nope.txt"; }),
       "Couldn't read the attachment."},
      {"no folder", with([](OpenJob& j) { j.root.reset(); }), "Couldn't prepare the file for opening."},
  };
  for (auto& c : cases) {
    auto result = open(c.job);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  EXPECT_TRUE(opener->opened().empty());
  // A failed read must not leave an empty folder behind for the attachment.
  EXPECT_FALSE(fs::exists(root() / "chat_a" / "no_such_attachment"));

  // The job itself is valid here, so the error can only come from the last step, the opener.
  opener->fail = true;
  auto failed = open(job(file_id, "notes.PDF"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No app on this computer could open the file.");
}

// The command from the bridge: its arguments are read before anything runs,
// and once the core has been shut down the answer says so.
TEST_F(OpenAttachment, ThroughTheDispatchAndAfterShutdown) {
  // Turns the bridge's callbacks into one string, with "ok " or "err " in front to tell them
  // apart. The promise takes a single value, so a second answer would throw.
  class Answer final : public webview::Reply {
   public:
    void resolve(std::string json) override { promise.set_value("ok " + json); }
    void reject(std::string text) override { promise.set_value("err " + text); }
    std::promise<std::string> promise;
  };
  auto call = [&](const std::string& args) {
    auto reply = std::make_shared<Answer>();
    auto answer = reply->promise.get_future();
    webview::Call c{"open_attachment", args, std::make_shared<FakeWindow>("main"), reply};
    // True is expected for bad arguments too: the failure travels through the reply, not through
    // the return value.
    EXPECT_TRUE(dispatch(c, registry, *opener));
    // The time limit turns a reply that never comes into a failed comparison instead of a hanging
    // test.
    return answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? answer.get() : "no answer";
  };
  const std::string ok_args = R"({"chatId":"chat_a","attachmentId":")" + file_id + R"(","path":null,"name":"notes.PDF"})";
  EXPECT_EQ(call(R"({"chatId":"chat_a","attachmentId":"x"})"),
            "err invalid argument `name` for command open_attachment: missing field `name`");
  EXPECT_EQ(call(R"({"chatId":"chat_a","attachmentId":"x","name":"a.pdf","path":5})"),
            "err invalid argument `path` for command open_attachment: invalid type: integer `5`, expected a string");
  EXPECT_EQ(call(R"({"chatId":7,"attachmentId":"x","name":"a.pdf"})"),
            "err invalid argument `chatId` for command open_attachment: invalid type: integer `7`, expected a string");
  EXPECT_TRUE(opener->opened().empty());
  // The root comes from the environment here.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  EXPECT_EQ(call(ok_args), "ok null");
  EXPECT_EQ(opener->opened(), std::vector<std::string>{(root() / "chat_a" / file_id / "notes.PDF").string()});

  server::shutdown(registry, runtime);
  // Same arguments as the call that succeeded, so only the shutdown can explain the refusal.
  EXPECT_EQ(call(ok_args), "err Veltrani is shutting down.");
  EXPECT_EQ(opener->opened().size(), 1u);
  // The environment belongs to the whole process, so it is put back, or cleared if it was unset,
  // for the tests that follow.
  if (keep) ::setenv("XDG_RUNTIME_DIR", keep->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace veltrani::shell::attachments
