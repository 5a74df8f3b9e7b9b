// Attachments through the headless server with curl as the client: files
// and a folder uploaded as multipart parts (a large one behind "Expect:
// 100-continue"), listed and downloaded back, taken off again; refused
// uploads and an upload whose client is killed half-way store nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "program.h"

namespace {

using namespace veltrani::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using veltrani::core::Json;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Bytes that differ from one position to the next, so a piece that went
// missing or was sent twice changes the content.
std::string pattern(std::size_t size) {
  // The seed is fixed and not zero: the shifts and xors would keep a zero at zero forever. Every
  // call starts from the same seed, so content is the same on each run and a shorter pattern is
  // the beginning of a longer one.
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Text that does not parse becomes an empty Json value, which attached() reports through its
// is_object() check.
Json parsed(const std::string& text) { return veltrani::core::parse_json(text).value_or(Json()); }

// The regular files below `folder`, relative to it, with their sizes.
std::vector<std::pair<std::string, std::uintmax_t>> files_below(const fs::path& folder) {
  std::vector<std::pair<std::string, std::uintmax_t>> out;
  std::error_code ec;
  // A folder that does not exist sets ec and gives an empty list, so "no folder" and "no files in
  // it" look the same to the callers. Folders are walked but not listed, so an empty one left
  // behind goes unnoticed here.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The server may remove what is listed meanwhile: a file gone before its
    // size is read is left out, and its name is not looked up again.
    std::error_code gone;
    if (!it->is_regular_file(gone)) continue;
    const auto size = it->file_size(gone);
    if (!gone) out.emplace_back(it->path().lexically_relative(folder).string(), size);
  }
  return out;
}

// Gives each test a running server and one new chat, whose id goes into every request path.
// Replies come through call(), while record(), stored() and staged() read the server's data folder
// directly, so a test can compare what the server answered with what it really keeps.
class Attachments : public RunningServer {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on a chat id
  // that is not empty.
  void SetUp() override {
    ASSERT_TRUE(start());
    auto created = call("POST", "/api/chats", {"--header", "content-type: application/json", "--data-binary", "{}"});
    chat = parsed(created.body).value("id", "");
    ASSERT_FALSE(chat.empty()) << created.body;
  }

  std::string attachments_path(const std::string& rest = "") const { return "/api/chats/" + chat + "/attachments" + rest; }
  // Writes a file for curl to send. Without ";filename=" curl sends the last part of the path as
  // the name, so `name` is also what the server is told.
  fs::path file(const std::string& name, const std::string& content) {
    fs::path path = files.path() / name;
    write_text(path, content);
    return path;
  }
  // Read from disk again on each call, so a copy taken before a request must be fetched anew to
  // see its effect.
  Json record() const { return parsed(read_text(data.path() / "chats" / (chat + ".json"))); }
  // A record without attachments leaves the key out.
  std::size_t attached() const {
    Json r = record();
    EXPECT_TRUE(r.is_object()) << "the session file is readable";
    return r.contains("attachments") ? r["attachments"].size() : 0;
  }
  // What the session holds on disk, and what any attach action still stages.
  std::vector<std::pair<std::string, std::uintmax_t>> stored() const {
    return files_below(data.path() / "attachments" / chat);
  }
  // The staging folder is shared by all chats, so this is not limited to the fixture's own.
  std::vector<std::pair<std::string, std::uintmax_t>> staged() const {
    return files_below(data.path() / "attachments" / ".staging");
  }
  // The headers a file answer sets itself, in the order sent: lower-cased
  // names, one "name: value" each.
  std::vector<std::string> file_headers(const fs::path& dump) const {
    // Other headers in the dump are dropped, so the comparison doesn't depend on what else the
    // server adds. The status line has no colon and falls out below.
    static const std::set<std::string> kOwn = {"content-type", "x-content-type-options", "content-disposition",
                                               "content-security-policy"};
    std::vector<std::string> out;
    std::istringstream in(read_text(dump));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (kOwn.contains(name)) out.push_back(name + line.substr(colon));
    }
    return out;
  }

  Scratch files;
  std::string chat;
};

TEST_F(Attachments, UploadsWithCurlThenListsDownloadsAndRemoves) {
  // 3145745 bytes: the odd 17 keep the size from being a multiple of any usual buffer size, so the
  // last piece is a short one.
  const std::string big = pattern(3 * 1024 * 1024 + 17);
  auto notes = file("Résumé notes.md", "# Résumé\n");
  auto a = file("a.md", "# A\n");
  auto b = file("b.txt", "b\n");
  auto large = file("large.bin", big);
  // --verbose makes curl log the request and reply headers, which the two checks on up.log need.
  // Each "filename=" replaces the local name with a path inside a folder.
  auto up = call("POST", attachments_path(),
                 {"--verbose", "-F", "file=@" + notes.string(), "-F", "folderFile=@" + a.string() + ";filename=notes/a.md",
                  "-F", "folderFile=@" + b.string() + ";filename=notes/sub/b.txt", "-F", "file=@" + large.string()});
  ASSERT_EQ(up.status, 200) << up.body << up.log;
  EXPECT_NE(up.log.find("> Expect: 100-continue"), std::string::npos) << "the large body waits for the go-ahead";
  EXPECT_NE(up.log.find("< HTTP/1.1 100 Continue"), std::string::npos) << up.log;

  Json answer = parsed(up.body);
  // Four parts make three attachments: both folderFile parts start with "notes/" and are joined
  // into one folder.
  ASSERT_EQ(answer["attachments"].size(), 3u) << up.body;
  EXPECT_EQ(answer["skipped"], Json::array());
  EXPECT_FALSE(answer.contains("errors"));
  // Looked up by name, so the order of the answer doesn't matter.
  std::map<std::string, Json> by_name;
  for (const auto& att : answer["attachments"]) by_name[att["name"].get<std::string>()] = att;
  // Must come before the lookups below, because operator[] on a map would quietly add an empty
  // entry for a missing name.
  ASSERT_EQ(by_name.count("Résumé notes.md") + by_name.count("notes") + by_name.count("large.bin"), 3u) << up.body;
  EXPECT_EQ(by_name["Résumé notes.md"]["mime"], "text/markdown");
  EXPECT_EQ(by_name["notes"]["kind"], "folder");
  EXPECT_EQ(by_name["notes"]["fileCount"], 2);
  EXPECT_EQ(by_name["large.bin"]["size"], big.size());

  Json saved = record();
  EXPECT_EQ(saved["attachments"].size(), 3u);
  // The total in the saved record has to equal the sum of the sizes in the answer; it is used
  // again after the removal.
  std::uint64_t sizes = 0;
  for (const auto& att : answer["attachments"]) sizes += att["size"].get<std::uint64_t>();
  EXPECT_EQ(saved["attachmentsBytes"], sizes);
  EXPECT_EQ(staged(), (std::vector<std::pair<std::string, std::uintmax_t>>{})) << "the batch folder went with the commit";

  // Downloads: the large file whole, a non-ASCII name with its headers in
  // order, the folder's listing and one of its members.
  const std::string large_id = by_name["large.bin"]["id"], notes_id = by_name["Résumé notes.md"]["id"];
  const std::string folder_id = by_name["notes"]["id"];
  auto got = call("GET", attachments_path("/" + large_id));
  EXPECT_EQ(got.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints the length and not megabytes of binary
  // data.
  EXPECT_TRUE(got.body == big) << "the large file comes back byte for byte (" << got.body.size() << " bytes)";

  const fs::path dump = files.path() / "headers";
  got = call("GET", attachments_path("/" + notes_id), {"--dump-header", dump.string()});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "# Résumé\n");
  // The plain filename has one underscore for each "é", not one for each of its two bytes, while
  // filename* carries both bytes as %C3%A9.
  EXPECT_EQ(file_headers(dump),
            (std::vector<std::string>{"content-type: text/markdown", "x-content-type-options: nosniff",
                                      "content-disposition: inline; filename=\"R_sum_ notes.md\"; "
                                      "filename*=UTF-8''R%C3%A9sum%C3%A9%20notes.md"}));

  struct Case {
    std::string query;  // the "path" given, or none
    int status;
    std::string body;
  } cases[] = {
      {"", 200, R"({"tree":[{"path":"a.md","size":4,"mime":"text/markdown"},{"path":"sub/b.txt","size":2,"mime":"text/plain"}]})"},
      {"sub/b.txt", 200, "b\n"},
      {"sub", 404, R"({"error":"no such file","code":"not_found"})"},
      {"../a.md", 400, R"({"error":"that path is not inside this attachment","code":"bad_path"})"},
      {"/etc/hosts", 400, R"({"error":"that path is not inside this attachment","code":"bad_path"})"},
  };
  // With no path the folder answers with its listing, whose paths leave out the leading "notes/".
  // A subfolder is not a file and gives 404; a path that climbs out or is absolute gives 400.
  // --get moves the encoded "path" into the query string.
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    if (!c.query.empty()) extra = {"--get", "--data-urlencode", "path=" + c.query};
    auto member = call("GET", attachments_path("/" + folder_id), extra);
    EXPECT_EQ(member.status, c.status) << c.query;
    EXPECT_EQ(member.body, c.body) << c.query;
  }

  // Removal: the record and its stored copy go; the others stay.
  const std::string storage = by_name["large.bin"]["path"].get<std::string>().substr(
      0, by_name["large.bin"]["path"].get<std::string>().find('/'));
  ASSERT_TRUE(fs::exists(data.path() / "attachments" / chat / storage));
  auto removed = call("DELETE", attachments_path("/" + large_id));
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_FALSE(fs::exists(data.path() / "attachments" / chat / storage));
  saved = record();
  EXPECT_EQ(saved["attachments"].size(), 2u);
  // The running total must drop by exactly the removed file's size.
  EXPECT_EQ(saved["attachmentsBytes"], sizes - big.size());
  // A second DELETE is answered with 404 like a GET, not with another 204.
  for (const std::string method : {"GET", "DELETE"}) {
    auto again = call(method, attachments_path("/" + large_id));
    EXPECT_EQ(again.status, 404) << method;
    EXPECT_EQ(again.body, R"({"error":"no such attachment in this session","code":"unknown_attachment"})") << method;
  }
  EXPECT_EQ(call("GET", attachments_path("/" + notes_id)).body, "# Résumé\n");
}

// Every case runs against the same chat, so anything one of them left behind would also fail the
// cases after it. The one with a good file first shows that an upload is taken as a whole: a
// single bad member keeps its valid neighbour out too.
TEST_F(Attachments, RefusedUploadsStoreNothing) {
  auto a = file("a.md", "# A\n");
  auto report = file("report.txt", "report\n");
  const std::string bad_member =
      R"({"error":"a folder member's path must be relative (folder/sub/file) with no '..', drive or absolute part","code":"bad_path"})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;  // empty: the server framework's own text
  } cases[] = {
      {"member climbing out", {"-F", "folderFile=@" + a.string() + ";filename=../a.md"}, 400, bad_member},
      {"member without a folder", {"-F", "folderFile=@" + a.string() + ";filename=a.md"}, 400, bad_member},
      {"a good file, then an absolute member",
       {"-F", "file=@" + report.string(), "-F", "folderFile=@" + a.string() + ";filename=/notes/a.md"}, 400, bad_member},
      {"only other form names", {"-F", "note=hello", "-F", "other=@" + a.string()}, 400,
       R"({"error":"no `file` or `folderFile` parts in the upload"})"},
      {"not multipart", {"--header", "content-type: application/json", "--data-binary", "{}"}, 400, ""},
  };
  for (const auto& c : cases) {
    auto reply = call("POST", attachments_path(), c.args);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    // Where the text is the framework's own, only the status is checked.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
    // Three places are checked, since a refusal could leave files in the chat's folder, files in
    // staging or an entry in the record.
    EXPECT_EQ(stored(), (std::vector<std::pair<std::string, std::uintmax_t>>{})) << c.name;
    EXPECT_EQ(staged(), (std::vector<std::pair<std::string, std::uintmax_t>>{})) << c.name;
    EXPECT_EQ(attached(), 0u) << c.name;
  }
}

// Curl is started by hand rather than through call(), because the test needs its process id to
// kill it in the middle of the transfer.
TEST_F(Attachments, AClientKilledMidUploadLeavesNothingStored) {
  // 16 MiB at 512 KiB a second takes about 32 seconds, while the 256 KiB waited for below are sent
  // in about half a second. That leaves plenty of time to kill curl before the upload is complete.
  auto big = file("big.bin", pattern(16 * 1024 * 1024));
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<std::string> args = {"curl", "--silent", "--limit-rate", "512K", "--header",
                                     "authorization: Bearer " + token, "-F", "file=@" + big.string(),
                                     url(attachments_path())};
    // These pointers refer into args, which must stay unchanged until execvp() has replaced the
    // process.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  // Has to come before the kill() below: a failed fork gives -1, which kill() takes as every
  // process it may signal.
  ASSERT_GT(pid, 0);
  // Killed once the server has written a part of the file to its batch.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool writing = false;
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    // Any single staged file of 256 KiB is enough. The chat has no other upload running, so it can
    // only be this one.
    for (const auto& [path, size] : staged()) writing = writing || size >= 256 * 1024;
    if (!writing) std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  // Curl is reaped before the next assertion, so a failure there leaves no process behind.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Without this, the checks for empty folders would also pass if nothing had ever been uploaded.
  ASSERT_TRUE(writing) << "the upload never reached the batch";

  // The server notices the broken connection in its own time, so the batch gets up to 15 seconds
  // to disappear. The loop ends as soon as it has, and the check after it decides.
  deadline = std::chrono::steady_clock::now() + 15s;
  while (!staged().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(staged(), (std::vector<std::pair<std::string, std::uintmax_t>>{})) << "the batch is discarded";
  EXPECT_EQ(stored(), (std::vector<std::pair<std::string, std::uintmax_t>>{}));
  EXPECT_EQ(attached(), 0u);

  // The session's attach lock was given back: the next upload goes through.
  auto next = call("POST", attachments_path(), {"-F", "file=@" + file("after.txt", "after\n").string()});
  // Sent to the same chat, since a lock still held by the killed upload would only show there.
  EXPECT_EQ(next.status, 200) << next.body;
  // Exactly one: the finished upload is recorded and the killed one has not turned up late.
  EXPECT_EQ(attached(), 1u);
}

}  // namespace
