// The works a study session has actually read: textbook sections read with
// "openstax_read" (the result's details name the section's Source) and
// research results (the "citedSources" of a "subagent-steer" marker of
// kind "research"). The tutor's reference repair and the session's
// Markdown both list them.
#pragma once

#include <vector>

#include "store/session/record.h"
#include "tools/citation/source.h"

namespace veltrani::tools::citation {

// The session's sources in the order they first appear, without
// duplicates (by Source::key) and without those that do not read as a
// Source or have a blank title.
std::vector<Source> session_sources(const store::SessionRecord& record);

}  // namespace veltrani::tools::citation
