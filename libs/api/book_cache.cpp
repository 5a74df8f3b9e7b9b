/*
 * Turns the textbook tool's text into a book list and keeps one copy in memory behind a mutex,
 * with an optional JSON file as backup. attach_store() fills memory from the file if no list is
 * held, while set() replaces the list, stamps it with the clock and writes the file if a path is
 * known. The list and its fetch time change together under the lock, because fresh() judges the
 * one by the other. File reads and writes happen outside the lock.
 */
#include "api/book_cache.h"

#include <limits>

#include "core/fsio.h"
#include "core/json.h"
#include "core/utf8.h"
#include "logging/log.h"

namespace veltrani::api {

namespace {

constexpr std::string_view kLog = "veltrani_api::subjects";
// The surrounding spaces belong to the separator, so "a—b" does not split.
constexpr std::string_view kSeparator = " \u2014 ";

// Gives no time for a missing, non-integer, negative or too large value. The list itself is still
// loaded, but fresh() will not offer it.
std::optional<std::chrono::system_clock::time_point> fetch_time(const core::Json& file) {
  auto it = file.find("fetchedAt");
  if (it == file.end() || !it->is_number_integer()) return std::nullopt;
  std::uint64_t seconds = 0;
  if (it->is_number_unsigned()) {
    seconds = it->get<std::uint64_t>();
  } else {
    const auto signed_seconds = it->get<std::int64_t>();
    if (signed_seconds < 0) return std::nullopt;
    seconds = static_cast<std::uint64_t>(signed_seconds);
  }
  using Sys = std::chrono::system_clock;
  // The clock's own range, in whole seconds, is the ceiling. A larger count, such as
  // 18446744073709551615, would overflow when converted to the clock's ticks.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Sys::duration::max()).count();
  if (seconds > static_cast<std::uint64_t>(limit)) return std::nullopt;
  return Sys::time_point(std::chrono::duration_cast<Sys::duration>(std::chrono::seconds(seconds)));
}

// Bad entries are skipped one by one, while a bad file as a whole yields nothing. fetched_at is
// written just before a successful return.
std::optional<BookList> load_file(const std::filesystem::path& path,
                                  std::optional<std::chrono::system_clock::time_point>& fetched_at) {
  auto text = core::fsio::read_file(path);
  if (!text) return std::nullopt;
  auto file = core::parse_json(*text);
  if (!file || !file->is_object()) return std::nullopt;
  auto books = file->find("books");
  if (books == file->end() || !books->is_array()) return std::nullopt;
  BookList out;
  for (const auto& element : *books) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    auto title = element.find("title");
    if (id == element.end() || title == element.end() || !id->is_string() || !title->is_string()) continue;
    out.push_back({id->get<std::string>(), title->get<std::string>()});
  }
  // A file with no usable entry counts as no list, so an empty list that set() saved is not loaded
  // after a restart.
  if (out.empty()) return std::nullopt;
  fetched_at = fetch_time(*file);
  return out;
}

}  // namespace

std::optional<BookEntry> parse_book_line(std::string_view line) {
  // The search runs on the untrimmed line, since trimming "a — " first would cut the separator's
  // last space and lose an entry with an empty title.
  const auto at = line.find(kSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  const auto id = core::utf8::trim(line.substr(0, at));
  if (id.empty()) return std::nullopt;
  return BookEntry{std::string(id), std::string(core::utf8::trim(line.substr(at + kSeparator.size())))};
}

BookList parse_book_lines(std::string_view text) {
  BookList out;
  // The last line sets end to text.size(), so pos becomes size + 1 and the loop stops. Empty text
  // gets one pass over an empty line, which has no separator.
  for (std::size_t pos = 0; pos <= text.size();) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (auto entry = parse_book_line(text.substr(pos, end - pos))) out.push_back(std::move(*entry));
    pos = end + 1;
  }
  return out;
}

std::string persist_books(const BookList& books, std::chrono::system_clock::time_point fetched_at) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(fetched_at.time_since_epoch()).count();
  core::Json file = core::Json::object();
  // A time before 1970 is written as 0, because fetch_time() refuses negative numbers.
  file["fetchedAt"] = since < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(since);
  core::Json list = core::Json::array();
  for (const auto& b : books) {
    core::Json entry = core::Json::object();
    entry["id"] = b.id;
    entry["title"] = b.title;
    list.push_back(std::move(entry));
  }
  file["books"] = std::move(list);
  // If the dump fails, "{}" is written, which load_file() reads as no list because it has no
  // "books".
  return core::dump_compact(file).value_or("{}");
}

void BookCache::attach_store(std::filesystem::path path) {
  std::optional<std::chrono::system_clock::time_point> fetched_at;
  auto loaded = load_file(path, fetched_at);
  std::lock_guard lock(mu_);
  // A list already in memory wins over the file, and the fetch time is taken only along with its
  // own list.
  if (!books_ && loaded) {
    books_ = std::move(loaded);
    fetched_at_ = fetched_at;
  }
  store_ = std::move(path);
}

std::optional<BookList> BookCache::get() const {
  std::lock_guard lock(mu_);
  return books_;
}

std::optional<BookList> BookCache::fresh() const {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  if (!books_ || !fetched_at_) return std::nullopt;
  // The first test keeps a fetch time in the future fresh. At an age of exactly 86400 seconds the
  // list is stale.
  if (now >= *fetched_at_ && now - *fetched_at_ >= kBookListLife) return std::nullopt;
  return books_;
}

void BookCache::set(BookList books) {
  const auto now = clock_.now();
  std::optional<std::filesystem::path> store;
  // The text must be built before books is moved into the member below.
  std::string text = persist_books(books, now);
  {
    std::lock_guard lock(mu_);
    books_ = std::move(books);
    fetched_at_ = now;
    // The path is copied under the lock so that the write can run after it is released.
    store = store_;
  }
  if (!store) return;
  if (auto written = core::fsio::atomic_write(*store, text); !written) {
    logging::info(kLog, "book list not persisted; the in-memory cache still serves",
                  {{"error", written.error().message()}});
  }
}

std::optional<std::string> BookCache::title(std::string_view book_id) const {
  std::lock_guard lock(mu_);
  if (!books_) return std::nullopt;
  for (const auto& b : *books_) {
    if (b.id == book_id) return b.title;
  }
  return std::nullopt;
}

bool BookCache::has_list() const {
  std::lock_guard lock(mu_);
  return books_.has_value();
}

}  // namespace veltrani::api
