#include "tools/openstax/toc.h"

#include <re2/re2.h>

#include "tools/entities/entity.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::openstax {

std::vector<Chapter> parse_toc(std::string_view collection) {
  static const RE2 pattern(
      R"re((?s)(?P<open><col:subcollection\b[^>]*>)|(?P<close></col:subcollection>)|<md:title>(?P<title>.*?)</md:title>|<col:module\b[^>]*?document="(?P<module>m[0-9]+)")re");
  enum Group { kWhole, kOpen, kClose, kTitle, kModule, kGroups };

  std::vector<toc::Frame> stack;
  std::vector<Chapter> chapters;
  std::vector<std::string> loose;
  bool any_subcollection = false;

  const auto open = [&] {
    if (!stack.empty()) {
      stack.back().has_child = true;
      stack.back().title_locked = true;
    }
    stack.emplace_back();
    any_subcollection = true;
  };
  const auto close = [&] {
    if (stack.empty()) return;
    toc::Frame frame = std::move(stack.back());
    stack.pop_back();
    if (frame.has_child || frame.modules.empty()) return;
    chapters.push_back({frame.title ? std::move(*frame.title) : "(untitled chapter)", std::move(frame.modules)});
  };

  re2::StringPiece groups[kGroups];
  std::size_t pos = 0;
  while (pos <= collection.size() &&
         pattern.Match(collection, pos, collection.size(), RE2::UNANCHORED, groups, kGroups)) {
    const auto& whole = groups[kWhole];
    pos = static_cast<std::size_t>(whole.data() - collection.data()) + whole.size();
    if (whole.empty()) ++pos;  // cannot happen with this pattern, but never loop
    if (groups[kOpen].data()) {
      open();
      if (groups[kOpen].ends_with("/>")) close();
    } else if (groups[kClose].data()) {
      close();
    } else if (groups[kTitle].data()) {
      if (!stack.empty() && !stack.back().title && !stack.back().title_locked) {
        // Written over several lines, a title still makes one chapter line.
        const std::string one_line = unicode::collapse_white_space(std::string_view(groups[kTitle]));
        stack.back().title = entity::decode_entities(one_line);
      }
    } else if (groups[kModule].data()) {
      std::string id(groups[kModule]);
      if (stack.empty()) {
        loose.push_back(std::move(id));
      } else {
        stack.back().modules.push_back(std::move(id));
        stack.back().title_locked = true;
      }
    }
  }

  if (any_subcollection) return chapters;
  if (!loose.empty()) return {Chapter{"(all sections)", std::move(loose)}};
  return {};
}

}  // namespace veltrani::tools::openstax
