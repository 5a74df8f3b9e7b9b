// The download: a stored file, a member of a stored folder, or a folder's
// listing. Reads only, and takes no lock: a concurrent change is seen either
// before or after it happened.

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <variant>

#include <unicode/utf8.h>

#include "api/routes/attachments.h"
#include "api/routes/chats.h"
#include "api/state.h"
#include "core/fsio.h"
#include "core/io_error.h"
#include "platform/http_server/static_files.h"
#include "platform/rt/blocking.h"
#include "store/attachstore/mime.h"

namespace veltrani::api::routes::attachments {

namespace {

namespace as = store::attachstore;

constexpr std::string_view kSandbox = "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:";

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether a browser could run the content. Case and stray spaces do not
// hide an active type ("TEXT/HTML", " text/html; charset=utf-8"), and the
// markers count anywhere in the text, parameters included.
bool active(std::string_view type) {
  const std::string lower = lowered(type);
  std::string essence;
  for (char c : std::string_view(lower).substr(0, lower.find(';'))) {
    if (c != ' ' && c != '\t') essence.push_back(c);
  }
  return essence.starts_with("text/html") || lower.find("svg") != std::string::npos ||
         lower.find("xml") != std::string::npos || lower.find("javascript") != std::string::npos;
}

// One "_" for every character that is not plain printable ASCII, counted by
// scalar value; invalid bytes count one each.
std::string ascii_fallback(std::string_view name) {
  std::string out;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(name.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(name.data()), i, n, c);
    if (c == ' ' || (c >= 33 && c <= 126 && c != '"' && c != '\\')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::string encoded(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

core::Json listing(const AppState& state, const std::string& id, const store::Attachment& attachment) {
  core::Json tree = core::Json::array();
  for (const auto& file : state.attachments->files(id, attachment)) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file.disk_path, ec);
    auto mime = as::mime_for(file.member_path);
    tree.push_back({{"path", file.member_path},
                    {"size", ec ? 0 : size},
                    {"mime", mime ? core::Json(std::string(*mime)) : core::Json(nullptr)}});
  }
  return {{"tree", std::move(tree)}};
}

}  // namespace

namespace {

// The headers of a file sent inline: its type (sandboxed when a browser
// could run it) and its name.
http::server::Response inline_file(std::string_view name, const std::optional<std::string>& mime) {
  std::string type = mime ? *mime : std::string("application/octet-stream");
  const bool sandbox = active(type);
  http::server::Response r;
  r.status = 200;
  r.headers.add("content-type", valid_header_value(type) ? type : std::string("application/octet-stream"));
  r.headers.add("x-content-type-options", "nosniff");
  r.headers.add("content-disposition",
                "inline; filename=\"" + ascii_fallback(name) + "\"; filename*=UTF-8''" + encoded(name));
  if (sandbox) r.headers.add("content-security-policy", std::string(kSandbox));
  return r;
}

// What the download sends: a folder's listing, or an open stored file.
using Found = std::variant<core::Json, std::shared_ptr<const http::server::StaticFile>>;

// Resolves and opens the file, or lists the folder; blocking, as every
// store call is.
std::expected<Found, ApiError> find(const AppState& state, const std::string& id, const store::Attachment& attachment,
                                    const std::optional<std::string>& path) {
  if (attachment.kind == store::AttachmentKind::Folder && !path) return listing(state, id, attachment);
  std::optional<std::string_view> member;
  if (path) member = *path;
  auto resolved = state.attachments->resolve(id, attachment, member);
  if (!resolved) {
    if (resolved.error() == as::ResolveError::Outside) {
      return std::unexpected(ApiError::coded(400, "bad_path", "that path is not inside this attachment"));
    }
    return std::unexpected(ApiError::coded(404, "not_found", "no such file"));
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*resolved, ec)) {
    return std::unexpected(ApiError::coded(404, "not_found", "no such file"));
  }
  // Sent in chunks read from the open file, so that a download holds a
  // chunk of it in memory, however large the file.
  core::UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(ApiError::message(500, "cannot read the attachment: " + core::IoError::last().message()));
  auto file = http::server::StaticFile::adopt(fd.release(), resolved->string());
  if (!file) return std::unexpected(ApiError::coded(404, "not_found", "no such file"));
  return std::move(*file);
}

}  // namespace

http::server::Response file_response(std::string_view name, const std::optional<std::string>& mime,
                                     std::string bytes) {
  auto r = inline_file(name, mime);
  r.body = std::move(bytes);
  return r;
}

rt::Task<Reply> get(Call& call) {
  auto state = call.state;
  const std::string id(call.capture("id"));
  const std::string aid(call.capture("aid"));
  GetParams params;
  for (const auto& [key, value] : call.query) {
    if (key != "path") continue;
    // One value per key, as for every query of the core.
    if (params.path) co_return http::server::Response::text(400, "the query string is malformed");
    params.path = value;
  }
  auto load = [state, id] { return api::chats::load_session(*state, id); };
  auto record = co_await rt::spawn_blocking(std::move(load));
  if (!record) co_return std::unexpected(std::move(record.error()));

  auto it = std::ranges::find(record->attachments, aid, &store::Attachment::id);
  if (it == record->attachments.end()) {
    co_return std::unexpected(ApiError::coded(404, "unknown_attachment", "no such attachment in this session"));
  }
  const store::Attachment& attachment = *it;
  std::string name = attachment.name;
  std::optional<std::string> mime = attachment.mime;
  if (params.path) {
    auto slash = params.path->rfind('/');
    name = slash == std::string::npos ? *params.path : params.path->substr(slash + 1);
    auto known = as::mime_for(*params.path);
    mime = known ? std::optional<std::string>(std::string(*known)) : std::nullopt;
  }

  auto finding = [state, id, attachment, path = params.path]() -> std::expected<Found, ApiError> {
    try {
      return find(*state, id, attachment, path);
    } catch (const std::exception&) {
      return std::unexpected(ApiError::message(500, "cannot read the attachment: background task failed"));
    }
  };
  auto found = co_await rt::spawn_blocking(std::move(finding));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (auto* tree = std::get_if<core::Json>(&*found)) co_return json_response(200, *tree);
  auto response = inline_file(name, mime);
  response.file = std::move(std::get<std::shared_ptr<const http::server::StaticFile>>(*found));
  co_return response;
}

}  // namespace veltrani::api::routes::attachments
