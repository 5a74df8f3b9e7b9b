/*
 * Confines the paths a tool is given to one job's folder and makes names for downloaded files. A
 * path is first made absolute and cleaned as text, then compared with the folder component by
 * component, and then resolved on disk and compared again. Until the resolving step only the text
 * of the path counts, so a path that plainly leads outside is refused without looking at the disk.
 */
#include "tools/pdf/job_context.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace veltrani::tools {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOutside = "path must stay inside this job's download dir";

// Compares whole components, so /jobs/ab/x is not under /jobs/a although the string begins the
// same way. A path equal to the prefix passes too, so the folder itself counts as inside.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const PdfJobContext> PdfJobContext::create(fs::path dir, std::shared_ptr<PdfEngine> engine) {
  return create(std::move(dir), std::move(engine), HostGuard(false));
}

std::shared_ptr<const PdfJobContext> PdfJobContext::create(fs::path dir, std::shared_ptr<PdfEngine> engine,
                                                           HostGuard guard, core::RandomSource& random) {
  return std::make_shared<const PdfJobContext>(
      PdfJobContext{std::move(dir), std::move(engine), std::move(guard), &random});
}

std::expected<fs::path, ToolOutcome> PdfJobContext::scoped_path(std::string_view path) const {
  const fs::path given(path);
  const fs::path candidate = fetch_pdf::normalize(given.is_absolute() ? given : dir / given);
  const fs::path folder = fetch_pdf::normalize(dir);
  if (!starts_with_components(candidate, folder)) return std::unexpected(ToolOutcome::error(std::string(kOutside)));
  std::error_code ec1, ec2;
  const fs::path real = fs::canonical(candidate, ec1);
  // The folder is resolved as well, because it may itself be reached through a symbolic link; the
  // resolved file would then never match the unresolved folder.
  const fs::path real_folder = fs::canonical(folder, ec2);
  if (ec1 || ec2) return std::unexpected(ToolOutcome::error(fmt::format("file not found: {}", path)));
  // A link inside the folder that points elsewhere passes the first comparison and is caught only
  // here.
  if (!starts_with_components(real, real_folder)) return std::unexpected(ToolOutcome::error(std::string(kOutside)));
  return real;
}

namespace fetch_pdf {

fs::path normalize(const fs::path& path) {
  fs::path root = path.root_path();
  std::vector<fs::path> kept;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // For /a/../../b the first ".." removes a, the second finds nothing to remove, and the
      // result is /b.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  fs::path out = root;
  for (auto& k : kept) out /= k;
  return out;
}

registry::PropertyEntry path_prop() {
  Json schema = Json::object();
  schema["type"] = "string";
  schema["description"] = "The local path returned by web_fetch_pdf.";
  return {"path", std::move(schema), true};
}

std::string slug_filename(const Url& final_url, core::RandomSource& random) {
  const std::string& path = final_url.path();
  std::string_view last = path;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  if (path.empty()) last = "download";
  while (last.ends_with(".pdf")) last.remove_suffix(4);
  std::string slug;
  slug.reserve(last.size());
  // Works byte by byte: "a%20b" becomes "a-20b", and a two-byte UTF-8 character becomes two
  // dashes.
  for (char c : last) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    slug += keep ? c : '-';
  }
  // Trims dashes at both ends: "--a-b-" has first 2 and last 4, so 3 characters remain, "a-b". A
  // name made only of dashes becomes empty and then "download".
  const auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  std::transform(slug.begin(), slug.end(), slug.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (slug.empty()) slug = "download";
  // Only ASCII is left at this point, so cutting at a byte count cannot split a character.
  if (slug.size() > 60) slug.resize(60);
  auto hex = core::random_hex(random, 4);
  return fmt::format("{}-{}.pdf", slug, hex ? *hex : std::string("00000000"));
}

}  // namespace fetch_pdf
}  // namespace veltrani::tools
