// The exportable pieces of a session's transcript, in order: what the
// learner wrote, what the tutor showed, and the figures drawn for the
// session. Every session export (Markdown, LaTeX, the notebook's passages)
// walks these, so all of them leave out the same things: failed replies,
// thinking, tool calls other than "send_to_user", and tutor texts that the
// record holds only as a JSON text inside tool arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "store/session/record.h"

namespace veltrani::documents::markdown {

enum class ItemKind { Learner, Tutor, Figure };

// Views into the record it came from.
struct ExportItem {
  ItemKind kind = ItemKind::Learner;
  std::string_view text;  // Markdown; for a figure the SVG document
  // The message the text belongs to; none for figures and for the
  // learner's thinking written during practice.
  std::optional<std::string_view> message_id;
  // Where the text starts in its message's anchoring text (the visible
  // parts joined by "\n\n"); 0 for learner items.
  std::size_t offset = 0;
};

std::vector<ExportItem> located_items(const store::SessionRecord& record);

}  // namespace veltrani::documents::markdown
