/*
 * Maps a path written by the model onto the attachments folder, or answers with a refusal
 * sentence. resolve judges the spelling first, then opens the folder and probes the path beneath
 * it. What it returns keeps the folder's descriptor and the relative path, so a later open repeats
 * the kernel's check from the same folder. An entry that is merely missing is accepted, because
 * the tool reports that itself.
 */
#include "tools/fs/fs_config.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "core/beneath.h"
#include "core/utf8.h"

namespace veltrani::tools {

const std::string_view kNothingAttachedText =
    "No files are attached to this session yet, so there is nothing to open. If the learner wants "
    "you to look at a file on their computer, ask them to attach it: the paperclip button in the "
    "composer, or drag and drop it into the session.";

std::string outside_attachments_text(std::string_view path) {
  return fmt::format(
      "{} is outside this session's attachments. Your file tools open only the files the learner "
      "has attached to this session, by the paths in the attachment list (like `att_…/notes.pdf`). "
      "If the learner wants you to look at a file on their computer, ask them to attach it: the "
      "paperclip button in the composer, or drag and drop it into the session.",
      path);
}

std::expected<core::UniqueFd, core::IoError> ResolvedPath::open(int flags) const {
  // Opens by relative_, not by path_: an absolute path would be looked up from the file system's
  // root, past the confinement that these flags give.
  return core::open_beneath(root_->get(), relative_, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

std::shared_ptr<const FsConfig> FsConfig::create(std::filesystem::path root) {
  return std::make_shared<const FsConfig>(std::move(root));
}

std::expected<ResolvedPath, std::string> FsConfig::resolve(std::optional<std::string_view> given) const {
  std::string_view trimmed = given ? core::utf8::trim(*given) : std::string_view();
  auto refuse = [&] { return std::unexpected(outside_attachments_text(trimmed)); };

  // Lexical refusals come first, so they hold even when nothing is attached.
  std::string relative;
  if (!trimmed.empty()) {
    // A zero byte would end the path early at the system call.
    if (trimmed.front() == '~' || trimmed.front() == '/' || trimmed.find('\\') != std::string_view::npos ||
        trimmed.find('\0') != std::string_view::npos) {
      return refuse();
    }
    std::size_t pos = 0;
    // Rebuilds the path from its parts, dropping empty ones and dots: "./a//b" has the parts ".",
    // "a", "" and "b" and becomes "a/b". The last part sets pos to size + 1, which ends the loop.
    while (pos <= trimmed.size()) {
      std::size_t end = trimmed.find('/', pos);
      if (end == std::string_view::npos) end = trimmed.size();
      std::string_view part = trimmed.substr(pos, end - pos);
      pos = end + 1;
      if (part.empty() || part == ".") continue;
      // Refused even where it would stay inside, as in "a/../b": if `a` is a link, striking the
      // parts out of the text could name another entry than the kernel would reach.
      if (part == "..") return refuse();
      if (!relative.empty()) relative += '/';
      relative += part;
    }
  }

  int raw_root = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (raw_root < 0) return std::unexpected(std::string(kNothingAttachedText));
  // Takes ownership at once, so the returns below close the descriptor; raw_root is just borrowed
  // from here on.
  auto root_fd = std::make_shared<const core::UniqueFd>(raw_root);
  auto canonical_root = core::fd_path(raw_root);
  if (!canonical_root) return std::unexpected(std::string(kNothingAttachedText));

  ResolvedPath out;
  out.root_ = root_fd;
  if (relative.empty()) {
    out.relative_ = ".";
    out.path_ = std::move(*canonical_root);
    return out;
  }
  out.relative_ = relative;
  constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  auto target = core::open_beneath(raw_root, relative, O_PATH, kBeneath);
  if (target) {
    auto canonical = core::fd_path(target->get());
    // The entry is open already, so failing to learn its canonical name is no reason to refuse it;
    // the joined path stands in.
    out.path_ = canonical ? std::move(*canonical) : *canonical_root / relative;
    return out;
  }
  int err = target.error().code;
  // EXDEV means the path would leave the folder, ELOOP that it meets a forbidden magic link or too
  // many links. Both get the same sentence as a bad spelling.
  if (err == EXDEV || err == ELOOP) return refuse();
  if (err == ENOENT) {
    // The entry itself may be there: a link whose target is missing, which
    // cannot be checked and so is not followed.
    auto self = core::open_beneath(raw_root, relative, O_PATH | O_NOFOLLOW, kBeneath);
    // O_NOFOLLOW opens a final link itself, so success here means that the name exists though its
    // target does not. A name that is really absent fails with ENOENT again and is accepted below.
    if (self || self.error().code == EXDEV || self.error().code == ELOOP) return refuse();
  }
  // Missing, or unreachable for another reason: the tool names the fault.
  out.path_ = *canonical_root / relative;
  return out;
}

}  // namespace veltrani::tools
