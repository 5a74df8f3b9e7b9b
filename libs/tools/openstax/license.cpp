/*
 * Turns a declared licence into a name and address, then into the sentence that credits a book.
 * map_license reduces the address to a bare form and hands it to creative_commons, which either
 * rebuilds the canonical name and link or gives none, in which case the declared address is kept.
 * attribution puts License::clause after the title. The helpers fold case for ASCII alone.
 */
#include "tools/openstax/license.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::openstax {
namespace {

constexpr std::array<std::string_view, 6> kKinds = {"by", "by-sa", "by-nd", "by-nc", "by-nc-sa", "by-nc-nd"};

void strip_repeated(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    out.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool is_version(std::string_view text) {
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<License> creative_commons(std::string_view address) {
  // For "creativecommons.org/licenses/by/4.0/legalcode" the segments are the host, "licenses",
  // "by", "4.0" and "legalcode"; the fifth and later ones are ignored, and with fewer than four no
  // licence is recognised.
  auto segments = split_slash(address);
  if (segments.size() < 4 || segments[0] != kCreativeCommonsHost) return std::nullopt;
  const auto kind = segments[2];
  const auto version = segments[3];
  if (segments[1] == "licenses" && std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end() &&
      is_version(version)) {
    return License{fmt::format("CC {} {}", ascii_upper(kind), version),
                   fmt::format("https://{}/licenses/{}/{}/", kCreativeCommonsHost, kind, version)};
  }
  if (segments[1] == "publicdomain" && kind == "zero") {
    return License{fmt::format("CC0 {}", version),
                   fmt::format("https://{}/publicdomain/zero/{}/", kCreativeCommonsHost, version)};
  }
  return std::nullopt;
}

}  // namespace

std::string License::clause() const {
  // An unrecognised address has the same text as name and URL and would be printed twice; the next
  // test names it once, with "licensed under".
  if (!url.empty() && url != name) return fmt::format("licensed {} ({})", name, url);
  if (name.find("://") != std::string::npos) return fmt::format("licensed under {}", name);
  return fmt::format("licensed {}", name);
}

std::optional<License> map_license(std::string_view url, std::string_view name) {
  const auto declared = core::utf8::trim(url);
  const std::string collapsed = unicode::collapse_white_space(name);
  if (declared.empty()) {
    if (collapsed.empty()) return std::nullopt;
    return License{collapsed, ""};
  }
  // Only the copy used for matching is lower-cased; the fallback returns the address in its
  // declared case. The bare address is a slice of this string, which must outlive it.
  const std::string lower = ascii_lower(declared);
  std::string_view address = lower;
  strip_repeated(address, "https://");
  strip_repeated(address, "http://");
  strip_repeated(address, "www.");
  while (address.ends_with('/')) address.remove_suffix(1);
  // A declared address wins over the element's text, which is used only when there is no address.
  if (auto known = creative_commons(address)) return known;
  return License{std::string(declared), std::string(declared)};
}

std::string attribution(std::string_view title, const std::optional<License>& license) {
  if (license) return fmt::format("Source: {} \u2014 OpenStax, {}.", title, license->clause());
  return fmt::format(
      "Source: {} \u2014 OpenStax (its license could not be read; check the book's page on {} before reuse).", title,
      kPublisherHost);
}

}  // namespace veltrani::tools::openstax
