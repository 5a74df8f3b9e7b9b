/*
 * Fills fixed JSON and HTML templates with the caller's strings and wraps them as scripted
 * replies, each body a single chunk.
 */
#include "fakes/release_feed.h"

#include <fmt/format.h>

#include <utility>

namespace veltrani::fakes {

std::string release_feed_body(std::string_view version, std::string_view platform, std::string_view url) {
  // The texts of these tests need no escaping.
  return fmt::format(
      R"({{"version":"{}","notes":"Faster search and a new review screen.","pub_date":"2026-03-01T12:30:00Z",)"
      R"("platforms":{{"{}":{{"signature":"dW50cnVzdGVkIGNvbW1lbnQ=","url":"{}"}}}}}})",
      version, platform, url);
}

Reply feed_reply(std::string body) {
  Reply reply;
  reply.headers = {{"content-type", "application/json"}, {"cache-control", "max-age=300"}};
  reply.chunks = {std::move(body)};
  return reply;
}

Reply redirect_reply(int status, std::string location) {
  Reply reply;
  reply.status = status;
  // The page must be built before the headers, because the next statement moves `location` away
  // and the link would then lose its target.
  reply.chunks = {fmt::format("<html><body>Moved to <a href=\"{0}\">{0}</a></body></html>", location)};
  reply.headers = {{"location", std::move(location)}, {"content-type", "text/html; charset=utf-8"}};
  return reply;
}

}  // namespace veltrani::fakes
