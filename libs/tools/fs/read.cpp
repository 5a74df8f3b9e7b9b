/*
 * Reads one file whole and decides from its bytes, not its name, how to present it: as an image, a
 * pointer to the PDF reader, a refusal for binary data, or a window of text lines. The coroutine
 * checks the arguments, resolves the path and runs the blocking part on a pool. Text goes through
 * decoding, splitting and capping in that order, and line numbers in the notes are 1-based so that
 * the model can pass them back as the next offset. Content that can't be shown yields an ordinary
 * text result, while failed reads and offsets past the end yield errors.
 */
#include "tools/fs/read.h"

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "tools/framework/registry.h"
#include "tools/fs/capped_lines.h"
#include "tools/fs/common.h"

namespace veltrani::tools {

std::optional<std::string_view> detect_image(std::string_view b) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    // The size test comes first, so a short file is simply no match and substr is never asked to
    // start past the end.
    return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
  };
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF also opens WAV and AVI files, so the four bytes at offset 8 decide.
  if (b.size() >= 12 && starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("BM")) return "image/bmp";
  return std::nullopt;
}

namespace {

std::string base64(std::string_view bytes) {
  // Four characters for each three bytes, rounded up: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not in the returned count. The cast to int holds because read_image turns away anything above
  // kMaxImageBytes first.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

ToolOutcome read_image(std::string_view bytes, std::string_view mime, const ReadRequest& req) {
  const std::string& path = req.display;
  // Tested before the size, so a model without image input is told that reason even for a huge
  // file, and is not advised to ask for a smaller one.
  if (req.image_handling == ImageHandling::Omit) {
    return ToolOutcome::text(fmt::format(
               "{} is an image ({}). The active model does not accept image input, so the image will "
               "be omitted from the request.",
               path, mime))
        .with_details(Json{{"path", path}, {"image", mime}, {"omitted", true}});
  }
  // The limit itself still passes: 3,932,160 bytes encode to exactly 5,242,880 characters, which
  // is 5 MiB.
  if (bytes.size() > kMaxImageBytes) {
    return ToolOutcome::text(fmt::format(
               "{} is an image ({}, {} bytes) too large to send to the model: the limit is {} bytes. "
               "Ask the learner for a smaller or cropped version if you need to see it.",
               path, mime, bytes.size(), kMaxImageBytes))
        .with_details(Json{{"path", path}, {"image", mime}, {"bytes", bytes.size()}, {"omitted", true}});
  }
  return ToolOutcome::text(fmt::format("{}: image ({}, {} bytes) attached.", path, mime, bytes.size()))
      .with_images({ToolImage{std::string(mime), base64(bytes)}})
      .with_details(Json{{"path", path}, {"image", mime}, {"bytes", bytes.size()}});
}

// Lines split at "\n" with a "\r" before it dropped; a final "\n" starts no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b",
  // and empty text gives no lines at all.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // A "\r" at the very end of the text, with no "\n" after it, stays part of its line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

ToolOutcome read_text(std::string_view bytes, const ReadRequest& req) {
  const std::string& path = req.display;
  // Declared outside the branch because `text`, and later `lines`, may point into it until the
  // output has been built.
  std::string decoded;
  std::string_view text = bytes;
  if (!core::utf8::is_valid(bytes)) {
    decoded = core::utf8::lossy(bytes);
    text = decoded;
  }
  auto lines = split_lines(text);
  const std::uint64_t total = lines.size();
  if (total == 0) return ToolOutcome::text("[file is empty]").with_details(Json{{"path", path}, {"totalLines", 0}});

  const std::uint64_t start = std::max<std::uint64_t>(req.offset.value_or(1), 1);
  if (start > total) {
    return ToolOutcome::error(fmt::format("offset {} is beyond the end of {} ({} lines total)", start, path, total));
  }
  const std::uint64_t available = total - start + 1;
  std::uint64_t want = std::min<std::uint64_t>(available, kReadMaxLines);
  if (req.limit) want = std::min<std::uint64_t>(want, *req.limit);
  // True only when the built-in ceiling, not the caller's own limit, ended the window. For a file
  // of 5000 lines read from the top, no limit or a limit of 3000 sets it, while a limit of exactly
  // 2000 does not and gets the plain note about remaining lines.
  const bool ceiling_cut = want < available && want == kReadMaxLines && (!req.limit || *req.limit > kReadMaxLines);

  CappedLines out;
  for (std::uint64_t i = 0; i < want; ++i) {
    if (!out.push(lines[start - 1 + i])) break;
  }
  const std::uint64_t shown = out.lines;
  // With start 11 and 5 lines shown, the last is 15 and the next offset 16.
  const std::uint64_t last = start + (shown > 0 ? shown - 1 : 0);
  const std::uint64_t next = last + 1;
  // Only the text is moved out; `out.capped` is still read below.
  std::string text_out = std::move(out.text);
  if (out.capped || ceiling_cut) {
    text_out += fmt::format("\n[Showing lines {}–{} of {}. Stopped at the {}. Continue with offset {}.]", start,
                            last, total, out.capped ? "50 KB output limit" : "2000-line limit", next);
  } else if (last < total) {
    // Reached when the caller's limit ended the window: with 100 lines and the last shown at 15,
    // 85 remain.
    text_out += fmt::format("\n[Showing lines {}–{} of {}; {} lines remain. Continue with offset {}.]", start, last,
                            total, total - last, next);
  }
  return ToolOutcome::text(std::move(text_out))
      .with_details(Json{{"path", path}, {"firstLine", start}, {"lastLine", last}, {"totalLines", total}});
}

}  // namespace

// The order of the checks matters. Images and PDFs are recognised before the search for NUL bytes,
// since both commonly contain them and would otherwise be reported as unreadable binaries. What is
// left counts as text, including an empty file, which read_text answers with its own message.
ToolOutcome read_file(const ResolvedPath& resolved, const ReadRequest& req) {
  const std::string& path = req.display;
  std::string bytes;
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY keeps
  // a terminal device from becoming the process's controlling terminal.
  auto fd = resolved.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return ToolOutcome::error(fmt::format("cannot read {}: {}", path, fd.error().message()));
  if (auto r = fs_detail::read_all(fd->get(), bytes); !r) {
    return ToolOutcome::error(fmt::format("cannot read {}: {}", path, r.error().message()));
  }
  if (auto mime = detect_image(bytes)) return read_image(bytes, *mime, req);
  if (bytes.size() >= 5 && bytes.starts_with("%PDF-")) {
    std::string text =
        req.pdf_reader_enabled
            ? fmt::format("{} is a PDF. Read it with the PDF reader: the `pdf` tool, given this path and your question.", path)
            : fmt::format("{} is a PDF — the PDF reader is switched off in Settings, so it can't be read right now. "
                          "Tell the learner if it matters.",
                          path);
    return ToolOutcome::text(std::move(text)).with_details(Json{{"path", path}, {"pdf", true}});
  }
  // A NUL in the first 8192 bytes marks the file as binary; a later one does not. UTF-16 text in
  // Latin letters also ends here, as every second byte is NUL.
  if (std::string_view(bytes).substr(0, 8192).find('\0') != std::string_view::npos) {
    return ToolOutcome::text(fmt::format("{} is a binary file (for example a Word, PowerPoint or archive file) that "
                                         "Veltrani can't read yet. Tell the learner you can't open this type; a PDF "
                                         "or text version would work.",
                                         path))
        .with_details(Json{{"path", path}, {"unsupported", true}});
  }
  return read_text(bytes, req);
}

std::string ReadTool::description() const {
  return "Read a file the learner attached to this session, by its path in the attachment list (e.g. "
         "`att_…/notes.txt`, relative to the attachments folder). Only the learner's attachments are reachable — "
         "nothing else on their computer. Text comes back as-is; long files are cut at a line and size ceiling with "
         "a notice telling you the exact offset to continue from — pass that as `offset` (1-based line number) to "
         "keep reading, and `limit` to read fewer lines at once. Image files (jpeg/png/gif/webp/bmp) are returned "
         "as images you can look at. PDFs are read with the `pdf` tool instead; other binary formats (Word, "
         "PowerPoint, …) can't be read yet.";
}

Json ReadTool::input_schema() const {
  return registry::object_schema({
      {"path",
       Json{{"type", "string"},
            {"description", "File to read, relative to the attachments folder (e.g. `att_…/notes.txt`)."}},
       true},
      {"offset",
       Json{{"type", "integer"}, {"minimum", 1}, {"description", "1-based line to start from (text files)."}},
       false},
      {"limit", Json{{"type", "integer"}, {"minimum", 1}, {"description", "Maximum number of lines to return."}},
       false},
  });
}

namespace {
// Not a coroutine: g++ 12 mishandles lambdas with moved captures built
// inside a co_await expression.
rt::Task<ToolOutcome> read_on_pool(ResolvedPath resolved, ReadRequest req) {
  // Both values move into the closure, since the work runs after this function has returned.
  return rt::spawn_blocking([resolved = std::move(resolved), req = std::move(req)] { return read_file(resolved, req); });
}
}  // namespace

rt::Task<ToolOutcome> ReadTool::execute(Json args, ToolContext) {
  auto path = fs_detail::string_arg(args, "path");
  if (!path) co_return ToolOutcome::error("read: `path` is required");
  auto resolved = fs_->resolve(*path);
  if (!resolved) co_return ToolOutcome::error(std::move(resolved.error()));
  // The values follow the field order of ReadRequest. Offset and limit have the same type, so
  // swapping them would still compile.
  ReadRequest req{*path, fs_detail::count_arg(args, "offset"), fs_detail::count_arg(args, "limit"), image_handling_,
                  pdf_reader_enabled_};
  std::exception_ptr failure;
  try {
    co_return co_await read_on_pool(std::move(*resolved), std::move(req));
  } catch (const boost::system::system_error&) {
    throw;  // the call is being abandoned: let it unwind
  } catch (...) {
    // Carried out of the handler so that the error result is built after the handler has ended.
    failure = std::current_exception();
  }
  co_return ToolOutcome::error(fmt::format("read failed: {}", fs_detail::describe_failure(failure)));
}

}  // namespace veltrani::tools
