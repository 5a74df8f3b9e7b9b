#include "api/routes/chats_export.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "agents/agents.h"
#include "api/markdown/listing.h"
#include "api/markdown/markdown.h"
#include "api/routes/chats.h"
#include "api/state.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "store/attachstore/names.h"
#include "store/settings/settings.h"

namespace veltrani::api {
namespace {

constexpr std::string_view kLog = "veltrani_api::routes::chats";

struct Packed {
  std::string name;
  std::filesystem::path disk_path;
};

std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return std::unexpected(ec.message());
  }
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::unexpected(std::string("the file could not be read to its end"));
  return bytes;
}

void left_out(const std::filesystem::path& file, std::string_view error) {
  logging::warn(kLog, "attachment left out of the export", {{"file", file.string()}, {"error", error}});
}

std::vector<latex::zip::Entry> read_all(std::vector<Packed> files) {
  std::vector<latex::zip::Entry> out;
  out.reserve(files.size());
  for (auto& file : files) {
    auto bytes = read_whole(file.disk_path);
    if (!bytes) {
      left_out(file.disk_path, bytes.error());
      continue;
    }
    out.push_back({std::move(file.name), std::move(*bytes)});
  }
  return out;
}

struct Rendered {
  std::string markdown;
  std::string base;
  store::SessionRecord record;
};

}  // namespace

namespace chats {

rt::Task<std::vector<latex::zip::Entry>> attachment_entries(std::shared_ptr<AppState> state,
                                                            const store::SessionRecord& record) {
  std::vector<Packed> files;
  for (const auto& listed : markdown::attachment_listing(record)) {
    if (!listed.first_listing || listed.attachment == nullptr) continue;
    for (auto& file : state->attachments->files(record.id, *listed.attachment)) {
      std::string name = listed.archive_path;
      if (!file.member_path.empty()) name += "/" + file.member_path;
      // The listing already makes names safe; the member paths come from
      // the disk, and an archive must never unpack outside its folder.
      const bool plain = file.member_path.empty() || store::attachstore::safe_relative(file.member_path).has_value();
      if (!plain || !latex::zip::safe_name(name)) {
        left_out(file.disk_path, "its name would leave the archive's attachments folder");
        continue;
      }
      files.push_back({std::move(name), std::move(file.disk_path)});
    }
  }
  if (files.empty()) co_return std::vector<latex::zip::Entry>{};
  auto job = [files = std::move(files)]() mutable { return read_all(std::move(files)); };
  std::vector<latex::zip::Entry> entries;
  try {
    entries = co_await rt::spawn_blocking(std::move(job));
  } catch (...) {
    entries.clear();
  }
  co_return entries;
}

routes::Reply zip_response(std::string_view base, std::span<const latex::zip::Entry> entries,
                           const latex::zip::Limits& limits) {
  auto archive = latex::zip::write(entries, limits);
  if (!archive) {
    if (archive.error().kind == latex::zip::ZipError::Kind::TooLarge) {
      logging::warn(kLog, "download refused", {{"error", archive.error().message()}});
      return std::unexpected(ApiError::coded(413, "archive_too_large",
                                             "the session's files are too large to download as one archive"));
    }
    return std::unexpected(ApiError::message(500, archive.error().message()));
  }
  auto response = http::server::Response::text(200, std::move(*archive), "application/zip");
  response.headers.add("content-disposition", "attachment; filename=\"" + std::string(base) + ".zip\"");
  return response;
}

}  // namespace chats

namespace routes::chats {

rt::Task<Reply> export_markdown(Call& call) {
  auto state = call.state;
  const std::string id(call.capture("id"));
  auto render = [state, id]() -> std::expected<Rendered, ApiError> {
    auto record = api::chats::load_session(*state, id);
    if (!record) return std::unexpected(std::move(record.error()));
    const auto style = agents::citation_style(store::settings::resolve(store::settings::load(state->settings_file)));
    std::string text = markdown::render_with(*record, style);
    std::string base = markdown::filename_slug(record->title);
    return Rendered{std::move(text), std::move(base), std::move(*record)};
  };
  auto rendered = co_await rt::spawn_blocking(std::move(render));
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));

  auto attached = co_await api::chats::attachment_entries(state, rendered->record);
  if (attached.empty()) {
    auto response = http::server::Response::text(200, std::move(rendered->markdown), "text/markdown; charset=utf-8");
    response.headers.add("content-disposition", "attachment; filename=\"" + rendered->base + ".md\"");
    co_return response;
  }
  std::vector<latex::zip::Entry> entries;
  entries.reserve(attached.size() + 1);
  entries.push_back({"session.md", std::move(rendered->markdown)});
  for (auto& entry : attached) entries.push_back(std::move(entry));
  co_return api::chats::zip_response(rendered->base, entries);
}

}  // namespace routes::chats
}  // namespace veltrani::api
