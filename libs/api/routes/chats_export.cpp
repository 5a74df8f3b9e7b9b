/*
 * Turns a session into a Markdown download, or into a zip when stored attachments go with it. The
 * route renders the session in one blocking job, then lists and seals the attachments in another,
 * which fixes the length and checksum of each file. From these the archive's layout is planned, so
 * a refusal can still set the status; only then does a separate task send headers, contents and
 * trailer through the response body. The second reading is checked against the sealed values, and
 * a mismatch breaks the transfer off.
 */
#include "api/routes/chats_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "agents/agents.h"
#include "documents/markdown/listing.h"
#include "documents/markdown/markdown.h"
#include "api/routes/chats.h"
#include "api/state.h"
#include "core/fsio.h"
#include "logging/log.h"
#include "platform/http_server/stream_body.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"
#include "store/attachstore/names.h"
#include "store/settings/settings.h"

namespace veltrani::api {
namespace {

constexpr std::string_view kLog = "veltrani_api::routes::chats";

// What one read takes from a stored file, and so what the download holds of
// it at a time.
constexpr std::size_t kPiece = 64 * 1024;

// A file chosen for the archive but not read yet; sealing adds its length and checksum.
struct Listed {
  std::string name;
  std::filesystem::path disk_path;
};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::expected<core::UniqueFd, std::string> open_file(const std::filesystem::path& path) {
  // Close-on-exec keeps the descriptor out of any program the process starts.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text(errno));
  return fd;
}

// Up to `buffer`'s size; none at the end.
std::expected<std::size_t, std::string> read_some(int fd, std::string& buffer) {
  // A read interrupted by a signal is tried again; any other failure is returned. The buffer must
  // not be empty, since a read of 0 bytes counts as the end of the file.
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
}

void left_out(const std::filesystem::path& file, std::string_view error) {
  logging::warn(kLog, "attachment left out of the export", {{"file", file.string()}, {"error", error}});
}

// Reads the file to its end only to count and checksum it, keeping none of its bytes. The buffer
// belongs to the caller, so that one can serve many files.
std::expected<documents::zip::Sealed, std::string> seal(const std::filesystem::path& path, std::string name,
                                                    std::string& buffer) {
  auto fd = open_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  documents::zip::Sealed sealed{std::move(name), 0, documents::zip::crc32(0, {})};
  for (;;) {
    auto got = read_some(fd->get(), buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return sealed;
    sealed.size += *got;
    // Only the first *got bytes belong to this read; the rest of the buffer may still hold an
    // earlier piece.
    sealed.crc = documents::zip::crc32(sealed.crc, std::string_view(buffer).substr(0, *got));
  }
}

// An attachment the session's messages sent, under its archive path.
struct Sent {
  std::string archive_path;
  store::Attachment attachment;
};

// The stored files of `sent`, each under its archive name. Blocking: a
// folder is walked.
std::vector<Listed> list_files(const AppState& state, const std::string& session, const std::vector<Sent>& sent) {
  std::vector<Listed> files;
  for (const auto& one : sent) {
    // One attachment can give several files: a folder sent as "attachments/notes" with the member
    // "a/b.txt" becomes "attachments/notes/a/b.txt".
    for (auto& file : state.attachments->files(session, one.attachment)) {
      std::string name = one.archive_path;
      if (!file.member_path.empty()) name += "/" + file.member_path;
      // The listing already makes names safe; the member paths come from
      // the disk, and an archive must never unpack outside its folder.
      const bool plain = file.member_path.empty() || store::attachstore::safe_relative(file.member_path).has_value();
      // The member path is checked by itself and the joined name once more as a zip entry; failing
      // either leaves out this file only.
      if (!plain || !documents::zip::safe_name(name)) {
        left_out(file.disk_path, "its name would leave the archive's attachments folder");
        continue;
      }
      files.push_back({std::move(name), std::move(file.disk_path)});
    }
  }
  return files;
}

// A file that fails to open or read is logged and skipped, so the result may be shorter than the
// input but keeps its order.
std::vector<chats::PackedFile> seal_all(std::vector<Listed> files) {
  std::vector<chats::PackedFile> out;
  out.reserve(files.size());
  std::string buffer(kPiece, '\0');
  for (auto& file : files) {
    // Only the name is moved away here; the path stays in `file` for the warning or the result
    // below.
    auto sealed = seal(file.disk_path, std::move(file.name), buffer);
    if (!sealed) {
      left_out(file.disk_path, sealed.error());
      continue;
    }
    out.push_back({std::move(*sealed), std::move(file.disk_path)});
  }
  return out;
}

// Reading a stored file again, one piece per blocking job, so that no
// thread of the pool waits while the client is slow to take the archive.
struct Rereading {
  // Stays open between the jobs, so each read goes on where the last one stopped.
  core::UniqueFd fd;
  std::string error;
};

// Three outcomes: no value means the read failed and `error` says why, an empty string is the end
// of the file, anything else is the next bytes.
std::optional<std::string> next_piece(Rereading& file) {
  std::string piece(kPiece, '\0');
  auto got = read_some(file.fd.get(), piece);
  if (!got) {
    file.error = std::move(got.error());
    return std::nullopt;
  }
  piece.resize(*got);
  return piece;
}

void broke_off(const std::filesystem::path& file, std::string_view error) {
  logging::warn(kLog, "download cut short: an attached file changed while it was sent",
                {{"file", file.string()}, {"error", error}});
}

// Cuts bytes held in memory into pieces: 150,000 bytes go out as 65,536, 65,536 and 18,928. Empty
// input sends nothing and counts as success. The view and the sink must outlive the task.
rt::Task<bool> send_pieces(std::string_view bytes, const chats::Sink& sink) {
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    std::string piece(bytes.substr(at, kPiece));
    auto sending = sink(std::move(piece));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return false;
  }
  co_return true;
}

// Sends a stored file while counting and checksumming it again, and succeeds only if both match
// the sealed values. The sink is held by reference, so the caller must keep it alive until the
// task ends.
rt::Task<bool> send_file(std::filesystem::path path, std::uint64_t expected_size, std::uint32_t expected_crc,
                         const chats::Sink& sink) {
  auto opening = [path] { return open_file(path); };
  auto opened = co_await rt::spawn_blocking(std::move(opening));
  if (!opened) {
    broke_off(path, opened.error());
    co_return false;
  }
  // Shared with each blocking job, so the descriptor and the error text live as long as either
  // side needs them.
  auto file = std::make_shared<Rereading>(Rereading{std::move(*opened), {}});
  std::uint64_t size = 0;
  std::uint32_t crc = documents::zip::crc32(0, {});
  for (;;) {
    auto reading = [file] { return next_piece(*file); };
    auto piece = co_await rt::spawn_blocking(std::move(reading));
    if (!piece) {
      broke_off(path, file->error);
      co_return false;
    }
    if (piece->empty()) break;
    size += piece->size();
    crc = documents::zip::crc32(crc, *piece);
    // Longer than at first: the sizes already in its header would lie.
    if (size > expected_size) break;
    auto sending = sink(std::move(*piece));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return false;
  }
  // A file that shrank or changed at the same length is noticed only here, after its bytes have
  // gone out, so the caller has to break the transfer off.
  if (size != expected_size || crc != expected_crc) {
    broke_off(path, "its length or checksum differs from its first reading");
    co_return false;
  }
  co_return true;
}

// Runs as a task of its own beside the response, so it shares ownership of the archive and the
// body. It ends the body exactly once, with close or fail, also after an exception.
rt::Task<void> feed(std::shared_ptr<const chats::Archive> archive,
                    std::shared_ptr<http::server::StreamBody> body) {
  chats::Sink sink = [body](std::string piece) { return body->send(std::move(piece)); };
  // Stays false when sending throws, which leads to fail() below.
  bool whole = false;
  try {
    auto sending = chats::send_archive(std::move(archive), std::move(sink));
    whole = co_await std::move(sending);
  } catch (const std::exception& e) {
    logging::error(kLog, "download failed", {{"error", e.what()}});
  }
  // An archive cut short has no central directory: it must reach the client
  // as a broken transfer, never as a finished download.
  if (whole) {
    body->close();
  } else {
    body->fail();
  }
}

// Only an archive that is too large gets the 413 with its own code; other zip errors become a
// plain 500.
routes::Reply refusal(const documents::zip::ZipError& error) {
  if (error.kind == documents::zip::ZipError::Kind::TooLarge) {
    logging::warn(kLog, "download refused", {{"error", error.message()}});
    return std::unexpected(
        ApiError::coded(413, "archive_too_large", "the session's files are too large to download as one archive"));
  }
  return std::unexpected(ApiError::message(500, error.message()));
}

// The base goes between the quotes unescaped, so it must hold no quote or line break; the export
// route passes a slug of the title.
void name_download(http::server::Response& response, std::string_view base) {
  response.headers.add("content-disposition", "attachment; filename=\"" + std::string(base) + ".zip\"");
}

// What the render job hands back. The record comes along because the attachments are listed from
// it afterwards.
struct Rendered {
  std::string markdown;
  std::string base;
  store::SessionRecord record;
};

}  // namespace

namespace chats {

rt::Task<std::vector<PackedFile>> attachment_files(std::shared_ptr<AppState> state,
                                                   const store::SessionRecord& record) {
  std::vector<Sent> sent;
  for (const auto& listed : documents::markdown::attachment_listing(record)) {
    // Skips repeated listings, so a file sent twice is packed once, and listings that have no
    // stored attachment.
    if (!listed.first_listing || listed.attachment == nullptr) continue;
    // Copies the attachment, so the blocking job below does not refer to the caller's record.
    sent.push_back({listed.archive_path, *listed.attachment});
  }
  if (sent.empty()) co_return std::vector<PackedFile>{};
  // A folder's walk reads the disk as much as the sealing does.
  auto job = [state, id = record.id, sent = std::move(sent)] { return seal_all(list_files(*state, id, sent)); };
  std::vector<PackedFile> sealed;
  try {
    sealed = co_await rt::spawn_blocking(std::move(job));
  } catch (...) {
    // With no files the export route falls back to the plain Markdown answer, so a failed job
    // costs the attachments and not the whole download.
    sealed.clear();
  }
  co_return sealed;
}

// Puts the held entries first and the files after them, in the layout as in the two lists;
// send_archive finds the contents by that position.
std::expected<Archive, documents::zip::ZipError> plan_archive(std::vector<documents::zip::Entry> held,
                                                          std::vector<PackedFile> files,
                                                          const documents::zip::Limits& limits) {
  std::vector<documents::zip::Sealed> entries;
  entries.reserve(held.size() + files.size());
  // Must run before the loop that moves the bytes out, since it takes their size and checksum. The
  // checksum starts from the same value as the one built up piece by piece for files.
  for (const auto& entry : held) {
    entries.push_back({entry.name, entry.bytes.size(), documents::zip::crc32(documents::zip::crc32(0, {}), entry.bytes)});
  }
  Archive archive;
  archive.held.reserve(held.size());
  for (auto& entry : held) archive.held.push_back(std::move(entry.bytes));
  archive.files.reserve(files.size());
  for (auto& file : files) {
    entries.push_back(std::move(file.entry));
    archive.files.push_back(std::move(file.disk_path));
  }
  auto layout = documents::zip::Layout::plan(std::move(entries), limits);
  if (!layout) return std::unexpected(std::move(layout.error()));
  archive.layout = std::move(*layout);
  return archive;
}

// Sends a header and then the contents for each entry, and the trailer last. The first refusal or
// mismatch ends it without a trailer. Holding the archive by shared pointer keeps the layout
// reference valid across the waits.
rt::Task<bool> send_archive(std::shared_ptr<const Archive> archive, Sink sink) {
  const documents::zip::Layout& layout = archive->layout;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    std::string header = layout.local_header(i);
    auto sending = sink(std::move(header));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return false;
    bool whole = false;
    if (i < archive->held.size()) {
      auto held = send_pieces(archive->held[i], sink);
      whole = co_await std::move(held);
    } else {
      const documents::zip::Sealed& entry = layout.entry(i);
      // Files are numbered from the end of the held entries: with one held entry, layout entry 1
      // is files[0] and entry 2 is files[1].
      auto file = send_file(archive->files[i - archive->held.size()], entry.size, entry.crc, sink);
      whole = co_await std::move(file);
    }
    if (!whole) co_return false;
  }
  std::string trailer = layout.trailer();
  auto ending = sink(std::move(trailer));
  const bool ended = co_await std::move(ending);
  co_return ended;
}

// Builds the whole archive in memory before answering, unlike archive_response, so it suits
// entries that are already held.
routes::Reply zip_response(std::string_view base, std::span<const documents::zip::Entry> entries,
                           const documents::zip::Limits& limits) {
  auto archive = documents::zip::write(entries, limits);
  if (!archive) return refusal(archive.error());
  auto response = http::server::Response::text(200, std::move(*archive), "application/zip");
  name_download(response, base);
  return response;
}

routes::Reply archive_response(const rt::Executor& executor, std::string_view base,
                               std::vector<documents::zip::Entry> held, std::vector<PackedFile> files,
                               const documents::zip::Limits& limits) {
  // Planning comes before anything is sent, so an archive that is too large can still be answered
  // with 413.
  auto planned = plan_archive(std::move(held), std::move(files), limits);
  if (!planned) return refusal(planned.error());
  auto archive = std::make_shared<const Archive>(std::move(*planned));
  http::server::StreamBody::Options options;
  // Four pieces, 4 x 65,536 = 262,144 bytes, may wait in the body for a slow client.
  options.max_queued = 4 * kPiece;
  auto body = http::server::StreamBody::create(std::move(options));
  // The task gets its own share of the body here; the response takes the other one below.
  rt::spawn(executor, feed(std::move(archive), body));
  http::server::Response response;
  response.status = 200;
  response.headers.add("content-type", "application/zip");
  name_download(response, base);
  response.stream = std::move(body);
  return response;
}

}  // namespace chats

namespace routes::chats {

rt::Task<Reply> export_markdown(Call& call) {
  auto state = call.state;
  const std::string id(call.capture("id"));
  // Loading, reading the settings and rendering all happen in one blocking job. It captures the
  // state and the id by value, so it does not depend on the call.
  auto render = [state, id]() -> std::expected<Rendered, ApiError> {
    auto record = api::chats::load_session(*state, id);
    if (!record) return std::unexpected(std::move(record.error()));
    const auto style = agents::citation_style(store::settings::resolve(store::settings::load(state->settings_file)));
    std::string text = documents::markdown::render_with(*record, style);
    std::string base = documents::markdown::filename_slug(record->title);
    // The record is moved last, after the text and the file name have been made from it.
    return Rendered{std::move(text), std::move(base), std::move(*record)};
  };
  auto rendered = co_await rt::spawn_blocking(std::move(render));
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));

  auto attached = co_await api::chats::attachment_files(state, rendered->record);
  // Also the case when files were sent but none could be packed: the learner then gets the bare
  // Markdown file.
  if (attached.empty()) {
    auto response = http::server::Response::text(200, std::move(rendered->markdown), "text/markdown; charset=utf-8");
    response.headers.add("content-disposition", "attachment; filename=\"" + rendered->base + ".md\"");
    co_return response;
  }
  std::vector<documents::zip::Entry> held;
  // The only held entry, and so the first in the archive, ahead of the attachments.
  held.push_back({"session.md", std::move(rendered->markdown)});
  co_return api::chats::archive_response(state->executor, rendered->base, std::move(held), std::move(attached));
}

}  // namespace routes::chats
}  // namespace veltrani::api
