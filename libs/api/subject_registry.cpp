/*
 * Fetches the textbook list through a tool run and keeps the last good one in the cache. books()
 * passes from the cache to the refresh lock, to the fetch, and on failure back to whatever list
 * was saved. The per-session inference marks are separate state under their own mutex, so a slow
 * refresh does not hold up try_start or release.
 */
#include "api/subject_registry.h"

#include <utility>

#include "logging/log.h"
#include "tools/framework/registry.h"
#include "tools/openstax/tools.h"

namespace veltrani::api {

namespace {

constexpr std::string_view kLog = "veltrani_api::subjects";

// Takes the client by value, so the coroutine holds its own reference even after the closure that
// started it is gone. Text parts are joined by line breaks; other parts are skipped.
rt::Task<std::expected<std::string, std::string>> run_tool(
    std::shared_ptr<const tools::openstax::OpenStaxClient> client) {
  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<tools::openstax::OpenStaxBooksTool>(std::move(client)));
  auto call = registry.execute("openstax_books", core::Json::object(), rt::CancellationToken());
  auto result = co_await std::move(call);
  std::string text;
  for (const auto& part : result.content) {
    if (const auto* t = std::get_if<engine::TextPart>(&part)) {
      if (!text.empty()) text += '\n';
      text += t->text;
    }
  }
  if (result.is_error) {
    // An error without text still needs a message, since the caller logs it.
    if (text.empty()) text = "the book list could not be fetched";
    co_return std::unexpected(std::move(text));
  }
  co_return text;
}

}  // namespace

BookFetch tool_fetch(std::shared_ptr<const tools::openstax::OpenStaxClient> client) {
  return [client = std::move(client)] { return run_tool(client); };
}

rt::Task<std::expected<BookList, std::string>> SubjectRegistry::books(BookFetch fetch) {
  if (auto list = cache->fresh()) co_return std::move(*list);
  auto guard = co_await refresh_lock_.lock();
  // Another caller may have refreshed the list while this one waited for the lock.
  if (auto list = cache->fresh()) co_return std::move(*list);

  auto call = fetch();
  auto fetched = co_await std::move(call);
  std::string failure;
  if (fetched) {
    auto list = parse_book_lines(*fetched);
    if (!list.empty()) {
      // Stored while the lock is held, so the next waiter finds it in its second look.
      cache->set(list);
      co_return list;
    }
    // A service that answers without a single book is treated as down, so
    // a good saved list is never replaced by nothing.
    failure = "the book list held no books";
  } else {
    failure = std::move(fetched.error());
  }
  if (auto saved = cache->get()) {
    logging::info(kLog, "book-list refresh failed; serving the last saved list", {{"error", failure}});
    co_return std::move(*saved);
  }
  logging::warn(kLog, "book list unavailable and none was ever saved", {{"error", failure}});
  co_return std::unexpected(std::string(kBooksUnavailable));
}

// Test and insertion are one step under the mutex: of two simultaneous calls for one session, one
// gets true. The session stays marked until release.
bool SubjectRegistry::try_start(std::string_view session) {
  std::lock_guard lock(in_flight_mu_);
  return in_flight_.emplace(session).second;
}

// Releasing a session that is not marked does nothing.
void SubjectRegistry::release(std::string_view session) {
  std::lock_guard lock(in_flight_mu_);
  if (auto it = in_flight_.find(session); it != in_flight_.end()) in_flight_.erase(it);
}

}  // namespace veltrani::api
