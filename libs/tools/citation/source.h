// Source: the one record of a citable work that every citation passes
// through (scholarly papers, textbook sections), its kind, dates, licence
// and the reference style. Stored as JSON inside job results and tool
// details and read back later, so the JSON form is a file format: keys in
// field order, absent fields left out, reading lenient about missing keys
// and strict about types.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "tools/citation/names.h"

namespace veltrani::tools::citation {

// The reference style; APA 7 by default and wherever a style is missing or
// unknown. Usable as an enum (`switch (style)`, `CitationStyle::Mla`).
class CitationStyle {
 public:
  enum Value : std::uint8_t { Apa, Mla, Chicago };

  constexpr CitationStyle(Value value = Apa) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // The style whose identifier equals `text` byte for byte ("apa", "mla",
  // "chicago"); no trimming or case folding.
  static std::optional<CitationStyle> parse(std::string_view text);
  // "apa", "mla", "chicago": the word the settings file stores.
  std::string_view id() const;
  // "APA 7", "MLA 9", "Chicago 17".
  std::string_view label() const;

 private:
  Value value_;
};

// JSON names: "article", "book", "chapter", "editedBook", "webPage",
// "textbook", "classic".
enum class SourceKind : std::uint8_t { Article, Book, Chapter, EditedBook, WebPage, Textbook, Classic };

std::string_view kind_name(SourceKind kind);
std::optional<SourceKind> parse_kind(std::string_view name);

// A calendar date of which only the year is known for sure. Nothing ties
// the day to the month's length.
struct Date {
  std::int64_t year = 0;
  std::optional<std::uint8_t> month;
  std::optional<std::uint8_t> day;

  // "2024", "2024-03", "2024-3-5", "2024-03-15T10:20:30Z" (the day part is
  // read from its first two characters; later parts are ignored). Outer
  // White_Space is trimmed; a month outside 1-12 or a day outside 1-31
  // makes the whole date none.
  static std::optional<Date> parse_iso(std::string_view text);

  core::Json to_json() const;
  static std::expected<Date, std::string> from_json(const core::Json& value);

  bool operator==(const Date&) const = default;
};

struct SourceLicense {
  std::string name;  // e.g. "CC BY 4.0"
  std::string url;   // empty: the licence has no link

  core::Json to_json() const;
  static std::expected<SourceLicense, std::string> from_json(const core::Json& value);

  bool operator==(const SourceLicense&) const = default;
};

// An absent optional text and a present empty one are different values.
struct Source {
  SourceKind kind = SourceKind::Article;
  std::string title;
  std::vector<Name> authors;
  std::vector<Name> editors;
  std::vector<Name> translators;
  std::optional<Date> date;      // of publication
  std::optional<Date> revised;   // latest revision
  std::optional<Date> accessed;  // when a web page was read
  std::optional<std::string> original_date;  // free text, first publication
  std::optional<std::string> container;      // journal, book or site
  std::optional<std::string> publisher;
  std::optional<std::string> place;
  std::optional<std::string> edition;
  std::optional<std::string> volume;
  std::optional<std::string> issue;
  std::optional<std::string> pages;
  std::optional<std::string> doi;  // without resolver prefix
  std::optional<std::string> url;
  std::optional<std::string> isbn;
  std::optional<std::string> section;  // the part of a larger work cited
  std::optional<SourceLicense> license;

  // The de-duplication key: "doi:" + lower-cased DOI; else "url:" + URL +
  // "#" + section; else "title:" + lower-cased title + "#" + section.
  std::string key() const;
  // The resolver link of the DOI, else the URL, else none.
  std::optional<std::string> link() const;

  core::Json to_json() const;
  // Fails on the first wrong type, unknown kind or date without a year,
  // with the reader's message; unknown keys are dropped.
  static std::expected<Source, std::string> from_json(const core::Json& value);

  bool operator==(const Source&) const = default;
};

// The DOI resolver every link to a DOI starts with.
inline constexpr std::string_view kDoiResolver = "https://doi.org/";

}  // namespace veltrani::tools::citation
