#include "core/json_writer.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "core/json_text.h"

namespace veltrani::core {
namespace {

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\r': out.append("\\r", 2); return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

// Bytes at or above 0x80 are copied as they are; UTF-8 is checked once over
// the whole output (finish).
void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t done = 0;
  for (std::size_t at = find_json_special(s); at < s.size(); at = find_json_special(s, done)) {
    out.append(s.data() + done, at - done);
    append_escape(out, static_cast<unsigned char>(s[at]));
    done = at + 1;
  }
  out.append(s.data() + done, s.size() - done);
  out += '"';
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  // nlohmann's own shortest round-trip spelling ("1.0", "1e+100").
  std::array<char, 64> digits;
  char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), v);
  out.append(digits.data(), end);
}

}  // namespace

JsonWriter::JsonWriter(std::string& out, Layout layout)
    : out_(out), pretty_(layout == Layout::Pretty), mark_(out.size()) {}

void JsonWriter::drain_into(std::function<bool(std::string_view)> drain, std::size_t chunk) {
  drain_ = std::move(drain);
  chunk_ = chunk;
}

// Called between tokens only, so a chunk never ends inside a text: its
// UTF-8 check is the whole output's, one chunk at a time.
void JsonWriter::maybe_drain() {
  if (!drain_ || out_.size() - mark_ < chunk_) return;
  std::string_view chunk(out_.data() + mark_, out_.size() - mark_);
  if (too_deep_ || !simdjson::validate_utf8(chunk.data(), chunk.size())) {
    bad_text_ = !too_deep_;
    drain_ = nullptr;
    return;
  }
  if (!drain_(chunk)) {
    drain_ = nullptr;
    return;
  }
  out_.resize(mark_);
}

void JsonWriter::separate() {
  maybe_drain();
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  if (pretty_) line(has_members_.size());
}

void JsonWriter::line(std::size_t level) {
  out_ += '\n';
  out_.append(2 * level, ' ');
}

void JsonWriter::begin_object() {
  if (has_members_.size() >= kMaxJsonDepth) too_deep_ = true;
  separate();
  out_ += '{';
  has_members_.push_back(false);
}

void JsonWriter::begin_array() {
  if (has_members_.size() >= kMaxJsonDepth) too_deep_ = true;
  separate();
  out_ += '[';
  has_members_.push_back(false);
}

// An empty one closes on its own line: "{}" and "[]".
void JsonWriter::end_object() {
  const bool had = has_members_.back();
  has_members_.pop_back();
  if (had && pretty_) line(has_members_.size());
  out_ += '}';
}

void JsonWriter::end_array() {
  const bool had = has_members_.back();
  has_members_.pop_back();
  if (had && pretty_) line(has_members_.size());
  out_ += ']';
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_string(out_, name);
  if (pretty_) out_.append(": ", 2);
  else out_ += ':';
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  separate();
  append_string(out_, text);
}

void JsonWriter::number(std::int64_t n) {
  separate();
  append_integer(out_, n);
}

void JsonWriter::number(std::uint64_t n) {
  separate();
  append_integer(out_, n);
}

void JsonWriter::number(double n) {
  separate();
  append_float(out_, n);
}

void JsonWriter::boolean(bool b) {
  separate();
  if (b) out_.append("true", 4);
  else out_.append("false", 5);
}

void JsonWriter::null() {
  separate();
  out_.append("null", 4);
}

void JsonWriter::value(const Json& v) {
  separate();
  document(v, has_members_.size());
}

// A document's value at nesting `level`, without the writer's own stack:
// the same layout, written recursively. A document built in memory may nest
// far deeper than the reader's limit: the recursion stops there, and
// finish() fails.
void JsonWriter::document(const Json& v, std::size_t level) {
  if (too_deep_) return;
  if ((v.is_object() || v.is_array()) && level >= kMaxJsonDepth) {
    too_deep_ = true;
    return;
  }
  switch (v.type()) {
    case Json::value_t::object: {
      const auto& members = v.get_ref<const Json::object_t&>();
      if (members.empty()) {
        out_.append("{}", 2);
        return;
      }
      out_ += '{';
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out_ += ',';
        first = false;
        if (pretty_) line(level + 1);
        append_string(out_, name);
        if (pretty_) out_.append(": ", 2);
        else out_ += ':';
        document(member, level + 1);
      }
      if (pretty_) line(level);
      out_ += '}';
      return;
    }
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      if (items.empty()) {
        out_.append("[]", 2);
        return;
      }
      out_ += '[';
      bool first = true;
      for (const auto& item : items) {
        if (!first) out_ += ',';
        first = false;
        if (pretty_) line(level + 1);
        document(item, level + 1);
      }
      if (pretty_) line(level);
      out_ += ']';
      return;
    }
    case Json::value_t::string: return append_string(out_, v.get_ref<const Json::string_t&>());
    case Json::value_t::boolean:
      if (v.get<bool>()) out_.append("true", 4);
      else out_.append("false", 5);
      return;
    case Json::value_t::number_integer: return append_integer(out_, v.get<Json::number_integer_t>());
    case Json::value_t::number_unsigned: return append_integer(out_, v.get<Json::number_unsigned_t>());
    case Json::value_t::number_float: return append_float(out_, v.get<Json::number_float_t>());
    case Json::value_t::null: out_.append("null", 4); return;
    default: return foreign(v, level);
  }
}

// Binary and discarded values never come from our reader; nlohmann writes
// them in its own way.
void JsonWriter::foreign(const Json& v, std::size_t level) {
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out_), ' ',
                                       nlohmann::json::error_handler_t::strict);
  const unsigned step = pretty_ ? 2 : 0;
  s.dump(v, pretty_, false, step, static_cast<unsigned>(level) * step);
}

std::expected<void, JsonError> JsonWriter::finish() {
  if (too_deep_) {
    out_.resize(mark_);
    return std::unexpected(JsonError{fmt::format("nested deeper than {} levels", kMaxJsonDepth), 0, 0});
  }
  // Everything written outside texts is ASCII and every text sits between
  // quotes, so a sequence cut at a text's edge shows up here too: one check
  // over the output is a check of every key and text.
  if (!bad_text_ && simdjson::validate_utf8(out_.data() + mark_, out_.size() - mark_)) return {};
  out_.resize(mark_);
  return std::unexpected(JsonError{"text is not valid UTF-8", 0, 0});
}

}  // namespace veltrani::core
