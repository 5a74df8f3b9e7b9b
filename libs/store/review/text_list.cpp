/*
 * Maps a null pointer to an empty optional, so texts_of handles absence and contents alike.
 */
#include "store/review/text_list.h"

#include "store/review/json_view.h"

namespace veltrani::store::detail {

std::vector<std::string> text_list(const core::Json* member) {
  return texts_of(member != nullptr ? std::optional<JsonView>(JsonView(*member)) : std::nullopt);
}

}  // namespace veltrani::store::detail
