/*
 * Rebuilds the subject as a new object from five fixed keys, so other input keys are dropped.
 * Discipline and source decide whether there is a subject at all, while an unusable book or kind
 * only falls back to a default.
 */
#include "store/session/subject_field.h"

#include <array>
#include <string_view>

#include "core/utf8.h"
#include "store/session/json_util.h"

namespace veltrani::store::detail {
namespace {

constexpr std::array<std::string_view, 20> kDisciplines{
    "biology",    "microbiology",          "chemistry",  "physics",    "mathematics",       "computer-science",
    "engineering", "history",              "literature", "philosophy", "languages-linguistics", "arts-music",
    "psychology", "sociology",             "economics",  "political-science", "anthropology", "business",
    "law",        "other"};

}  // namespace

std::optional<Json> read_subject(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto d = string_member(v, "discipline");
  if (!d) return std::nullopt;
  std::string_view disc = core::utf8::trim(*d);
  bool known = false;
  // The match is exact once trimmed: " physics " is found, "Physics" gives no subject.
  for (std::string_view id : kDisciplines) known = known || id == disc;
  if (!known) return std::nullopt;
  auto source = string_member(v, "source");
  // An absent source equals neither word and is refused here too, so *source below has a value.
  if (source != "user" && source != "inferred") return std::nullopt;
  Json book(nullptr);
  if (auto b = string_member(v, "book")) {
    std::string_view t = core::utf8::trim(*b);
    // A blank book stays null instead of becoming an empty string.
    if (!t.empty()) book = std::string(t);
  }
  std::string_view kind = "course";
  if (auto k = string_member(v, "kind"); k && core::utf8::trim(*k) == "general") kind = "general";
  Json o = Json::object();
  put(o, "discipline", std::string(disc));
  put(o, "book", std::move(book));
  put(o, "level", nullptr);
  put(o, "kind", std::string(kind));
  put(o, "source", std::string(*source));
  return o;
}

}  // namespace veltrani::store::detail
