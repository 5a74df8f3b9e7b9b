// Owns the textbook list's cache and serves the list to subject inference,
// the subject routes and the turn's warm-up. A fresh list is answered at
// once; otherwise one refresh runs at a time under the refresh lock and
// callers that waited look at the cache again before fetching. A failed
// refresh (a tool error, or a text without a single book line) serves the
// last saved list, or the learner-facing failure text when none exists.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "api/book_cache.h"
#include "platform/rt/mutex.h"
#include "platform/rt/task.h"

namespace veltrani::tools::openstax {
class OpenStaxClient;
}

namespace veltrani::api {

inline constexpr std::string_view kBooksUnavailable =
    "The book list couldn't be fetched just now \u2014 try again in a minute.";

// One run of the textbook-list tool: its text, or the failure text.
using BookFetch = std::function<rt::Task<std::expected<std::string, std::string>>()>;

// The "openstax_books" tool run through a registry of its own over `client`.
BookFetch tool_fetch(std::shared_ptr<const tools::openstax::OpenStaxClient> client);

class SubjectRegistry {
 public:
  explicit SubjectRegistry(bool enabled, const core::Clock& clock = core::system_clock())
      : cache(std::make_shared<BookCache>(clock)), enabled_(enabled) {}

  rt::Task<std::expected<BookList, std::string>> books(BookFetch fetch);

  bool enabled() const { return enabled_; }
  // True when the session had no inference started and now has one.
  bool try_start(std::string_view session);
  void release(std::string_view session);

  std::shared_ptr<BookCache> cache;

 private:
  std::mutex in_flight_mu_;
  std::set<std::string, std::less<>> in_flight_;
  rt::AsyncMutex refresh_lock_;
  bool enabled_ = true;
};

}  // namespace veltrani::api
