// One definition of a record's written form, for its two uses (internal to
// the session records): the JSON document (projection, context estimates)
// and the text of the session file, which is written straight through a
// core::JsonWriter without building the document first. Both come from the
// same emit function, so they never differ.
//
// An emit function takes an object sink and names the members in key
// order:
//   text(key, string_view)  boolean(key, bool)  count(key, uint64)
//   value(key, Json)        extra(Json)  (the members of an object, in order)
//   list(key, range, each)  each(const E&, value sink) once per element
// A value sink takes value(Json), object(fill) with fill(object sink), or
// record(x) for an element that writes itself (x.to_json(), x.write_json).
//
// The document sinks take a list of keys to leave out (none by default) and
// build each object in storage reserved for exactly its members: a first,
// counting pass over the same emit function says how many.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "core/json_writer.h"
#include "store/session/json_util.h"

namespace veltrani::store::detail {

using Skip = std::span<const std::string_view>;

inline bool kept(Skip skip, std::string_view key) {
  for (std::string_view s : skip) {
    if (s == key) return false;
  }
  return true;
}

class CountingObject {
 public:
  explicit CountingObject(Skip skip) : skip_(skip) {}
  std::size_t members = 0;

  void text(std::string_view key, std::string_view) { add(key); }
  void boolean(std::string_view key, bool) { add(key); }
  void count(std::string_view key, std::uint64_t) { add(key); }
  void value(std::string_view key, const Json&) { add(key); }
  void extra(const Json& extra) {
    if (!extra.is_object()) return;
    for (const auto& [k, v] : detail::members(extra)) add(k);
  }
  template <typename Range, typename Each>
  void list(std::string_view key, const Range&, Each&&) {
    add(key);
  }

 private:
  void add(std::string_view key) { members += kept(skip_, key); }
  Skip skip_;
};

class DocumentObject {
 public:
  // `object` is a JSON object; members are appended to it.
  DocumentObject(Json& object, Skip skip) : object_(object), skip_(skip) {}

  void text(std::string_view key, std::string_view v) {
    if (kept(skip_, key)) put(object_, key, Json(std::string(v)));
  }
  void boolean(std::string_view key, bool v) {
    if (kept(skip_, key)) put(object_, key, Json(v));
  }
  void count(std::string_view key, std::uint64_t v) {
    if (kept(skip_, key)) put(object_, key, Json(v));
  }
  void value(std::string_view key, const Json& v) {
    if (kept(skip_, key)) put(object_, key, v);
  }
  void value(std::string_view key, Json&& v) {
    if (kept(skip_, key)) put(object_, key, std::move(v));
  }
  void extra(const Json& extra) {
    if (!extra.is_object()) return;
    for (const auto& [k, v] : detail::members(extra)) value(k, v);
  }
  template <typename Range, typename Each>
  void list(std::string_view key, const Range& items, Each&& each);

  // Builds one object: counts its members, reserves, appends.
  template <typename Fill>
  static Json build(Fill&& fill, Skip skip = {}) {
    Json o = Json::object();
    CountingObject counter(skip);
    fill(counter);
    detail::members(o).reserve(counter.members);
    DocumentObject builder(o, skip);
    fill(builder);
    return o;
  }

 private:
  Json& object_;
  Skip skip_;
};

class DocumentValue {
 public:
  explicit DocumentValue(Json& slot) : slot_(slot) {}
  void value(const Json& v) { slot_ = v; }
  void value(Json&& v) { slot_ = std::move(v); }
  template <typename Fill>
  void object(Fill&& fill) {
    slot_ = DocumentObject::build(fill);
  }
  template <typename T>
  void record(const T& x) {
    slot_ = x.to_json();
  }

 private:
  Json& slot_;
};

template <typename Range, typename Each>
void DocumentObject::list(std::string_view key, const Range& items, Each&& each) {
  if (!kept(skip_, key)) return;
  Json list = Json::array();
  auto& a = list.get_ref<Json::array_t&>();
  a.reserve(std::size(items));
  for (const auto& item : items) {
    DocumentValue slot(a.emplace_back());
    each(item, slot);
  }
  put(object_, key, std::move(list));
}

class TextObject {
 public:
  explicit TextObject(core::JsonWriter& w) : w_(w) {}

  void text(std::string_view key, std::string_view v) {
    w_.key(key);
    w_.string(v);
  }
  void boolean(std::string_view key, bool v) {
    w_.key(key);
    w_.boolean(v);
  }
  void count(std::string_view key, std::uint64_t v) {
    w_.key(key);
    w_.number(v);
  }
  void value(std::string_view key, const Json& v) {
    w_.key(key);
    w_.value(v);
  }
  void extra(const Json& extra) {
    if (!extra.is_object()) return;
    for (const auto& [k, v] : detail::members(extra)) value(k, v);
  }
  template <typename Range, typename Each>
  void list(std::string_view key, const Range& items, Each&& each);

 private:
  core::JsonWriter& w_;
};

class TextValue {
 public:
  explicit TextValue(core::JsonWriter& w) : w_(w) {}
  void value(const Json& v) { w_.value(v); }
  template <typename Fill>
  void object(Fill&& fill) {
    w_.begin_object();
    TextObject o(w_);
    fill(o);
    w_.end_object();
  }
  template <typename T>
  void record(const T& x) {
    x.write_json(w_);
  }

 private:
  core::JsonWriter& w_;
};

template <typename Range, typename Each>
void TextObject::list(std::string_view key, const Range& items, Each&& each) {
  w_.key(key);
  w_.begin_array();
  for (const auto& item : items) {
    TextValue slot(w_);
    each(item, slot);
  }
  w_.end_array();
}

}  // namespace veltrani::store::detail
