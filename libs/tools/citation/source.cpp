/*
 * Converts sources, dates and licences to and from JSON, and derives the key and link of a source.
 * The readers return an error string instead of throwing on a wrong type, and Source::from_json
 * passes on the first error it meets. Absent optional fields are left out when writing and read
 * back as absent. Source::key decides which entries count as the same work, so changing it changes
 * how duplicates are dropped.
 */
#include "tools/citation/source.h"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::citation {
namespace {

using core::Json;

// The order must match the SourceKind enumerators: kind_name indexes this array with the enum
// value, and parse_kind casts the index back.
constexpr std::array<std::string_view, 7> kKindNames = {"article",  "book",     "chapter", "editedBook",
                                                         "webPage", "textbook", "classic"};

// A decimal number with an optional leading "+" and nothing else.
template <typename T>
std::optional<T> read_plain_number(std::string_view text) {
  // std::from_chars does not accept a plus sign, so one is removed here; a second one fails the
  // digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Also refuses "-", which from_chars would accept for a signed type such as the year's.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large for T lands here: "300" read as std::uint8_t gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both bounds are inclusive, and leading zeros are accepted: "07" reads as 7.
std::optional<std::uint8_t> read_in_range(std::string_view text, unsigned low, unsigned high) {
  auto value = read_plain_number<std::uint8_t>(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// The first `n` scalar values of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Advances by whole characters, so the cut does not fall inside a multi-byte one.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) core::utf8::decode_next(text, pos);
  return text.substr(0, pos);
}

// Treats blank text as absent. The view points into the optional's string, which must outlive it.
std::optional<std::string_view> trimmed_present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = core::utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::expected<std::optional<std::uint8_t>, std::string> read_u8(const Json& object, std::string_view key) {
  auto member = core::json::member(object, key);
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr || (*member)->is_null()) return std::nullopt;
  const Json& v = **member;
  // The value is checked as a 64-bit number before the cast, because casting 256 straight to
  // std::uint8_t would wrap to 0.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) return static_cast<std::uint8_t>(v.get<std::uint64_t>());
  if (v.is_number_unsigned()) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", v.get<std::uint64_t>()));
  // Negative integers come here and are fetched as signed, so the message shows -1 and not a huge
  // unsigned number.
  if (v.is_number_integer()) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", v.get<std::int64_t>()));
  return std::unexpected(core::json::invalid_type(v, "u8"));
}

// Reads the optional member `key` with `read` (absent and null give none).
template <typename T, typename Read>
std::expected<void, std::string> read_optional(const Json& object, std::string_view key, std::optional<T>& out,
                                               Read read) {
  // out is assigned only after a successful read; a missing key, a null or an error leaves it as
  // it was.
  auto member = core::json::member(object, key);
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr || (*member)->is_null()) return {};
  auto value = read(**member);
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

std::expected<void, std::string> read_names(const Json& object, std::string_view key, std::vector<Name>& out) {
  auto member = core::json::member(object, key);
  if (!member) return std::unexpected(std::move(member.error()));
  // Only a missing key means an empty list. A null goes on to the array check and fails, unlike in
  // read_optional.
  if (*member == nullptr) return {};
  const Json& list = **member;
  if (!list.is_array()) return std::unexpected(core::json::invalid_type(list, "a sequence"));
  for (const auto& item : list) {
    auto name = Name::from_json(item);
    // The first bad entry ends the read. Names already appended stay in out, which does no harm
    // because Source::from_json then returns the error and not the source.
    if (!name) return std::unexpected(std::move(name.error()));
    out.push_back(std::move(*name));
  }
  return {};
}

std::expected<SourceKind, std::string> read_kind(const Json& value) {
  if (!value.is_string()) return std::unexpected(core::json::invalid_type(value, "a string"));
  const auto& name = value.get_ref<const std::string&>();
  // The match is exact and case-sensitive. On failure the message lists the accepted names from
  // kKindNames, so a new kind shows up there by itself.
  if (auto kind = parse_kind(name)) return *kind;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `{}`", name, fmt::join(kKindNames, "`, `")));
}

void write_names(Json& out, const char* key, const std::vector<Name>& names) {
  // An empty list writes no key, which read_names reads back as an empty list.
  if (names.empty()) return;
  Json list = Json::array();
  for (const auto& name : names) list.push_back(name.to_json());
  out[key] = std::move(list);
}

void write_text(Json& out, const char* key, const std::optional<std::string>& text) {
  // Asks only whether the text is set, so an empty string is written and survives a round trip.
  if (text) out[key] = *text;
}

}  // namespace

// Accepts just the lower-case ids that id() returns, so the two must change together.
std::optional<CitationStyle> CitationStyle::parse(std::string_view text) {
  if (text == "apa") return CitationStyle(Apa);
  if (text == "mla") return CitationStyle(Mla);
  if (text == "chicago") return CitationStyle(Chicago);
  return std::nullopt;
}

std::string_view CitationStyle::id() const {
  switch (value_) {
    case Mla: return "mla";
    case Chicago: return "chicago";
    case Apa: break;
  }
  return "apa";
}

std::string_view CitationStyle::label() const {
  switch (value_) {
    case Mla: return "MLA 9";
    case Chicago: return "Chicago 17";
    case Apa: break;
  }
  return "APA 7";
}

std::string_view kind_name(SourceKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<SourceKind> parse_kind(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<SourceKind>(i);
  }
  return std::nullopt;
}

std::optional<Date> Date::parse_iso(std::string_view text) {
  text = core::utf8::trim(text);
  std::array<std::string_view, 3> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  // Stops after three pieces. "2024-03-15T10:00" gives "2024", "03" and "15T10:00", and a text
  // without a dash gives the year alone.
  while (count < parts.size()) {
    const auto dash = text.find('-', start);
    parts[count++] = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // A leading minus sign makes the first piece empty, so negative years are refused.
  auto year = read_plain_number<std::int64_t>(parts[0]);
  if (!year) return std::nullopt;
  Date date{*year, std::nullopt, std::nullopt};
  if (count < 2) return date;
  date.month = read_in_range(parts[1], 1, 12);
  // A bad month refuses the whole date rather than falling back to the year. "2024-" fails here
  // too, since its second piece is empty.
  if (!date.month) return std::nullopt;
  if (count < 3) return date;
  // Only the first two characters count, so a time after the day is ignored: "15T10:00" reads as
  // 15.
  date.day = read_in_range(first_chars(parts[2], 2), 1, 31);
  if (!date.day) return std::nullopt;
  return date;
}

Json Date::to_json() const {
  Json out = Json::object();
  out["year"] = year;
  if (month) out["month"] = *month;
  if (day) out["day"] = *day;
  return out;
}

std::expected<Date, std::string> Date::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(core::json::invalid_type(value, "struct Date"));
  auto year = core::json::get_i64(value, "year");
  if (!year) return std::unexpected(std::move(year.error()));
  auto month = read_u8(value, "month");
  if (!month) return std::unexpected(std::move(month.error()));
  auto day = read_u8(value, "day");
  if (!day) return std::unexpected(std::move(day.error()));
  return Date{*year, *month, *day};
}

Json SourceLicense::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  // Left out when empty; from_json leaves url empty when the key is missing, so the two agree.
  if (!url.empty()) out["url"] = url;
  return out;
}

std::expected<SourceLicense, std::string> SourceLicense::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(core::json::invalid_type(value, "struct SourceLicense"));
  auto name = core::json::get_string(value, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  SourceLicense license{std::move(*name), {}};
  auto url = core::json::member(value, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  // A missing url is fine, but a null one reaches as_string and fails.
  if (*url) {
    auto text = core::json::as_string(**url);
    if (!text) return std::unexpected(std::move(text.error()));
    license.url = std::move(*text);
  }
  return license;
}

// Identity goes by DOI, then URL, then title, and the prefix keeps the three from colliding. DOIs
// are lowered in ASCII so that spellings differing in case match. The section is part of the URL
// and title keys but not of the DOI key: one URL with sections "1.1" and "1.2" makes two works,
// one DOI makes one.
std::string Source::key() const {
  if (auto d = trimmed_present(doi)) {
    std::string out = "doi:";
    for (char c : *d) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // A missing section and an empty one give the same key.
  const std::string_view section_part = section ? std::string_view(*section) : std::string_view();
  if (auto u = trimmed_present(url)) return fmt::format("url:{}#{}", *u, section_part);
  return fmt::format("title:{}#{}", unicode::to_lower(core::utf8::trim(title)), section_part);
}

// Prefers the DOI as key() does, but keeps its case as stored. A blank DOI falls through to the
// URL.
std::optional<std::string> Source::link() const {
  if (auto d = trimmed_present(doi)) return std::string(kDoiResolver) + std::string(*d);
  if (auto u = trimmed_present(url)) return std::string(*u);
  return std::nullopt;
}

Json Source::to_json() const {
  Json out = Json::object();
  // kind and title are written in all cases; the other members appear only when they hold
  // something.
  out["kind"] = kind_name(kind);
  out["title"] = title;
  write_names(out, "authors", authors);
  write_names(out, "editors", editors);
  write_names(out, "translators", translators);
  if (date) out["date"] = date->to_json();
  if (revised) out["revised"] = revised->to_json();
  if (accessed) out["accessed"] = accessed->to_json();
  write_text(out, "originalDate", original_date);
  write_text(out, "container", container);
  write_text(out, "publisher", publisher);
  write_text(out, "place", place);
  write_text(out, "edition", edition);
  write_text(out, "volume", volume);
  write_text(out, "issue", issue);
  write_text(out, "pages", pages);
  write_text(out, "doi", doi);
  write_text(out, "url", url);
  write_text(out, "isbn", isbn);
  write_text(out, "section", section);
  if (license) out["license"] = license->to_json();
  return out;
}

std::expected<Source, std::string> Source::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(core::json::invalid_type(value, "struct Source"));
  Source s;
  std::optional<SourceKind> kind;
  std::optional<std::string> title;
  const auto as_text = [](const Json& v) { return core::json::as_string(v); };
  // "title" may be missing but not null, unlike the optional texts.
  auto title_member = core::json::member(value, "title");
  if (!title_member) return std::unexpected(std::move(title_member.error()));
  if (*title_member) {
    auto text = as_text(**title_member);
    if (!text) return std::unexpected(std::move(text.error()));
    title = std::move(*text);
  }
  auto kind_member = core::json::member(value, "kind");
  if (!kind_member) return std::unexpected(std::move(kind_member.error()));
  // A missing kind falls back to Article below, whereas a null or unknown one is an error.
  if (*kind_member) {
    auto k = read_kind(**kind_member);
    if (!k) return std::unexpected(std::move(k.error()));
    kind = *k;
  }
  s.kind = kind.value_or(SourceKind::Article);
  s.title = std::move(title).value_or(std::string());

  // Starts as success, and step replaces it only while it still is one, so the first failure is
  // kept. The remaining reads run anyway, because each argument is evaluated before step is
  // called; the order of the calls therefore decides which error is reported.
  std::expected<void, std::string> ok;
  const auto step = [&](std::expected<void, std::string> r) {
    if (ok && !r) ok = std::move(r);
  };
  step(read_names(value, "authors", s.authors));
  step(read_names(value, "editors", s.editors));
  step(read_names(value, "translators", s.translators));
  // Date::from_json serves as the reader, so an error inside a date fails the whole source.
  step(read_optional(value, "date", s.date, Date::from_json));
  step(read_optional(value, "revised", s.revised, Date::from_json));
  step(read_optional(value, "accessed", s.accessed, Date::from_json));
  step(read_optional(value, "originalDate", s.original_date, as_text));
  step(read_optional(value, "container", s.container, as_text));
  step(read_optional(value, "publisher", s.publisher, as_text));
  step(read_optional(value, "place", s.place, as_text));
  step(read_optional(value, "edition", s.edition, as_text));
  step(read_optional(value, "volume", s.volume, as_text));
  step(read_optional(value, "issue", s.issue, as_text));
  step(read_optional(value, "pages", s.pages, as_text));
  step(read_optional(value, "doi", s.doi, as_text));
  step(read_optional(value, "url", s.url, as_text));
  step(read_optional(value, "isbn", s.isbn, as_text));
  step(read_optional(value, "section", s.section, as_text));
  step(read_optional(value, "license", s.license, SourceLicense::from_json));
  // Checked once after all reads, before the partly filled source could be returned.
  if (!ok) return std::unexpected(std::move(ok.error()));
  return s;
}

}  // namespace veltrani::tools::citation
