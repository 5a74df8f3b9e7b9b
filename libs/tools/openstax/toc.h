// A book's table of contents from its collection file: one pass of one
// pattern over the text, keeping the innermost subcollections that hold
// modules (chapters) with their module ids. Unit titles and modules listed
// directly under a unit are not part of it. Pure; never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::tools::openstax {

struct Chapter {
  // The subcollection's title (on one line), "(untitled chapter)", or
  // "(all sections)" for a book without subcollections.
  std::string title;
  std::vector<std::string> modules;  // "m" and digits, document order; never empty
  bool operator==(const Chapter&) const = default;
};

// Chapters in the order their subcollections close. A self-closing
// subcollection opens and closes at once.
std::vector<Chapter> parse_toc(std::string_view collection);

namespace toc {

// The parse state of one open subcollection.
struct Frame {
  std::vector<std::string> modules;  // met directly inside it
  std::optional<std::string> title;
  bool has_child = false;     // a subcollection was opened inside it
  bool title_locked = false;  // a module or a child came first: later titles are not its own
};

}  // namespace toc
}  // namespace veltrani::tools::openstax
