/*
 * Opens a chat attachment on the user's desktop: it fetches the file from the core over HTTP,
 * writes a private copy and hands that path to the opener. read_call gathers what the job needs
 * from the call and the shared state, so open_attachment works from the OpenJob alone. Window, ids
 * and file name are checked before any request, and the disk write and the launch run as blocking
 * work. Detailed errors from write_copy stop at open_attachment, which answers with fixed
 * messages. Separately, forward_drag turns the main window's drag events into JSON for the page.
 */
#include "shell/desktop/attachments.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fsio.h"
#include "core/random.h"
#include "core/utf8.h"
#include "platform/http/client.h"
#include "platform/rt/blocking.h"
#include "shell/desktop/arguments.h"
#include "shell/desktop/commands.h"
#include "shell/desktop/remote.h"
#include "shell/desktop/server.h"

namespace veltrani::shell::attachments {

namespace {

constexpr std::string_view kNotMain = "only the main window may open attachments";
constexpr std::string_view kBadId = "That attachment can't be opened.";
constexpr std::string_view kBlocked = "Veltrani doesn't open program or script files \xE2\x80\x94 this one stays in the session.";
constexpr std::string_view kShuttingDown = "Veltrani is shutting down.";
constexpr std::string_view kNoClient = "Couldn't open the file.";
constexpr std::string_view kNotRead = "Couldn't read the attachment.";
constexpr std::string_view kNotWritten = "Couldn't prepare the file for opening.";
constexpr std::string_view kNotOpened = "No app on this computer could open the file.";

// The whole copy is held in memory on its way to the disk; the core keeps
// no attachment file larger than 100 MiB.
constexpr std::size_t kMaxBody = std::size_t{512} << 20;

// The default application's handlers for these would run them: the
// common program and script types of every desktop, and the interpreters
// a Linux desktop hands files to.
constexpr std::array<std::string_view, 66> kBlockedExtensions{
    "exe",      "com",      "bat",        "cmd",        "msi",         "msp",       "mst",     "ps1",
    "psm1",     "psd1",     "vbs",        "vbe",        "js",          "jse",       "wsf",     "wsh",
    "wsc",      "scr",      "pif",        "lnk",        "url",         "hta",       "cpl",     "jar",
    "reg",      "inf",      "scf",        "msc",        "appx",        "appxbundle", "msix",   "msixbundle",
    "application", "appref-ms", "gadget", "settingcontent-ms", "library-ms", "dll",  "sys",     "app",
    "command",  "tool",     "pkg",        "mpkg",       "workflow",    "action",    "terminal", "sh",
    "bash",     "zsh",      "csh",        "ksh",        "fish",        "run",       "bin",     "desktop",
    "appimage", "deb",      "rpm",        "out",        "elf",         "py",        "pl",      "rb",
    "php",      "jnlp",
};

// The text after the last ".", when that "." is not the first character.
std::optional<std::string_view> extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // "a.tar.gz" gives "gz", and "a." gives an empty text, which is not the same as none.
  return name.substr(dot + 1);
}

// Slash and backslash are not listed because sanitize_file_name has already cut the name after the
// last of them.
bool replaced(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// The first `count` scalar values of valid UTF-8 text.
std::string_view first_scalars(std::string_view text, std::size_t count) {
  // pos moves on by whole characters, so the cut cannot fall inside one.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    if (!core::utf8::decode_next(text, pos)) break;
  }
  return text.substr(0, pos);
}

// Works byte by byte: a slash (0x2F) becomes %2F, and a two-byte character such as C3 A9 becomes
// %C3%A9. The bytes are read as unsigned so that the shift below stays within the 16 hex digits.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Sole owner of a file descriptor. A move leaves -1 behind, so each descriptor is closed once, and
// -1 stands for none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check, moving an object onto itself would close its own descriptor.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Reads errno, so it must run before another system call can overwrite it.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Opens (creating it 0700 when missing) the folder `name` beneath `parent`
// without following a link; refuses a folder of another user and narrows
// one of ours to the owner.
std::expected<Fd, std::string> private_folder(int parent, const char* name) {
  // A folder that already exists is no failure here; the checks below decide whether it is
  // accepted.
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(name));
  Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text(name));
  struct stat st {};
  // Owner and mode are read through the open descriptor, so they belong to the folder that will be
  // used even if the name is pointed elsewhere meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(name));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::string(name) + ": owned by another user");
  // The mask takes in the setuid, setgid and sticky bits too, so 02700 is reset just as 0755 is.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(errno_text(name));
  return fd;
}

}  // namespace

std::optional<CoreAccess> active_core_base(const webview::StateRegistry& state) {
  auto endpoint = remote::api_endpoint(state);
  if (!endpoint) return std::nullopt;
  return CoreAccess{endpoint->base_url, endpoint->token};
}

std::optional<std::filesystem::path> open_root() {
  // A relative value is passed over, since it would depend on the working directory; the data
  // folder then takes its place.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && *run == '/') {
    return std::filesystem::path(run) / "veltrani-open";
  }
  auto data = commands::data_dir();
  if (!data) return std::nullopt;
  return *data / "veltrani-open";
}

// Makes a single file name out of whatever the call sent. For example "../a:b.pdf." loses
// everything up to the slash, the colon becomes an underscore and the last dot goes, which leaves
// "a_b.pdf".
std::string sanitize_file_name(std::string_view name) {
  // Decoding below relies on valid UTF-8, so bad bytes are replaced first.
  std::string text = core::utf8::lossy(name);
  std::string_view last(text);
  if (auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last.remove_prefix(cut + 1);

  std::string cleaned;
  std::size_t pos = 0;
  while (pos < last.size()) {
    auto c = core::utf8::decode_next(last, pos);
    if (!c) break;
    if (replaced(*c)) cleaned += '_';
    else core::utf8::append(cleaned, *c);
  }

  // Dropping leading dots keeps the copy from being a hidden file and reduces "." and ".." to
  // nothing.
  std::string_view trimmed(cleaned);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
  // This fallback has no extension, so is_blocked_name refuses it.
  if (trimmed.empty()) return "attachment";
  if (core::utf8::scalar_count(trimmed) <= 120) return std::string(trimmed);

  std::string out(first_scalars(trimmed, 100));
  // A long name keeps its extension, so the blocked check and the opening application still see
  // the type: 200 letters and ".pdf" become 100 letters and ".pdf". The 16 here counts bytes, the
  // limits above count characters.
  if (auto ext = extension(trimmed); ext && ext->size() <= 16) {
    out += '.';
    out += *ext;
  }
  return out;
}

// Expects a name from sanitize_file_name, whose trimming of trailing dots and spaces makes the
// last extension the real one. A name without an extension is refused, as its type cannot be told.
// Just the last extension counts: "report.pdf.EXE" is blocked, "a.exe.pdf" is not.
bool is_blocked_name(std::string_view name) {
  auto ext = extension(name);
  if (!ext) return true;
  std::string lower(*ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view blocked : kBlockedExtensions) {
    if (blocked == lower) return true;
  }
  return false;
}

// Ids go unescaped into the request path and serve as folder names in write_copy. With no dot or
// slash allowed, an id cannot be ".." or span several path parts.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

core::Json drop_payload(const std::vector<std::string>& paths) {
  core::Json all = core::Json::array();
  core::Json dirs = core::Json::array();
  for (const auto& p : paths) {
    std::string text = core::utf8::lossy(p);
    struct stat st {};
    // stat gets the raw path, since the repaired text may name no file. It follows links, so a
    // link to a folder counts as a folder, and a path that cannot be examined appears in paths
    // alone.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(text);
    all.push_back(std::move(text));
  }
  core::Json payload = core::Json::object();
  payload["kind"] = "drop";
  payload["paths"] = std::move(all);
  payload["dirs"] = std::move(dirs);
  return payload;
}

// Writes to root/folders.../name and returns that path. The folder names and the file name are
// used as given, so the caller must have checked them.
std::expected<std::filesystem::path, std::string> write_copy(const std::filesystem::path& root,
                                                             const std::vector<std::string>& folders,
                                                             const std::string& name, std::string_view bytes) {
  // The root's parent is this user's runtime or data folder, which the
  // environment names; from the root down nothing is followed.
  auto parent_path = root.parent_path();
  std::error_code ignored;
  // The error is ignored because opening the folder on the next line reports a parent that is
  // still unusable.
  std::filesystem::create_directories(parent_path, ignored);
  Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(errno_text(parent_path.string()));
  auto dir = private_folder(parent.get(), root.filename().c_str());
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path where = root;
  for (const auto& folder : folders) {
    // Each folder is opened relative to the descriptor of the one above it, and the assignment
    // below closes that one once it is no longer needed.
    auto next = private_folder(dir->get(), folder.c_str());
    if (!next) return std::unexpected(next.error());
    dir = std::move(next);
    where /= folder;
  }

  // A fresh file that nobody else can have prepared, then renamed over the
  // name: a link planted there is replaced, never written through.
  std::string temp;
  Fd file;
  // Just a name collision leads to another try, at most eight in all; other failures return at
  // once.
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    auto suffix = core::random_hex(core::system_random(), 8);
    if (!suffix) return std::unexpected(suffix.error().message());
    temp = ".veltrani-" + *suffix + ".part";
    // file is still empty here, so the move closes nothing and errno below is still the one openat
    // set.
    file = Fd(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) return std::unexpected(errno_text(temp));
  }
  if (!file) return std::unexpected("no fresh file name for the copy");
  // fchmod makes the mode exactly 0600 whatever the umask took away. The sync comes before the
  // rename, so the final name does not point to a file whose bytes have yet to reach the disk.
  bool ok = ::fchmod(file.get(), 0600) == 0 && core::fsio::write_all(file.get(), bytes).has_value() && ::fsync(file.get()) == 0;
  if (ok) ok = ::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) == 0;
  if (!ok) {
    // The text is built before the temporary file is removed, because unlinkat may change errno.
    std::string why = errno_text(name);
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return std::unexpected(why);
  }
  return where / name;
}

std::expected<OpenJob, std::string> read_call(const webview::Call& call, const core::Json& args,
                                              const webview::StateRegistry& state) {
  OpenJob job;
  // The three required texts are read in this order, and the first that fails ends the call with
  // its error.
  for (auto [key, slot] : {std::pair<std::string_view, std::string*>{"chatId", &job.chat_id},
                           {"attachmentId", &job.attachment_id}, {"name", &job.name}}) {
    auto value = text_argument(call.command, args, key, false);
    if (!value) return std::unexpected(value.error());
    *slot = std::move(**value);
  }
  auto path = text_argument(call.command, args, "path", true);
  if (!path) return std::unexpected(path.error());
  job.path = std::move(*path);
  // A call without a window gets an empty label, which open_attachment refuses as not the main
  // window.
  job.label = call.window ? call.window->label() : std::string();
  // A missing core, root or opener does not fail here; open_attachment reports each at the step
  // that needs it.
  job.core = active_core_base(state);
  job.root = open_root();
  if (auto service = state.get<Service>()) job.opener = service->opener;
  return job;
}

// Both pointers are taken by value, so the coroutine's frame keeps the reply and the job alive
// while it is suspended.
rt::Task<void> answer(std::shared_ptr<webview::Reply> reply, std::shared_ptr<const OpenJob> job) {
  auto opened = co_await open_attachment(std::move(job));
  answer_done(*reply, opened);
}

rt::Task<std::expected<void, std::string>> open_attachment(std::shared_ptr<const OpenJob> job) {
  using Fail = std::unexpected<std::string>;
  if (job->label != "main") co_return Fail(std::string(kNotMain));
  if (!is_valid_id(job->chat_id) || !is_valid_id(job->attachment_id)) co_return Fail(std::string(kBadId));
  // The same sanitized name is checked and later written, so the check holds for the file that is
  // opened.
  const std::string name = sanitize_file_name(job->name);
  if (is_blocked_name(name)) co_return Fail(std::string(kBlocked));
  if (!job->core) co_return Fail(std::string(kShuttingDown));

  auto client = remote::http_client(job->core->base_url);
  if (!client) co_return Fail(std::string(kNoClient));
  std::string target = "/api/chats/" + job->chat_id + "/attachments/" + job->attachment_id;
  // An empty path is treated like an absent one. It is free text and must be encoded, unlike the
  // ids checked above.
  if (job->path && !job->path->empty()) target += "?path=" + percent_encode(*job->path);
  http::Request request = client->request("GET", target);
  request.headers.add("authorization", "Bearer " + job->core->token);
  rt::CancellationToken cancel;
  auto sent = co_await client->send(std::move(request), cancel);
  if (!sent || sent->status() < 200 || sent->status() > 299) co_return Fail(std::string(kNotRead));
  auto body = co_await http::read_capped(*sent, kMaxBody);
  if (!body) co_return Fail(std::string(kNotRead));

  if (!job->root) co_return Fail(std::string(kNotWritten));
  // The closure owns its root, folders, name and bytes, since it runs on another thread.
  auto write = [root = *job->root, folders = std::vector<std::string>{job->chat_id, job->attachment_id}, name,
                bytes = std::move(*body)] { return write_copy(root, folders, name, bytes); };
  auto written = co_await rt::spawn_blocking(std::move(write));
  if (!written) co_return Fail(std::string(kNotWritten));

  // The launcher waits for its helper: not on the runtime's threads.
  auto open = [opener = job->opener, target = core::utf8::lossy(written->string())] {
    // Without an opener the result is a default error, so the caller gets the same answer as for a
    // failed launch.
    return opener ? opener->open(target) : std::expected<void, webview::Error>(std::unexpected(webview::Error{}));
  };
  auto opened = co_await rt::spawn_blocking(std::move(open));
  if (!opened) co_return Fail(std::string(kNotOpened));
  co_return std::expected<void, std::string>{};
}

}  // namespace veltrani::shell::attachments

namespace veltrani::shell::server {

void forward_drag(webview::Window& window, const webview::DragEvent& event) {
  if (window.label() != "main") return;
  core::Json payload = core::Json::object();
  switch (event.kind) {
    case webview::DragEvent::Kind::Enter: {
      payload["kind"] = "enter";
      core::Json paths = core::Json::array();
      // Paths are raw bytes that need not be valid UTF-8, so they are repaired before they go into
      // the JSON.
      for (const auto& p : event.paths) paths.push_back(core::utf8::lossy(p));
      payload["paths"] = std::move(paths);
      break;
    }
    case webview::DragEvent::Kind::Over:
      payload["kind"] = "over";
      break;
    case webview::DragEvent::Kind::Drop:
      // Replaces the whole payload, kind included, and adds which of the paths are folders.
      payload = attachments::drop_payload(event.paths);
      break;
    case webview::DragEvent::Kind::Leave:
      payload["kind"] = "leave";
      break;
  }
  auto text = core::dump_compact(payload);
  // An event that cannot be written as JSON is dropped without a report.
  if (!text) return;
  window.emit("veltrani://drag", *text);
}

}  // namespace veltrani::shell::server
