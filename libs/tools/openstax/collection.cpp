/*
 * Picks title, slug, authors and licence out of a collection document with regular expressions,
 * without parsing the XML. Each extractor works alone on the whole text, takes the first match and
 * returns nothing when it finds none, so a damaged field does not cost the others; full_meta_of
 * fetches a document and runs all four.
 */
#include "tools/openstax/collection.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "core/utf8.h"
#include "tools/entities/entity.h"
#include "tools/openstax/client.h"
#include "tools/openstax/ids.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::openstax {
namespace {

// The result is a view into text, so it is valid only as long as the caller's text.
std::optional<std::string_view> first_group(std::string_view text, const RE2& pattern) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(text, pattern, &group)) return std::nullopt;
  return std::string_view(group);
}

bool is_featuring(std::string_view name) { return unicode::to_lower(name).starts_with("featuring "); }

}  // namespace

std::optional<std::string> collection_title(std::string_view text) {
  static const RE2 pattern(R"((?s)<md:title>(.*?)</md:title>)");
  auto group = first_group(text, pattern);
  if (!group) return std::nullopt;
  const std::string collapsed = unicode::collapse_white_space(*group);
  // Entities are decoded last, so white space written as an entity is not collapsed or trimmed.
  std::string title = entity::decode_entities(core::utf8::trim(collapsed));
  if (title.empty()) return std::nullopt;
  return title;
}

std::optional<std::string> collection_slug(std::string_view text) {
  static const RE2 pattern(R"((?s)<md:slug>(.*?)</md:slug>)");
  auto group = first_group(text, pattern);
  if (!group) return std::nullopt;
  const auto slug = core::utf8::trim(*group);
  if (!is_valid_slug(slug)) return std::nullopt;
  return std::string(slug);
}

std::vector<citation::Name> collection_authors(std::string_view text) {
  static const RE2 pattern(R"re(<(?:col:)?collection\b[^>]*?\sauthors\s*=\s*"([^"]*)")re");
  std::vector<citation::Name> names;
  auto group = first_group(text, pattern);
  if (!group) return names;
  // Decoding comes before the split, so a comma written as an entity also separates names.
  const std::string decoded = entity::decode_entities(*group);
  std::string_view rest = decoded;
  for (;;) {
    const auto comma = rest.find(',');
    const auto piece = core::utf8::trim(rest.substr(0, comma));
    if (!piece.empty() && !is_featuring(piece)) {
      if (auto name = citation::Name::from_display(piece)) names.push_back(std::move(*name));
    }
    // Must come before the next line: npos + 1 wraps to 0, which would remove nothing and loop
    // forever on the last name.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

std::optional<License> collection_license(std::string_view text) {
  // Groups 1 and 2 are the attributes and text of a paired element; group 3 is the attributes of a
  // self-closing one.
  static const RE2 element(R"((?s)<md:license\b([^>]*)>(.*?)</md:license>|<md:license\b([^>]*?)/>)");
  static const RE2 url_attr(R"re(url\s*=\s*["']([^"']*)["'])re");
  re2::StringPiece groups[4];
  if (!element.Match(text, 0, text.size(), RE2::UNANCHORED, groups, 4)) return std::nullopt;
  // A group that took no part in the match has no data.
  const re2::StringPiece attributes = groups[1].data() ? groups[1] : groups[3].data() ? groups[3] : re2::StringPiece();
  const re2::StringPiece body = groups[2].data() ? groups[2] : re2::StringPiece();
  re2::StringPiece url;
  if (!RE2::PartialMatch(attributes, url_attr, &url)) url = re2::StringPiece();
  return map_license(entity::decode_entities(url), entity::decode_entities(body));
}

// Holding the client by shared_ptr keeps it alive while the fetch is suspended.
rt::Task<CollectionMeta> full_meta_of(std::shared_ptr<const OpenStaxClient> client, std::string repository,
                                      std::string file, rt::CancellationToken cancel) {
  auto fetching = client->raw_get(fmt::format("/{}/{}/{}/collections/{}", kOrg, repository, kBranch, file), cancel);
  auto text = co_await std::move(fetching);
  CollectionMeta meta;
  // A failed fetch drops its error text and looks the same as a document without metadata.
  if (!text) co_return meta;
  meta.title = collection_title(*text);
  meta.license = collection_license(*text);
  meta.slug = collection_slug(*text);
  meta.authors = collection_authors(*text);
  co_return meta;
}

}  // namespace veltrani::tools::openstax
