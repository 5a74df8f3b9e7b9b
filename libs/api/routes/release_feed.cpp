#include "api/routes/release_feed.h"

#include "core/json.h"
#include "core/utf8.h"

namespace veltrani::api::routes::updates {

namespace {

using core::Json;
namespace json = core::json;

// The words of the machine this was compiled for; a feed names its
// downloads by them.
#if defined(__linux__)
constexpr std::string_view kOsWord = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOsWord = "darwin";
#elif defined(_WIN32)
constexpr std::string_view kOsWord = "windows";
#else
constexpr std::string_view kOsWord = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArchWord = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArchWord = "aarch64";
#else
constexpr std::string_view kArchWord = "unknown";
#endif

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = core::utf8::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<PlatformEntry, std::string> parse_entry(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct PlatformEntry"));
  PlatformEntry entry;
  auto url = json::opt_string(value, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  auto download = json::opt_string(value, "download");
  if (!download) return std::unexpected(std::move(download.error()));
  entry.url = std::move(*url);
  entry.download = std::move(*download);
  return entry;
}

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

int days_in(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD", a day that exists.
bool is_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  const auto y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return false;
  const int month = number(m), day = number(d);
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in(month, number(y));
}

bool two_digits_at_most(std::string_view s, int high) { return s.size() == 2 && digits(s) && number(s) <= high; }

// "HH:MM:SS", an optional fraction, then "Z" or an offset "+HH:MM" (or
// nothing: a release's local time still names its day).
bool is_time(std::string_view s) {
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return false;
  if (!two_digits_at_most(s.substr(0, 2), 23) || !two_digits_at_most(s.substr(3, 2), 59) ||
      !two_digits_at_most(s.substr(6, 2), 60)) {
    return false;
  }
  s.remove_prefix(8);
  if (!s.empty() && s.front() == '.') {
    std::size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 1) return false;
    s.remove_prefix(n);
  }
  if (s.empty() || s == "Z" || s == "z") return true;
  return s.size() == 6 && (s[0] == '+' || s[0] == '-') && s[3] == ':' && two_digits_at_most(s.substr(1, 2), 23) &&
         two_digits_at_most(s.substr(4, 2), 59);
}

// A date, or a date and time joined by "T" or a space; the day as written.
std::optional<std::string> date_of(std::string_view text) {
  if (text.size() < 10 || !is_date(text.substr(0, 10))) return std::nullopt;
  if (text.size() == 10) return std::string(text);
  const char joint = text[10];
  if ((joint == 'T' || joint == 't' || joint == ' ') && is_time(text.substr(11))) {
    return std::string(text.substr(0, 10));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PlatformEntry::human_download() const {
  if (auto d = non_blank(download)) return d;
  return non_blank(url);
}

std::expected<Feed, std::string> parse_feed(std::string_view body) {
  auto doc = core::parse_json(body);
  if (!doc) return std::unexpected(doc.error().message());
  if (!doc->is_object()) return std::unexpected(json::invalid_type(*doc, "struct Feed"));
  Feed feed;
  auto version = json::get_string(*doc, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  feed.version = std::move(*version);
  struct Optional {
    std::string_view key;
    std::optional<std::string>* field;
  } optional_texts[] = {{"notes", &feed.notes}, {"pub_date", &feed.pub_date}, {"buildDate", &feed.build_date}};
  for (const auto& o : optional_texts) {
    auto v = json::opt_string(*doc, o.key);
    if (!v) return std::unexpected(std::move(v.error()));
    *o.field = std::move(*v);
  }
  auto platforms = json::member(*doc, "platforms");
  if (!platforms) return std::unexpected(std::move(platforms.error()));
  if (*platforms != nullptr) {
    if (!(*platforms)->is_object()) return std::unexpected(json::invalid_type(**platforms, "a map"));
    // Every entry is read, the ones of other platforms too: a feed that is
    // malformed anywhere is not trusted anywhere.
    for (const auto& [key, value] : (*platforms)->get_ref<const Json::object_t&>()) {
      auto entry = parse_entry(value);
      if (!entry) return std::unexpected(std::move(entry.error()));
      feed.platforms.insert_or_assign(key, std::move(*entry));
    }
  }
  return feed;
}

std::optional<std::string> release_date(const Feed& feed) {
  if (feed.pub_date) {
    if (auto date = date_of(core::utf8::trim(*feed.pub_date))) return date;
  }
  if (feed.build_date) {
    const std::string_view text = core::utf8::trim(*feed.build_date);
    if (text.size() >= 10 && core::utf8::is_char_boundary(text, 10) && is_date(text.substr(0, 10))) {
      return std::string(text.substr(0, 10));
    }
  }
  return std::nullopt;
}

std::string_view platform_key() {
  static const std::string key = std::string(kOsWord) + "-" + std::string(kArchWord);
  return key;
}

std::string_view bare_version(std::string_view text) {
  std::string_view s = core::utf8::trim(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

}  // namespace veltrani::api::routes::updates
