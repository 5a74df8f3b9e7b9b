#include "core/json.h"
#include "core/json_dom.h"
#include "core/json_roads.h"

#include <fmt/format.h>
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

#include "core/json_depth.h"
#include "core/json_writer.h"
#include "core/utf8.h"

namespace veltrani::core {

namespace {

using ObjectBase = Json::object_t::Container;

// Appends a member without the ordered map's de-duplication, so that a
// repeated key stays visible to typed readers.
Json& append_member(Json& object, std::string key, Json value) {
  auto& members = static_cast<ObjectBase&>(object.get_ref<Json::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
  return members.back().second;
}

// Builds the document from nlohmann's SAX events; used for the exact error
// position and for what the fast path does not take (integers beyond 64 bits).
class DomBuilder {
 public:
  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    pending_ = &append_member(*stack_.back(), std::move(k), Json());
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    position_ = position;
    // 406 quotes the number it could not hold; say only what went wrong.
    what_ = ex.id == 406 ? std::string("number out of range") : std::string(ex.what());
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t position() const { return position_; }
  const std::string& what() const { return what_; }

 private:
  bool open(Json container) {
    if (stack_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
  bool too_deep_ = false;
  std::size_t position_ = 0;
  std::string what_;
};

// nlohmann's text is "[json.exception.parse_error.101] parse error at line
// L, column C: <description>; last read: '<document bytes>'". Only the
// description is kept: the bytes it quotes may be a credential.
std::string describe_parse_error(const std::string& what) {
  std::string_view s = what;
  if (auto p = s.find(": "); p != std::string_view::npos && s.starts_with("[json.exception")) s.remove_prefix(p + 2);
  if (auto p = s.find("; last read:"); p != std::string_view::npos) s = s.substr(0, p);
  if (s.starts_with("syntax error - ")) s.remove_prefix(15);
  return std::string(s);
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t position) {
  // `position` counts the bytes read, the offending one included.
  std::size_t end = std::min(position, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i + 1 < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, end > line_start ? end - line_start : 1};
}

// Where the container that crosses the depth limit opens (the count of
// bytes read up to and including it, as the parser counts positions).
std::size_t too_deep_position(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

std::expected<Json, JsonError> parse_slow(std::string_view text) {
  Json root;
  DomBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception&) {
    return std::unexpected(JsonError{"invalid document", 0, 0});
  }
  if (ok) {
    // nlohmann's lexer takes a NUL byte for the end of the input, so a
    // complete value followed by NUL and anything at all would pass with
    // the rest dropped. A NUL inside a string is refused by the lexer, so a
    // NUL left over here follows the value.
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) return root;
    auto [line, col] = line_column(text, nul + 1);
    return std::unexpected(
        JsonError{"syntax error while parsing value - unexpected NUL byte; expected end of input", line, col});
  }
  const std::size_t position = builder.too_deep() ? too_deep_position(text) : builder.position();
  auto [line, col] = line_column(text, position);
  if (builder.too_deep()) return std::unexpected(JsonError{"recursion limit exceeded", line, col});
  return std::unexpected(JsonError{describe_parse_error(builder.what()), line, col});
}

// `copy` unless SIMDJSON_PADDING readable bytes follow the text.
std::optional<Json> parse_fast(simdjson::dom::parser& parser, std::string_view text, bool copy) {
  // Nothing is no document, and an empty view may have no storage at all,
  // which simdjson would hand to memcpy.
  if (text.empty()) return std::nullopt;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), copy).get(root) != simdjson::SUCCESS) return std::nullopt;
  Json out;
  if (!json_from_dom(root, out, 0)) return std::nullopt;
  return out;
}

// Appends; on failure `out` is left as it was.
std::expected<void, JsonError> dump_into(std::string& out, const Json& value, JsonWriter::Layout layout) {
  const std::size_t mark = out.size();
  try {
    JsonWriter writer(out, layout);
    writer.value(value);
    return writer.finish();
  } catch (const std::exception&) {
    out.resize(mark);
    return std::unexpected(JsonError{"cannot write value", 0, 0});
  }
}

}  // namespace

std::string JsonError::message() const {
  if (line == 0) return kind;
  return fmt::format("{} at line {} column {}", kind, line, column);
}

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

std::expected<Json, JsonError> parse_json(std::string_view text) { return parse_json(text, 0); }

namespace {

// Calls `use` with a parser able to take `size` bytes. Its buffers reserve
// about 14 bytes per input byte (the pages touched are about twice the
// input), so each thread keeps a parser for the common small texts (ledger
// lines, request bodies, records), one shared parser stays warm for large
// documents, and a large document that finds it busy gets a parser of its
// own that goes away with the call (as does one that finds its thread's
// small parser busy).
template <typename Use>
auto with_parser(std::size_t size, Use&& use) {
  constexpr std::size_t kSmall = std::size_t{1} << 20;
  constexpr std::size_t kLarge = std::size_t{64} << 20;
  thread_local simdjson::dom::parser small(kSmall);
  static std::mutex large_mu;
  // Never destroyed: a thread still parsing while the process exits must not
  // find it gone.
  static auto* large = new simdjson::dom::parser(kLarge);

  // A reader called back with the small parser's document may parse again
  // (with_json_dom): the inner parse must not overwrite it.
  thread_local bool small_busy = false;
  if (size <= kSmall && !small_busy) {
    small_busy = true;
    struct Release {
      ~Release() { small_busy = false; }
    } release;
    return use(small);
  }
  if (std::unique_lock lock(large_mu, std::try_to_lock); lock && size <= kLarge) return use(*large);
  simdjson::dom::parser own(size);
  return use(own);
}

}  // namespace

std::expected<Json, JsonError> parse_json(std::string_view text, std::size_t readable_after) {
  const bool copy = readable_after < simdjson::SIMDJSON_PADDING;
  std::optional<Json> fast = with_parser(text.size(), [&](simdjson::dom::parser& p) { return parse_fast(p, text, copy); });
  if (fast) return std::move(*fast);
  // Errors, and what the fast path leaves out, get the exact reading.
  return parse_slow(text);
}

bool with_json_dom(std::string_view text, std::size_t readable_after,
                   const std::function<void(simdjson::dom::element)>& read) {
  // See parse_fast: an empty view may have no storage at all.
  if (text.empty()) return false;
  const bool copy = readable_after < simdjson::SIMDJSON_PADDING;
  return with_parser(text.size(), [&](simdjson::dom::parser& p) {
    simdjson::dom::element root;
    if (p.parse(text.data(), text.size(), copy).get(root) != simdjson::SUCCESS) return false;
    read(root);
    return true;
  });
}

namespace {

// A scalar's value; containers are filled in place by json_from_dom.
Json scalar_from_dom(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::STRING: return Json(Json::string_t(std::string_view(e)));
    case element_type::INT64: {
      // nlohmann's own reader makes every non-negative integer unsigned;
      // both readers must give the same kinds.
      const std::int64_t i = std::int64_t(e);
      if (i >= 0) return Json(static_cast<std::uint64_t>(i));
      return Json(i);
    }
    case element_type::UINT64: return Json(std::uint64_t(e));
    case element_type::DOUBLE: return Json(double(e));
    case element_type::BOOL: return Json(bool(e));
    default: return Json(nullptr);
  }
}

bool is_container(simdjson::dom::element e) {
  const auto t = e.type();
  return t == simdjson::dom::element_type::OBJECT || t == simdjson::dom::element_type::ARRAY;
}

}  // namespace

bool json_from_dom(simdjson::dom::element e, Json& out, std::size_t depth) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      if (depth >= kMaxJsonDepth) return false;
      out = Json(Json::value_t::object);
      simdjson::dom::object o(e);
      auto& members = static_cast<ObjectBase&>(out.get_ref<Json::object_t&>());
      // Growing the member vector would copy every key (they are const).
      members.reserve(o.size());
      for (auto field : o) {
        if (!is_container(field.value)) {
          members.emplace_back(std::string(field.key), scalar_from_dom(field.value));
          continue;
        }
        Json& slot = members.emplace_back(std::string(field.key), Json()).second;
        if (!json_from_dom(field.value, slot, depth + 1)) return false;
      }
      return true;
    }
    case element_type::ARRAY: {
      if (depth >= kMaxJsonDepth) return false;
      out = Json(Json::value_t::array);
      auto& arr = out.get_ref<Json::array_t&>();
      simdjson::dom::array a(e);
      arr.reserve(a.size());
      for (auto item : a) {
        if (!is_container(item)) {
          arr.push_back(scalar_from_dom(item));
          continue;
        }
        if (!json_from_dom(item, arr.emplace_back(), depth + 1)) return false;
      }
      return true;
    }
    default:
      out = scalar_from_dom(e);
      return true;
  }
}

std::size_t json_depth(const Json& value, std::size_t limit) {
  if (limit == 0 || !value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : value) {
    if (!child.is_structured()) continue;
    deepest = std::max(deepest, json_depth(child, limit - 1));
    if (deepest + 1 >= limit) break;
  }
  return deepest + 1;
}

namespace detail {

std::optional<Json> parse_json_fast(std::string_view text) {
  simdjson::dom::parser parser;
  return parse_fast(parser, text, true);
}

std::expected<Json, JsonError> parse_json_exact(std::string_view text) { return parse_slow(text); }

}  // namespace detail

std::expected<std::string, JsonError> dump_pretty(const Json& value) {
  std::string out;
  if (auto ok = dump_into(out, value, JsonWriter::Layout::Pretty); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::string, JsonError> dump_compact(const Json& value) {
  std::string out;
  if (auto ok = dump_into(out, value, JsonWriter::Layout::Compact); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, JsonError> append_compact(std::string& out, const Json& value) {
  return dump_into(out, value, JsonWriter::Layout::Compact);
}

namespace json {

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string: return "string " + utf8::debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string invalid_type(const Json& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(got), expected);
}

std::optional<std::string> first_repeated_key(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto& members = object.get_ref<const Json::object_t&>();
  // Objects are small; a quadratic scan beats building a set.
  for (auto i = members.begin(); i != members.end(); ++i) {
    for (auto j = members.begin(); j != i; ++j) {
      if (j->first == i->first) return i->first;
    }
  }
  return std::nullopt;
}

std::expected<const Json*, std::string> member(const Json& object, std::string_view key) {
  const Json* found = nullptr;
  if (!object.is_object()) return found;
  for (const auto& [k, v] : object.get_ref<const Json::object_t&>()) {
    if (k == key) {
      if (found) return std::unexpected(duplicate_field(key));
      found = &v;
    }
  }
  return found;
}

std::expected<const Json*, std::string> required(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (m && *m == nullptr) return std::unexpected(missing_field(key));
  return m;
}

std::expected<std::string, std::string> as_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

std::expected<std::uint64_t, std::string> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", i));
  }
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::int64_t, std::string> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<double, std::string> as_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64"));
}

std::expected<bool, std::string> as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

namespace {

template <typename Conv>
auto get_field(const Json& object, std::string_view key, Conv conv) -> decltype(conv(object)) {
  auto m = required(object, key);
  if (!m) return std::unexpected(std::move(m.error()));
  return conv(**m);
}

template <typename Conv>
auto opt_field(const Json& object, std::string_view key, Conv conv)
    -> std::expected<std::optional<typename decltype(conv(object))::value_type>, std::string> {
  auto m = member(object, key);
  if (!m) return std::unexpected(std::move(m.error()));
  if (*m == nullptr || (*m)->is_null()) return std::nullopt;
  auto v = conv(**m);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::move(*v);
}

}  // namespace

std::expected<std::string, std::string> get_string(const Json& o, std::string_view k) { return get_field(o, k, as_string); }
std::expected<std::uint64_t, std::string> get_u64(const Json& o, std::string_view k) { return get_field(o, k, as_u64); }
std::expected<std::int64_t, std::string> get_i64(const Json& o, std::string_view k) { return get_field(o, k, as_i64); }
std::expected<double, std::string> get_f64(const Json& o, std::string_view k) { return get_field(o, k, as_f64); }
std::expected<bool, std::string> get_bool(const Json& o, std::string_view k) { return get_field(o, k, as_bool); }

std::expected<std::optional<std::string>, std::string> opt_string(const Json& o, std::string_view k) {
  return opt_field(o, k, as_string);
}
std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const Json& o, std::string_view k) {
  return opt_field(o, k, as_u64);
}
std::expected<std::optional<std::int64_t>, std::string> opt_i64(const Json& o, std::string_view k) {
  return opt_field(o, k, as_i64);
}
std::expected<std::optional<double>, std::string> opt_f64(const Json& o, std::string_view k) {
  return opt_field(o, k, as_f64);
}
std::expected<std::optional<bool>, std::string> opt_bool(const Json& o, std::string_view k) {
  return opt_field(o, k, as_bool);
}

Json extra_members(const Json& object, std::initializer_list<std::string_view> known) {
  Json out = Json::object();
  if (!object.is_object()) return out;
  for (const auto& [k, v] : object.get_ref<const Json::object_t&>()) {
    bool is_known = false;
    for (auto name : known) is_known = is_known || name == k;
    if (!is_known) append_member(out, k, v);
  }
  return out;
}

}  // namespace json
}  // namespace veltrani::core
