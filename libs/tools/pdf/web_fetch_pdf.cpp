/*
 * Fetches a PDF by URL, stores it in the job folder and reports its size and which pages look hard
 * to read as text. execute() runs one chain in which each stage relies on the one before: check
 * the URL, download through the guard, check status, type and size, save, probe, triage. Saving
 * and the engine calls go through blocking(), which wraps the callee's own result in an outer
 * expected for thrown exceptions, so execute() tests two levels after each. A file that fails the
 * probe is deleted again.
 */
#include "tools/pdf/web_fetch_pdf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "platform/rt/blocking.h"

namespace veltrani::tools {
namespace {

namespace fs = std::filesystem;

// The Content-Type in ASCII lower case, or empty when absent or not
// printable ASCII.
std::string content_type(const http::Headers& headers) {
  auto value = headers.get("Content-Type");
  if (!value) return {};
  std::string out;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    // One control or non-ASCII byte voids the whole value, because execute() quotes the type in an
    // error message. Tab is the only control character let through.
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return {};
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Nullopt stands for "no usable size", as with "", "-5" or "12abc", and leaves the limit to the
// capped read of the body.
std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
  auto value = headers.get("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // A number too big for 64 bits is still a declared size, so it becomes the maximum and fails the
  // cap check. Treating it like malformed text would let the download start.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || ptr != value->data() + value->size()) return std::nullopt;
  return n;
}

// Writes `bytes` to a new file in `dir`: created exclusively and never
// through a symbolic link, so nothing planted in the folder is written
// through. A name clash draws a fresh name. Returns the file's path.
std::expected<fs::path, std::string> save_new_file(const fs::path& dir, const Url& source, const std::string& bytes,
                                                   core::RandomSource& random) {
  // Files are created and unlinked relative to this descriptor, so both act on the same folder
  // even if its path is renamed meanwhile. It has to be closed on each way out below.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string error;
  // Only a name clash leads to another try. After eight clashes the loop ends and the last EEXIST
  // text is returned.
  for (int tries = 0; tries < 8; ++tries) {
    const std::string name = fetch_pdf::slug_filename(source, random);
    const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = std::strerror(errno);
      if (errno == EEXIST) continue;
      break;
    }
    // write() may accept only part of the data, so the loop resumes at the offset reached: if 4096
    // of 5000 bytes went out, the next call offers the remaining 904.
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Captured before close(), which can overwrite errno. EIO stands in when the write stopped
    // short with no errno set.
    const int write_errno = done == bytes.size() ? 0 : (errno ? errno : EIO);
    // close() can report a delayed write error, so a file counts as saved only after it. The call
    // comes first in the condition because the descriptor must be closed even when writing failed;
    // that case then falls to the branch below. Both branches unlink the partial file.
    if (::close(fd) != 0 && write_errno == 0 && errno != EINTR) {
      error = std::strerror(errno);
      ::unlinkat(dfd, name.c_str(), 0);
      break;
    }
    if (write_errno != 0) {
      error = std::strerror(write_errno);
      ::unlinkat(dfd, name.c_str(), 0);
      break;
    }
    ::close(dfd);
    return dir / name;
  }
  ::close(dfd);
  return std::unexpected(std::move(error));
}

// Lists at most 30 page numbers to keep the answer short: 42 pages give the first 30 and then "
// (+12 more)". The full list goes into the details of the outcome.
std::string flagged_list(const std::vector<std::uint32_t>& pages) {
  if (pages.empty()) return "none";
  std::string out;
  const std::size_t shown = std::min<std::size_t>(pages.size(), 30);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pages[i]);
  }
  if (pages.size() > shown) fmt::format_to(std::back_inserter(out), " (+{} more)", pages.size() - shown);
  return out;
}

// Runs `f` on the blocking pool. The outer error holds what `f` or the pool threw; an expected
// that `f` returns itself stays untouched inside, hence the double dereference in execute().
template <class F>
rt::Task<std::expected<std::invoke_result_t<F&>, std::string>> blocking(F f) {
  try {
    co_return co_await rt::spawn_blocking(std::move(f));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("unknown failure"));
  }
}

}  // namespace

std::string WebFetchPdfTool::description() const {
  return "Download a PDF from the web into this job's workspace and triage it: you get the local path, page count, "
         "size class, and which pages look math- or image-heavy. Then use pdf_info, pdf_extract and pdf_search on "
         "the returned path.";
}

Json WebFetchPdfTool::input_schema() const {
  Json url = Json::object();
  url["type"] = "string";
  url["description"] = "The http(s) URL of the PDF.";
  return registry::object_schema({{"url", std::move(url), true}});
}

rt::Task<ToolOutcome> WebFetchPdfTool::execute(Json args, ToolContext call) {
  // A local copy of the shared pointer keeps the job context alive across the suspensions below,
  // whatever happens to the tool object.
  const auto ctx = ctx_;
  std::string input;
  if (args.is_object()) {
    // A missing or non-string "url" leaves `input` empty, and that goes through Url::parse like
    // other input.
    if (auto it = args.find("url"); it != args.end() && it->is_string()) input = it->get<std::string>();
  }
  auto url = Url::parse(input);
  if (!url) co_return ToolOutcome::error(fmt::format("invalid URL: {}", input));
  if (url->scheme() != "http" && url->scheme() != "https") {
    co_return ToolOutcome::error(
        fmt::format("unsupported URL scheme \"{}\" in {} — only http and https work", url->scheme(), input));
  }

  http::Headers headers{{"Accept", "application/pdf,*/*;q=0.8"}};
  auto fetched = co_await ctx->guard.get_following_redirects(*url, std::chrono::seconds(60),
                                                             "veltrani-research-tools", headers, call.cancel);
  if (!fetched) co_return ToolOutcome::error(std::move(fetched.error()));
  auto& response = fetched->response;
  // Redirects may have led elsewhere, so the ".pdf" test, the file name and the reported source
  // use the final address, while error messages quote what the caller typed.
  const Url final_url = fetched->url;
  if (response.status() < 200 || response.status() > 299) {
    co_return ToolOutcome::error(fmt::format("download failed for {}: HTTP {}", input, response.status()));
  }
  const std::string type = content_type(response.headers());
  // Either sign is enough: a server that sends "application/octet-stream" passes if the path ends
  // in ".pdf". The engine's probe later decides whether the content really is a PDF.
  if (type.find("application/pdf") == std::string::npos && !final_url.path().ends_with(".pdf")) {
    co_return ToolOutcome::error(fmt::format("not a PDF (content-type \"{}\")", type));
  }
  // Refuses an oversized file before its body is read. The header may be absent or untrue, so
  // read_capped() applies the same cap to the bytes that arrive.
  if (auto declared = declared_length(response.headers()); declared && *declared > fetch_pdf::kDownloadCap) {
    co_return ToolOutcome::error(
        fmt::format("PDF too large: the declared size exceeds the 25 MB cap ({})", input));
  }
  auto body = co_await guard::read_capped(response, fetch_pdf::kDownloadCap);
  if (!body) {
    if (body.error().kind == guard::ReadCapError::Kind::TooLarge) {
      co_return ToolOutcome::error(
          fmt::format("PDF too large: the downloaded body exceeds the 25 MB cap ({})", input));
    }
    co_return ToolOutcome::error(fmt::format("download failed for {}: {}", input, body.error().cause.message()));
  }
  if (body->empty()) co_return ToolOutcome::error(fmt::format("the download from {} was empty", input));

  // Work for the pool is named before it is awaited: g++ 12 destroys a
  // temporary of a co_await expression twice.
  auto save = [ctx, final_url, bytes = std::move(*body)] {
    return save_new_file(ctx->dir, final_url, bytes, *ctx->random);
  };
  // The closure already owns the body, so `body` must not be used from here on.
  auto saved = co_await blocking(std::move(save));
  if (!saved) co_return ToolOutcome::error(fmt::format("could not save the PDF: {}", saved.error()));
  if (!*saved) co_return ToolOutcome::error(fmt::format("could not save the PDF: {}", saved->error()));
  const fs::path path = std::move(**saved);

  // The error_code overload keeps a failed removal from throwing and hiding the probe error that
  // is about to be returned.
  auto remove_file = [](const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
  };
  auto probe = [engine = ctx->engine, path] { return engine->probe(path); };
  auto probed = co_await blocking(std::move(probe));
  if (!probed) {
    remove_file(path);
    co_return ToolOutcome::error(fmt::format("PDF probe failed: {}", probed.error()));
  }
  if (!*probed) {
    remove_file(path);
    co_return ToolOutcome::error(fmt::format("the download is not a readable PDF: {}", probed->error()));
  }

  auto triage = [engine = ctx->engine, path] { return engine->info(path); };
  auto info = co_await blocking(std::move(triage));
  if (!info) co_return ToolOutcome::error(fmt::format("could not triage the PDF: {}", info.error()));
  if (!*info) co_return ToolOutcome::error(fmt::format("could not triage the PDF: {}", info->error()));
  // A reference into `info`, which lives in the coroutine frame until the outcome is built.
  const PdfDocInfo& doc = **info;

  const auto flagged = doc.flagged_pages();
  const std::string size_class(doc.size_class());
  std::string text = fmt::format(
      "Saved: {}\nSource: {}\nPages: {} ({})\nMean text per page: {} chars\nFlagged pages (math- or image-heavy): {}",
      path.string(), final_url.href(), doc.page_count, size_class, doc.mean_text_len(), flagged_list(flagged));
  Json details = Json::object();
  details["path"] = path.string();
  details["source"] = final_url.href();
  details["pages"] = doc.page_count;
  details["sizeClass"] = size_class;
  details["meanTextLen"] = doc.mean_text_len();
  details["flaggedPages"] = flagged;
  co_return ToolOutcome::text(std::move(text)).with_details(std::move(details));
}

}  // namespace veltrani::tools
