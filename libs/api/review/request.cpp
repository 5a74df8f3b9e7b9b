/*
 * Turns raw request input into values the review routes can use, reporting bad input as an
 * ApiError instead of throwing it onward. The helpers share no state; member's pointer, null
 * included, can go straight into trimmed_list.
 */
#include "api/review/request.h"

#include <algorithm>

#include "api/turns/admission.h"
#include "core/ids.h"
#include "core/utf8.h"

namespace veltrani::api::review {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::expected<core::Json, ApiError> parse_body(std::string_view bytes) {
  // all_of holds for an empty range, so an empty body needs no test of its own.
  if (std::ranges::all_of(bytes, ascii_space)) return core::Json::object();
  auto parsed = core::parse_json(bytes);
  if (!parsed) return std::unexpected(ApiError::message(400, "the body must be JSON"));
  return std::move(*parsed);
}

std::expected<std::string, ApiError> mint(std::string_view prefix) {
  auto id = core::ids::mint_id(prefix);
  if (!id) return std::unexpected(mint_failed(id.error()));
  return std::move(*id);
}

// The pointer leads into `value`, so it must not outlive it.
const core::Json* member(const core::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::expected<std::vector<std::string>, ApiError> trimmed_list(const core::Json* value, std::string_view field) {
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  auto refuse = [&] {
    return std::unexpected(ApiError::message(400, "scope." + std::string(field) + " must be a list of strings"));
  };
  if (!value->is_array()) return refuse();
  for (const auto& element : *value) {
    // One element of the wrong type refuses the whole list, including texts already collected.
    if (!element.is_string()) return refuse();
    std::string text(core::utf8::trim(element.get_ref<const std::string&>()));
    // Repeats are compared after trimming: [" a ", "", "a"] gives just "a".
    if (text.empty() || std::ranges::find(out, text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace veltrani::api::review
