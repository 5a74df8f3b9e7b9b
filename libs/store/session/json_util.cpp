/*
 * Decodes one level of JSON held in a string, parsing only text that opens like an array or
 * object; strings inside stay strings.
 */
#include "store/session/json_util.h"

#include "core/utf8.h"

namespace veltrani::store::detail {

Json parse_if_json_text(const Json& v) {
  if (!v.is_string()) return v;
  std::string_view t = core::utf8::trim_start(str(v));
  if (t.empty() || (t.front() != '[' && t.front() != '{')) return v;
  auto parsed = core::parse_json(str(v));
  if (!parsed) return v;
  return std::move(*parsed);
}

}  // namespace veltrani::store::detail
