// The citation record of a textbook or one of its sections: a Source of
// kind textbook, published by OpenStax, with the book's page as its URL.
// The publication date (and the authors, when the collection file names
// none) come from the publisher's public book catalogue. Pure; the fetching
// half is OpenStaxClient::book_source.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/citation/source.h"
#include "tools/openstax/license.h"

namespace veltrani::tools::openstax::cite {

// Where every book page starts ("{base}/details/books/{slug}").
inline constexpr std::string_view kBookPageBase = "https://openstax.org";
// The catalogue, after the client's site base.
inline constexpr std::string_view kCatalogPath =
    "/apps/cms/api/v2/pages/?type=books.Book&fields=title,authors,publish_date&limit=250";

struct CatalogBook {
  std::string slug;                     // trimmed, never empty
  std::vector<citation::Name> authors;  // the senior authors when any is marked
  std::optional<citation::Date> published;
};

// The books of a catalogue document in its order; bad input gives none.
std::vector<CatalogBook> parse_catalog(std::string_view text);

// A textbook record: the trimmed title, the catalogue's authors and date,
// publisher "OpenStax", the book page when there is a slug, the trimmed
// section unless blank or "(untitled section)", and the licence.
citation::Source book_source(std::string_view title, const std::optional<std::string>& slug,
                             const std::optional<License>& license, const CatalogBook* book,
                             const std::optional<std::string>& section);

}  // namespace veltrani::tools::openstax::cite
