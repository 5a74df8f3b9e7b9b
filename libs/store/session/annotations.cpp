/*
 * Turns highlights and bookmarks into JSON and back. Reading is strict about what an annotation
 * cannot do without (an id, a known kind, a colour for a highlight, an anchor naming a message)
 * and gives nullopt when one is lacking. Other members fall back to empty text, zero or no value.
 * The list reader skips rejected entries, so one bad annotation does not cost the others.
 */
#include "store/session/annotations.h"

#include "core/utf8.h"
#include "store/session/json_util.h"

namespace veltrani::store {
namespace {

using core::Json;
using detail::put;

// A text member trimmed of white space, when that leaves something.
std::optional<std::string> trimmed_id(const Json& v, std::string_view key) {
  // The trimmed form is what gets kept: " m1 " is read as "m1" and is later written that way.
  auto s = detail::string_member(v, key);
  if (!s) return std::nullopt;
  std::string_view t = core::utf8::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string text_or_empty(const Json& v, std::string_view key) {
  return std::string(detail::string_member(v, key).value_or(""));
}

// A position that is missing or not a count becomes 0 and does not reject the anchor.
std::uint64_t count_or_zero(const Json& v, std::string_view key) {
  const Json* n = detail::find(v, key);
  return n != nullptr && detail::is_count(*n) ? detail::count_of(*n) : 0;
}

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// Case matters: "Key" gives nullopt. The words must match those in name(), or a saved colour would
// not read back.
std::optional<HighlightColor> HighlightColor::parse(std::string_view s) {
  if (s == "key") return HighlightColor{Key};
  if (s == "exam") return HighlightColor{Exam};
  if (s == "confusing") return HighlightColor{Confusing};
  return std::nullopt;
}

std::string_view HighlightColor::name() const {
  switch (value) {
    case Key: return "key";
    case Exam: return "exam";
    case Confusing: return "confusing";
  }
  // Reached only if value holds a number outside the enum.
  return "";
}

std::optional<Anchor> Anchor::from_value(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto mid = trimmed_id(v, "messageId");
  if (!mid) return std::nullopt;
  // Filled by position, in the order the struct declares its members. Four of them are strings, so
  // a swap would still compile.
  return Anchor{std::move(*mid),          text_or_empty(v, "quote"),  text_or_empty(v, "prefix"),
                text_or_empty(v, "suffix"), count_or_zero(v, "start"), count_or_zero(v, "end")};
}

Json Anchor::to_value() const {
  Json o = Json::object();
  put(o, "messageId", message_id);
  put(o, "quote", quote);
  put(o, "prefix", prefix);
  put(o, "suffix", suffix);
  put(o, "start", start);
  put(o, "end", end);
  return o;
}

std::optional<Annotation> Annotation::from_value(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Annotation a;
  auto id = trimmed_id(v, "id");
  if (!id) return std::nullopt;
  a.id = std::move(*id);
  auto kind = detail::string_member(v, "kind");
  // A missing kind equals neither word and so ends in the rejection below.
  if (kind == "highlight") {
    a.kind = AnnotationKind::Highlight;
    // Colour is looked at for highlights alone; one given on a bookmark is ignored and written
    // back as null.
    auto c = detail::string_member(v, "color");
    if (!c) return std::nullopt;
    a.color = HighlightColor::parse(*c);
    if (!a.color) return std::nullopt;
  } else if (kind == "bookmark") {
    a.kind = AnnotationKind::Bookmark;
  } else {
    return std::nullopt;
  }
  const Json* anchor = detail::find(v, "anchor");
  if (anchor == nullptr) return std::nullopt;
  auto an = Anchor::from_value(*anchor);
  if (!an) return std::nullopt;
  a.anchor = std::move(*an);
  if (auto n = detail::string_member(v, "note")) a.note = std::string(*n);
  if (auto l = detail::string_member(v, "label")) a.label = std::string(*l);
  a.created_at = text_or_empty(v, "createdAt");
  return a;
}

Json Annotation::to_value() const {
  Json o = Json::object();
  put(o, "id", id);
  put(o, "kind", kind == AnnotationKind::Highlight ? "highlight" : "bookmark");
  put(o, "color", color ? Json(color->name()) : Json(nullptr));
  put(o, "anchor", anchor.to_value());
  put(o, "note", opt_text(note));
  put(o, "label", opt_text(label));
  put(o, "createdAt", created_at);
  return o;
}

namespace annotations {

std::vector<Annotation> deserialize_annotations(const Json& v) {
  std::vector<Annotation> out;
  if (!v.is_array()) return out;
  for (const Json& e : v) {
    if (auto a = Annotation::from_value(e)) out.push_back(std::move(*a));
  }
  return out;
}

Json to_value(const std::vector<Annotation>& list) {
  Json a = Json::array();
  for (const auto& x : list) a.push_back(x.to_value());
  return a;
}

}  // namespace annotations
}  // namespace veltrani::store
