// A textbook's licence: the declared licence address recognised as one of
// the Creative Commons licences (canonical name and deed address) where it
// can be, the clause that names it, and the attribution line under every
// textbook answer. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrani::tools::openstax {

inline constexpr std::string_view kCreativeCommonsHost = "creativecommons.org";
// The publisher's site as the attribution line names it.
inline constexpr std::string_view kPublisherHost = "openstax.org";

struct License {
  std::string name;  // "CC BY 4.0", or the declared text
  std::string url;   // empty when none was declared

  // "licensed CC BY 4.0 (https://...)", "licensed under https://..." (an
  // unrecognised address), or "licensed {name}".
  std::string clause() const;

  bool operator==(const License&) const = default;
};

// The declared address and text of a licence element. A recognised
// address ("http://www.creativecommons.org/licenses/by/4.0" and the like)
// gives the canonical licence; any other address is kept as declared, as
// name and URL; without an address the collapsed text names the licence;
// with neither there is none.
std::optional<License> map_license(std::string_view url, std::string_view name);

// "Source: {title} — OpenStax, {clause}.", or a line saying the licence
// could not be read.
std::string attribution(std::string_view title, const std::optional<License>& license);

}  // namespace veltrani::tools::openstax
