/*
 * Checks and reads the arguments of a tool call, turning a bad one into an error text.
 * Args::create refuses unknown names and keeps a pointer to the caller's object; the readers then
 * look up their member, treat null like an absent one, and return a value or a message. Text views
 * point into that object, so it must outlive both the Args and those views. Only the discipline
 * reader also asks the knowledge source.
 */
#include "kb/tools/args.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.h"
#include "tools/unicode/unicode.h"

namespace veltrani::kb::tools {
namespace {

std::string in_quotes(std::string_view text) { return fmt::format("\"{}\"", text); }

std::string not_a_string(std::string_view name) { return in_quotes(name) + " must be a string"; }

}  // namespace

std::expected<Args, std::string> Args::create(const core::Json& arguments,
                                              std::span<const std::string_view> accepted) {
  // Anything that is not an object gives an Args with no members, so required_string then answers
  // "is required" and count gives its fallback.
  if (!arguments.is_object()) return Args(nullptr);
  for (const auto& [key, value] : arguments.items()) {
    bool known = false;
    for (auto name : accepted) known = known || name == key;
    if (!known) {
      return std::unexpected(fmt::format("unknown parameter {} (accepted: {})", in_quotes(key), fmt::join(accepted, ", ")));
    }
  }
  return Args(&arguments);
}

const core::Json* Args::member(std::string_view name) const {
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(name);
  return it == object_->end() ? nullptr : &*it;
}

std::expected<std::string_view, std::string> Args::required_string(std::string_view name) const {
  // Stays empty for an absent or null member, so those and a blank text meet in the one emptiness
  // check below.
  std::string_view text;
  if (const auto* v = member(name); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::unexpected(not_a_string(name));
    text = core::utf8::trim(v->get_ref<const std::string&>());
  }
  if (text.empty()) return std::unexpected(in_quotes(name) + " is required");
  return text;
}

std::expected<std::uint64_t, std::string> Args::count(std::string_view name, std::uint64_t fallback,
                                                      std::uint64_t minimum, std::uint64_t maximum) const {
  const auto* v = member(name);
  if (v == nullptr || v->is_null()) return fallback;
  std::optional<std::uint64_t> value;
  // The branch depends on how the number is stored: a parsed 5 is unsigned, an int set in code is
  // signed, and 5.0 is neither. A negative leaves value empty, so -1 is reported as not whole
  // rather than out of range.
  if (v->is_number_unsigned()) {
    value = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  if (!value) return std::unexpected(in_quotes(name) + " must be a whole number");
  if (*value < minimum || *value > maximum) {
    return std::unexpected(fmt::format("{} must be between {} and {}", in_quotes(name), minimum, maximum));
  }
  return *value;
}

std::expected<std::uint64_t, std::string> Args::cursor() const {
  const auto* v = member("cursor");
  if (v == nullptr || v->is_null()) return 0;
  if (!v->is_string()) return std::unexpected(not_a_string("cursor"));
  std::string_view text = core::utf8::trim(v->get_ref<const std::string&>());
  // from_chars takes no plus sign, so one is removed here; "++7" still has one left and fails the
  // digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  // Refuses an empty text, unlike an absent cursor, and also "5x", of which from_chars would read
  // just the 5.
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 18446744073709551615 is accepted, and one more gives an
    // error code.
    digits = ec == std::errc() && end == text.data() + text.size();
  }
  if (!digits) return std::unexpected(in_quotes("cursor") + " is not one this server issued");
  return value;
}

std::expected<std::optional<std::string>, std::string> Args::discipline(const KnowledgeSource& source) const {
  auto text = optional_string("discipline");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  // Lower-casing makes a new string, so the result owns its text. The error shows this form too:
  // "Astrology " is reported as "astrology".
  std::string id = veltrani::tools::unicode::to_lower(**text);
  if (!source.is_discipline(id)) return std::unexpected("unknown discipline " + in_quotes(id));
  return id;
}

std::expected<std::optional<std::string_view>, std::string> Args::optional_string(std::string_view name) const {
  const auto* v = member(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(not_a_string(name));
  std::string_view text = core::utf8::trim(v->get_ref<const std::string&>());
  // A blank text counts as absent here, while required_string refuses it.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> too_long(std::string_view name, std::string_view text) {
  // Exactly 500 characters pass. The text is measured as given, so trimming or lower-casing it
  // before the call can change the outcome.
  if (core::utf8::scalar_count(text) <= kMaxQueryChars) return std::nullopt;
  return fmt::format("{} is longer than {} characters", in_quotes(name), kMaxQueryChars);
}

}  // namespace veltrani::kb::tools
