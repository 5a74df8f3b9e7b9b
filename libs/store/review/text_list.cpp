#include "store/review/text_list.h"

#include "core/utf8.h"

namespace veltrani::store::detail {

std::vector<std::string> text_list(const core::Json* member) {
  std::vector<std::string> out;
  if (member == nullptr || !member->is_array()) return out;
  for (const core::Json& e : *member) {
    if (!e.is_string()) continue;
    std::string_view t = core::utf8::trim(e.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace veltrani::store::detail
