// The core's one copy of the open-textbook list: in memory while younger
// than a day, and in the data folder's "openstax-books.json" so that a
// restart or an unreachable textbook service still leaves a list to offer.
// A fetch time later than now (the clock moved back) counts as fresh; a
// list loaded from a file without a usable fetch time is never fresh. The
// state lock is held only for copies, never across file work.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "core/clock.h"

namespace veltrani::api {

struct BookEntry {
  std::string id;
  std::string title;
  bool operator==(const BookEntry&) const = default;
};
using BookList = std::vector<BookEntry>;

inline constexpr std::chrono::seconds kBookListLife{86400};

// One line of the textbook-list tool's text, "{id} — {title}", split at
// the first separator with both sides trimmed; none without a separator
// or with an empty id.
std::optional<BookEntry> parse_book_line(std::string_view line);
// Every line of the tool's text, in order.
BookList parse_book_lines(std::string_view text);
// The compact file text {"fetchedAt", "books": [{"id", "title"}]}.
std::string persist_books(const BookList& books, std::chrono::system_clock::time_point fetched_at);

class BookCache final : public agents::BookTitles {
 public:
  explicit BookCache(const core::Clock& clock = core::system_clock()) : clock_(clock) {}

  // Loads a usable list from the file unless one is held already, and
  // keeps the path for later writes. Never fails.
  void attach_store(std::filesystem::path path);
  // The list whatever its age.
  std::optional<BookList> get() const;
  // The list while it is fresh.
  std::optional<BookList> fresh() const;
  // Stores the list as fetched now and writes the file when one is known;
  // a failed write is logged and the memory copy still serves.
  void set(BookList books);
  // The title of the first entry with exactly this id, whatever the age.
  std::optional<std::string> title(std::string_view book_id) const override;
  bool has_list() const;

 private:
  const core::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<BookList> books_;
  std::optional<std::chrono::system_clock::time_point> fetched_at_;
  std::optional<std::filesystem::path> store_;
};

}  // namespace veltrani::api
