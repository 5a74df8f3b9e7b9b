/*
 * Serves four pretend hosts from one loopback HTTP server, telling them apart by the first path
 * segment. A request reaches the router's fallback and then `handle`, which strips the prefix,
 * records the request and picks an answer: a hanging host first, then a scripted reply, then the
 * model. The model is the repository list, the file map and the catalogue, which tests fill while
 * the runtime's threads read it, so both sides go through one mutex. The constructor starts
 * serving, and the destructor must stop it before the runtime goes down.
 */
#include "fakes/textbook_hosts.h"

#include <array>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http_server/server.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"

namespace veltrani::fakes {
namespace {

using namespace std::chrono_literals;
namespace server = http::server;

// Indexed by `TextbookHost`: `handle` casts an index to the enum and `base` casts back, so the
// order must match the enum's.
constexpr std::array<std::string_view, 4> kPrefixes = {"/gh", "/raw", "/mirror", "/site"};
// Must agree with the `per_page=100` that `answer` matches.
constexpr std::size_t kPageSize = 100;

server::Response reply(int status, std::string body, std::string content_type) {
  return server::Response::text(status, std::move(body), std::move(content_type));
}

server::Response json_reply(const nlohmann::json& value) {
  return reply(200, value.dump(), "application/json; charset=utf-8");
}

server::Response not_found() { return reply(404, R"({"message":"Not Found"})", "application/json; charset=utf-8"); }

}  // namespace

struct TextbookHosts::Impl {
  rt::Runtime runtime{1, 1};
  std::unique_ptr<server::Server> server;
  rt::CancellationToken stop;
  std::promise<void> done;

  // Guards the fields below it. The server's threads and the test's thread both reach them.
  mutable std::mutex mutex;
  std::vector<std::string> repos;  // listing order
  std::map<std::string, std::map<std::string, std::string>> files;  // repo -> path -> content
  std::string catalog;
  bool mirrored = false;
  std::map<std::pair<TextbookHost, std::string>, std::deque<HostReply>> scripts;
  std::set<TextbookHost> hanging;
  std::vector<Seen> seen;

  // Call with `mutex` held. A repository named twice keeps its first place, so the pages don't
  // shift when files are added to it later.
  void list(const std::string& repo) {
    if (std::find(repos.begin(), repos.end(), repo) == repos.end()) repos.push_back(repo);
  }

  // With `mutex` held.
  nlohmann::json listing_page(std::size_t page) const {
    auto out = nlohmann::json::array();
    // Pages count from 1. With 250 repositories, page 3 covers indexes 200 to 249 and page 4 is an
    // empty array, not an error.
    for (std::size_t i = (page - 1) * kPageSize; i < repos.size() && i < page * kPageSize; ++i) {
      out.push_back({{"name", repos[i]}, {"full_name", "openstax/" + repos[i]}});
    }
    return out;
  }

  // With `mutex` held.
  std::optional<nlohmann::json> collections_listing(const std::string& repo) const {
    auto it = files.find(repo);
    // A repository added by `add_repo` alone has no entry here, so it is listed but its
    // collections answer 404. One with files but no collections gives an empty array.
    if (it == files.end()) return std::nullopt;
    auto out = nlohmann::json::array();
    for (const auto& [path, content] : it->second) {
      // 12 is the length of "collections/", so "collections/x.collection.xml" is listed as
      // "x.collection.xml".
      if (path.starts_with("collections/")) out.push_back({{"name", path.substr(12)}, {"type", "file"}});
    }
    return out;
  }

  // "/openstax/{repo}/main/{path}".
  std::optional<server::Response> raw_file(std::string_view target) const {
    // Reads `files`, so `mutex` must be held here too. For "/openstax/abc/main/META-INF/books.xml"
    // the repository is "abc", `rest` is "main/META-INF/books.xml", and dropping 5 characters
    // leaves the key "META-INF/books.xml".
    constexpr std::string_view head = "/openstax/";
    if (!target.starts_with(head)) return std::nullopt;
    target.remove_prefix(head.size());
    const auto slash = target.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string repo(target.substr(0, slash));
    auto rest = target.substr(slash + 1);
    if (!rest.starts_with("main/")) return std::nullopt;
    auto it = files.find(repo);
    if (it == files.end()) return std::nullopt;
    auto file = it->second.find(std::string(rest.substr(5)));
    if (file == it->second.end()) return std::nullopt;
    return reply(200, file->second, "text/plain; charset=utf-8");
  }

  // With `mutex` held: the model's answer.
  server::Response answer(TextbookHost host, const std::string& target) const {
    switch (host) {
      case TextbookHost::Api: {
        std::size_t page = 0;
        // The query must have this exact order and page size. Page 0 is turned away because
        // `listing_page` subtracts 1 from an unsigned number.
        if (std::sscanf(target.c_str(), "/orgs/openstax/repos?per_page=100&page=%zu", &page) == 1 && page > 0) {
          return json_reply(listing_page(page));
        }
        constexpr std::string_view head = "/repos/openstax/", tail = "/contents/collections";
        // The size test keeps the name non-empty and the length below from wrapping.
        // "/repos/openstax/contents/collections" passes both other tests by sharing one slash, but
        // has 36 characters against 16 + 21.
        if (target.starts_with(head) && target.ends_with(tail) && target.size() > head.size() + tail.size()) {
          auto listing = collections_listing(target.substr(head.size(), target.size() - head.size() - tail.size()));
          if (listing) return json_reply(*listing);
        }
        return not_found();
      }
      case TextbookHost::Raw: return raw_file(target).value_or(not_found());
      case TextbookHost::Mirror: {
        if (!mirrored) return not_found();
        // The mirror has the first page only, so repositories after the hundredth never show up in
        // its listing.
        if (target == "/api/orgs/openstax/repos.json") return json_reply(listing_page(1));
        constexpr std::string_view head = "/api/repos/openstax/", tail = "/contents/collections.json";
        if (target.starts_with(head) && target.ends_with(tail) && target.size() > head.size() + tail.size()) {
          auto listing = collections_listing(target.substr(head.size(), target.size() - head.size() - tail.size()));
          if (listing) return json_reply(*listing);
        }
        return raw_file(target).value_or(not_found());
      }
      case TextbookHost::Site:
        if (target == "/apps/cms/api/v2/pages/?type=books.Book&fields=title,authors,publish_date&limit=250" &&
            !catalog.empty()) {
          return reply(200, catalog, "application/json; charset=utf-8");
        }
        return not_found();
    }
    return not_found();
  }

  rt::Task<server::Response> handle(server::Request& request) {
    std::optional<TextbookHost> host;
    std::string target;
    for (std::size_t i = 0; i < kPrefixes.size(); ++i) {
      // The added "/" stops "/ghost" from counting as "/gh". The stripped target keeps its leading
      // slash.
      if (request.target.starts_with(std::string(kPrefixes[i]) + "/")) {
        host = static_cast<TextbookHost>(i);
        target = request.target.substr(kPrefixes[i].size());
      }
    }
    if (!host) co_return not_found();
    std::optional<server::Response> response;
    bool hang = false;
    {
      // Everything is decided inside this block, and the lock is gone before the coroutine can
      // suspend. Holding it over a `co_await` would block the other requests and the test's own
      // calls.
      std::lock_guard lock(mutex);
      seen.push_back({*host, target, request.headers});
      hang = hanging.contains(*host);
      auto it = scripts.find({*host, target});
      // A hanging host leaves its scripted replies unused. Once a queue is empty, the model
      // answers that target again.
      if (!hang && it != scripts.end() && !it->second.empty()) {
        HostReply next = std::move(it->second.front());
        it->second.pop_front();
        response = reply(next.status, std::move(next.body), std::move(next.content_type));
      } else if (!hang) {
        response = answer(*host, target);
      }
    }
    if (hang) {
      // Passing `stop` ties the wait to the destructor, which cancels it.
      auto waiting = rt::sleep_for(std::chrono::minutes(10), stop);
      co_await std::move(waiting);
      co_return reply(503, "stopped", "text/plain");
    }
    co_return std::move(*response);
  }
};

TextbookHosts::TextbookHosts() : impl_(std::make_shared<Impl>()) {
  auto router = std::make_shared<server::Router>();
  // `Impl` owns the server, which is given this router, so a shared pointer in the handler could
  // form a cycle. Each request locks the weak one to keep `Impl` alive while it is handled.
  std::weak_ptr<Impl> weak = impl_;
  router->fallback([weak](server::Request& request) -> rt::Task<server::Response> {
    auto impl = weak.lock();
    if (!impl) co_return not_found();
    auto handling = impl->handle(request);
    co_return co_await std::move(handling);
  });
  server::ServerOptions options;
  options.drain_timeout = 1s;
  auto bound = server::Server::bind(impl_->runtime.executor(), std::move(options), std::move(router));
  if (!bound) throw std::runtime_error(bound.error().text);
  impl_->server = std::move(*bound);
  // `impl` is a parameter, not a capture: the coroutine frame keeps its parameters, while the
  // lambda object is a temporary that is gone after this statement.
  impl_->runtime.spawn([](std::shared_ptr<Impl> impl) -> rt::Task<void> {
    auto serving = impl->server->serve(impl->stop);
    co_await std::move(serving);
    impl->done.set_value();
  }(impl_));
}

TextbookHosts::~TextbookHosts() {
  // The order matters: cancelling ends `serve`, `done` tells that the serving task has finished
  // with the server, and only then is the runtime shut down.
  impl_->stop.cancel();
  impl_->done.get_future().wait();
  impl_->runtime.shutdown();
}

std::string TextbookHosts::base(TextbookHost host) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->server->port(), kPrefixes[static_cast<std::size_t>(host)]);
}

void TextbookHosts::add_repo(std::string repo) {
  std::lock_guard lock(impl_->mutex);
  impl_->list(repo);
}

void TextbookHosts::add_file(std::string repo, std::string path, std::string content) {
  std::lock_guard lock(impl_->mutex);
  impl_->list(repo);
  impl_->files[repo][std::move(path)] = std::move(content);
}

void TextbookHosts::set_catalog(std::string json) {
  std::lock_guard lock(impl_->mutex);
  impl_->catalog = std::move(json);
}

void TextbookHosts::mirror_copies(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->mirrored = on;
}

void TextbookHosts::script(TextbookHost host, std::string target, std::vector<HostReply> replies) {
  std::lock_guard lock(impl_->mutex);
  // A second call for the same target adds to the replies still waiting rather than replacing
  // them.
  auto& queue = impl_->scripts[{host, std::move(target)}];
  for (auto& r : replies) queue.push_back(std::move(r));
}

void TextbookHosts::hang(TextbookHost host) {
  std::lock_guard lock(impl_->mutex);
  impl_->hanging.insert(host);
}

std::vector<TextbookHosts::Seen> TextbookHosts::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<std::string> TextbookHosts::targets(TextbookHost host) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& s : impl_->seen) {
    if (s.host == host) out.push_back(s.target);
  }
  return out;
}

}  // namespace veltrani::fakes
