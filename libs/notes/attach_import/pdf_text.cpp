/*
 * Gets text out of PDFs, from a path or from bytes in memory, and shortens it when it is too long.
 * The engine reads only paths, so pdf_bytes_text writes the bytes to a private file under a random
 * name, hands that to pdf_text and removes it again. Errors from staging carry a fixed prefix,
 * while the engine's errors pass through unchanged.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>
#include <system_error>

#include "notes/attach_import/attach_import.h"
#include "core/fsio.h"
#include "core/io_error.h"
#include "core/utf8.h"

namespace veltrani::notes::attach_import {
namespace {

constexpr std::string_view kStageFailed = "could not stage the PDF for reading: ";

std::string errno_text(int err) { return core::IoError::from_errno(err).message(); }

// The staging folder holds learners' notes while they are read: a folder
// this creates is owner-only.
std::expected<void, std::string> make_staging(const std::filesystem::path& staging) {
  std::error_code ec;
  // A folder that is already there keeps its permissions.
  if (std::filesystem::is_directory(staging, ec)) return {};
  if (staging.has_parent_path()) {
    // Parents get the default permissions; only the last folder is made with 0700.
    std::filesystem::create_directories(staging.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // EEXIST passes because another call may have made the folder since the check. If it is
  // something other than a folder, the caller's open with O_DIRECTORY fails.
  if (::mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

// Steps over whole characters up to the cap, then moves the cut back to the last paragraph break
// or, if there is none, the last line break.
Capped cap_pdf_text(std::string text) {
  std::size_t b = 0, seen = 0;
  while (b < text.size() && seen < kPdfTextCap) {
    (void)core::utf8::decode_next(text, b);
    ++seen;
  }
  // Text of exactly the cap ends here too, unchanged and without a Truncation.
  if (b >= text.size()) return Capped{std::move(text), std::nullopt};

  const std::size_t total = core::utf8::scalar_count(text);
  // Takes in a line feed right after the cap, so that text ending a line exactly there is kept in
  // full.
  std::string_view region(text.data(), text.at(b) == '\n' ? b + 1 : b);
  std::size_t cut = b;
  if (const std::size_t paragraph = region.rfind("\n\n"); paragraph != std::string_view::npos) {
    // A break at 0 would leave nothing, so the cut stays at the cap.
    if (paragraph > 0) cut = paragraph;
  } else if (const std::size_t line = region.rfind('\n'); line != std::string_view::npos && line > 0) {
    cut = line;
  }
  const std::size_t kept_bytes = core::utf8::trim_end(std::string_view(text).substr(0, cut)).size();
  text.resize(kept_bytes);
  // Counted after trimming, so that kept matches the text returned.
  const std::size_t kept = core::utf8::scalar_count(text);
  return Capped{std::move(text), Truncation{kept, total}};
}

std::expected<std::string, std::string> pdf_text(const tools::PdfEngine& engine, const std::filesystem::path& path) {
  auto info = engine.info(path);
  if (!info) return std::unexpected(std::move(info.error()));
  // No pages is a success with empty text.
  if (info->page_count == 0) return std::string();
  std::vector<std::uint32_t> pages(info->page_count);
  // Page numbers start at 1.
  std::iota(pages.begin(), pages.end(), 1u);
  auto texts = engine.extract_pages(path, pages);
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::string out;
  for (std::size_t i = 0; i < texts->size(); ++i) {
    if (i > 0) out += "\n\n";
    out += (*texts)[i].second;
  }
  return out;
}

std::expected<std::string, std::string> pdf_bytes_text(const tools::PdfEngine& engine, std::string_view bytes,
                                                       const std::filesystem::path& staging,
                                                       core::RandomSource& random) {
  // Drawn before the disk is touched, so a failure here leaves nothing behind.
  auto hex = core::random_hex(random, 16);
  if (!hex) return std::unexpected(std::string(kStageFailed) + hex.error().message());
  const std::string name = "import-" + *hex + ".pdf";

  if (auto made = make_staging(staging); !made) return std::unexpected(std::string(kStageFailed) + made.error());
  // The file is created and removed through this descriptor, so both act on the same folder even
  // if its path changes in between.
  const int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(std::string(kStageFailed) + errno_text(errno));
  // Only a file this call created is ever removed: another one of that
  // name is not ours.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, because close can change errno.
    const int err = errno;
    ::close(dir);
    return std::unexpected(std::string(kStageFailed) + errno_text(err));
  }
  const bool written = core::fsio::write_all(fd, bytes).has_value();
  const int write_err = errno;
  const bool closed = ::close(fd) == 0;
  const int close_err = errno;
  // Held until the end so that every outcome from here on passes the removal below. The engine
  // gets the file only after a complete write and a successful close.
  std::expected<std::string, std::string> result;
  if (!written) {
    result = std::unexpected(std::string(kStageFailed) + errno_text(write_err));
  } else if (!closed) {
    result = std::unexpected(std::string(kStageFailed) + errno_text(close_err));
  } else {
    result = pdf_text(engine, staging / name);
  }
  (void)::unlinkat(dir, name.c_str(), 0);
  ::close(dir);
  return result;
}

}  // namespace veltrani::notes::attach_import
