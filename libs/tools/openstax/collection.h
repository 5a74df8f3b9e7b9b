// What a collection file (a book's "collections/*.collection.xml") says of
// its book: title, slug on the publisher's site, authors and licence. Read
// with patterns on the text, first match only, so the titles of the
// collection's modules never count. Nothing here fails: what cannot be read
// is missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "tools/citation/names.h"
#include "tools/openstax/license.h"

namespace veltrani::tools::openstax {

class OpenStaxClient;

struct CollectionMeta {
  std::optional<std::string> title;
  std::optional<License> license;
  std::optional<std::string> slug;  // a valid slug
  std::vector<citation::Name> authors;
};

// The first <md:title>, on one line, entities decoded; none when blank.
std::optional<std::string> collection_title(std::string_view text);
// The first <md:slug>, trimmed, when it is a valid slug.
std::optional<std::string> collection_slug(std::string_view text);
// The root element's "authors" attribute, split at commas; "featuring ..."
// names are dropped.
std::vector<citation::Name> collection_authors(std::string_view text);
// The first <md:license>: its "url" attribute and its text, mapped.
std::optional<License> collection_license(std::string_view text);

// Fetches "/openstax/{repository}/main/collections/{file}" and reads it; a
// failed fetch gives an empty record.
rt::Task<CollectionMeta> full_meta_of(std::shared_ptr<const OpenStaxClient> client, std::string repository,
                                      std::string file, rt::CancellationToken cancel);

}  // namespace veltrani::tools::openstax
