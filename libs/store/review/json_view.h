// The lenient readers of review records are written once against a small
// read-only view of a JSON value, so that the same rules read a document
// (core::Json) and, for the large review file, the fast parser's DOM
// without building a document first (doc.cpp). A view V offers:
//   is_object(), is_array()
//   text()     the string's bytes, or none for any other kind
//   count()    a non-negative integer (never a float), or none
//   members(f) f(key, V) for each member of an object, in order
//   elements(f) f(V) for each element of an array, in order
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "store/session/json_util.h"

namespace veltrani::store::detail {

class JsonView {
 public:
  explicit JsonView(const core::Json& v) : v_(&v) {}

  bool is_object() const { return v_->is_object(); }
  bool is_array() const { return v_->is_array(); }
  std::optional<std::string_view> text() const {
    if (!v_->is_string()) return std::nullopt;
    return std::string_view(v_->get_ref<const std::string&>());
  }
  std::optional<std::uint64_t> count() const {
    if (!is_count(*v_)) return std::nullopt;
    return count_of(*v_);
  }
  template <typename F>
  void members(F&& f) const {
    for (const auto& [k, x] : detail::members(*v_)) f(std::string_view(k), JsonView(x));
  }
  template <typename F>
  void elements(F&& f) const {
    for (const auto& x : *v_) f(JsonView(x));
  }

 private:
  const core::Json* v_;
};

// The first member named by each key (none when absent or when `object` is
// no object), in one pass over the members.
template <typename V, std::size_t N>
std::array<std::optional<V>, N> gather(const V& object, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<V>, N> out;
  if (!object.is_object()) return out;
  object.members([&](std::string_view key, const V& value) {
    for (std::size_t i = 0; i < N; ++i) {
      if (!out[i] && core::same_json_key(key, keys[i])) {
        out[i] = value;
        return;
      }
    }
  });
  return out;
}

// The text of a member's value, or none.
template <typename V>
std::optional<std::string_view> text_of(const std::optional<V>& v) {
  return v ? v->text() : std::nullopt;
}

// An array's texts, each trimmed of white space; empty ones and other kinds
// skipped; order and repeats kept. Anything but an array gives none.
template <typename V>
std::vector<std::string> texts_of(const std::optional<V>& v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  v->elements([&](const V& e) {
    if (auto t = e.text()) {
      std::string_view trimmed = core::utf8::trim(*t);
      if (!trimmed.empty()) out.emplace_back(trimmed);
    }
  });
  return out;
}

}  // namespace veltrani::store::detail
