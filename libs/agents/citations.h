// The works a study session has actually read, and the repair of the
// reference lists the tutor model writes. Sources enter a session through
// textbook sections read with "openstax_read" (the result's details name
// the section's Source) and research results (the "citedSources" of a
// "subagent-steer" marker). When a reply ends its prose with a
// "References" list, each entry that matches a known source by DOI or by
// title is replaced with that source's exact reference, so the learner
// reads the reference of a work the session really used. Pure functions;
// nothing is cached.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/session/record.h"
#include "tools/citation/session_sources.h"
#include "tools/citation/source.h"

namespace veltrani::agents::citations {

// A known source prepared for matching.
struct KnownCitation {
  std::string folded_title;        // fold(title) without trailing full stops
  std::string reference;           // the formatted reference
  std::optional<std::string> doi;  // trimmed, lower-cased; none when blank

  bool operator==(const KnownCitation&) const = default;
};

using tools::citation::session_sources;

// One entry per session source, in the same order, referenced in `style`.
std::vector<KnownCitation> known_citations(const store::SessionRecord& record, tools::citation::CitationStyle style);

// The form both sides of a match are compared in: Markdown emphasis ("*",
// "_") dropped, typographic dashes and quotes made ASCII, white space
// collapsed, lower-cased.
std::string fold(std::string_view text);

// "References" (any ASCII case) once leading "#"s, surrounding "*"s,
// trailing ":"s and white space are stripped: "## References",
// "**References:**", "REFERENCES:".
bool is_references_heading(std::string_view line);

// The text with each matched entry of its references lists replaced by the
// known reference; nothing when there is nothing to change. Lines not
// replaced come back byte for byte.
std::optional<std::string> restore_references(std::string_view text, std::span<const KnownCitation> known);

}  // namespace veltrani::agents::citations
