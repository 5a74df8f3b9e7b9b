/*
 * Turns the image sources found in a module into Markdown image lines. figure_links builds the
 * module's address with module_base, passes each source through validate_figure_src, drops what
 * that refuses and swaps in the mirror last, so the check is made against the raw host wherever
 * the text came from. figure_list then formats the accepted links. No state is kept between calls.
 */
#include "tools/openstax/figure.h"

#include <fmt/format.h>

#include "tools/openstax/client.h"
#include "tools/openstax/ids.h"

namespace veltrani::tools::openstax {

std::string module_base(std::string_view repository, std::string_view module_id) {
  return fmt::format("https://{}/{}/{}/{}/modules/{}/index.cnxml", kRawHost, kOrg, repository, kBranch, module_id);
}

bool is_strict_component(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Judges the resolved address, not the source text. From modules/m1/index.cnxml,
// "../../media/a.png" climbs to the branch and gives five segments, while "media/a.png" stays
// under modules/m1, gives seven and is refused.
std::optional<std::string> validate_figure_src(const Url& base, std::string_view src) {
  auto url = Url::parse(src, &base);
  if (!url || url->scheme() != "https" || url->host() != kRawHost || url->port() || url->query() ||
      url->fragment()) {
    return std::nullopt;
  }
  const std::string link = fmt::format("https://{}{}", kRawHost, url->path());
  // Also rules out a user name or password, which the written form keeps.
  if (url->href() != link) return std::nullopt;
  std::string_view path = url->path();
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const auto slash = path.find('/');
    // The part after the last slash is pushed even when empty, so a path ending in "media/" has an
    // empty fifth segment, which is_strict_component refuses.
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // The branch may be any strict name, not just kBranch.
  if (segments.size() != 5 || segments[0] != kOrg || !is_valid_book_id(segments[1]) ||
      !is_strict_component(segments[2]) || segments[3] != "media" || !is_strict_component(segments[4])) {
    return std::nullopt;
  }
  return link;
}

std::vector<std::string> figure_links(std::string_view repository, std::string_view module_id,
                                      const std::vector<std::string>& sources,
                                      const std::optional<std::string>& mirror_base) {
  std::vector<std::string> links;
  auto base = Url::parse(module_base(repository, module_id));
  if (!base) return links;
  const std::string raw = fmt::format("https://{}", kRawHost);
  for (const auto& src : sources) {
    auto link = validate_figure_src(*base, src);
    if (!link) continue;
    if (mirror_base) {
      // The raw prefix has no trailing slash, so the path keeps its leading one; a mirror base has
      // to come without a trailing slash too, or the link gets two.
      if (const auto at = link->find(raw); at != std::string::npos) link->replace(at, raw.size(), *mirror_base);
    }
    links.push_back(std::move(*link));
  }
  return links;
}

std::string figure_list(const std::vector<std::string>& links) {
  if (links.empty()) return {};
  std::string out =
      "\n\nFigures in this section \u2014 embed the relevant ones in your reply exactly as written:";
  for (const auto& link : links) {
    const auto slash = link.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view() : std::string_view(link).substr(slash + 1);
    if (name.empty()) name = "figure";
    out += fmt::format("\n![{}]({})", name, link);
  }
  return out;
}

}  // namespace veltrani::tools::openstax
