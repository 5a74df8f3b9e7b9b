// JsonWriter: JSON text written straight from the caller's values, in the
// two layouts of dump_pretty and dump_compact (json.h) and byte for byte
// what they give, so that a large record can be saved without building its
// document first. dump_pretty and dump_compact are this writer over a
// document.
//
// Calls follow the shape of the value: begin_object, then key and one value
// for each member, end_object; begin_array, the values, end_array. The
// writer does not check that shape: misuse writes malformed text. Texts are
// copied as they are and checked once, by finish(), for valid UTF-8; the
// nesting is counted as it goes, and what parse_json would refuse (deeper
// than kMaxJsonDepth) fails in finish() too.
//
// The bytes are nlohmann's serializer's with ensure_ascii off: '"', '\\'
// and the control characters below U+0020 escaped (\b \t \n \f \r by name,
// the rest as lower-case \u00XX), numbers in nlohmann's spelling
// ("1.0", "1e+100"), NaN and infinities as null.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrani::core {

class JsonWriter {
 public:
  enum class Layout { Pretty, Compact };

  // Appends to `out`, which must outlive the writer.
  JsonWriter(std::string& out, Layout layout);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Inside an object, before each member's value.
  void key(std::string_view name);

  void string(std::string_view text);
  void number(std::int64_t n);
  void number(std::uint64_t n);
  void number(double n);
  void boolean(bool b);
  void null();
  // A whole value from a document.
  void value(const Json& v);

  // From now on, hands what is written to `drain` in chunks of at least
  // `chunk` bytes, cut between tokens, and keeps only the rest in `out`: a
  // large text is written out as it is made instead of held whole. Each
  // chunk is checked for UTF-8 as finish() checks the whole. Once a chunk
  // fails that check or `drain` returns false, nothing more is drained; a
  // bad chunk makes finish() fail. After a failed finish(), or a false from
  // `drain`, what was drained must be thrown away.
  void drain_into(std::function<bool(std::string_view)> drain, std::size_t chunk);

  // Checks what was written: "nested deeper than 128 levels" when it was,
  // "text is not valid UTF-8" when some key or text is not; `out` is then
  // cut back to what it held before the writer.
  std::expected<void, JsonError> finish();

 private:
  // The comma and line break before a value or key, if one is due.
  void separate();
  void maybe_drain();
  void line(std::size_t level);
  void document(const Json& v, std::size_t level);
  void foreign(const Json& v, std::size_t level);

  std::string& out_;
  const bool pretty_;
  const std::size_t mark_;
  bool after_key_ = false;
  bool too_deep_ = false;  // what follows the fault is not written
  bool bad_text_ = false;  // a drained chunk was not UTF-8
  std::function<bool(std::string_view)> drain_;
  std::size_t chunk_ = 0;
  std::vector<bool> has_members_;  // one per open object or array
};

}  // namespace veltrani::core
