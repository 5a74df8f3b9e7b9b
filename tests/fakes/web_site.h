// A loopback web site for the web tools: it binds a chosen loopback address
// (127.0.0.1, 127.0.0.2, ...) and answers each GET by its request target
// from a table of pages, HTTP/1.1 with one request per connection. A page
// can declare its length or leave it out (the body then ends with the
// connection). Every request is recorded with its Host header, so a test
// sees which server a client really reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/scripted_server.h"

namespace veltrani::fakes {

struct Page {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // False sends no Content-Length and closes the connection after the body.
  bool declare_length = true;
  // Send a Content-Length of this value instead of the body's length.
  std::optional<std::uint64_t> claimed_length;
};

Page html_page(std::string body, int status = 200);
Page redirect_page(int status, std::string location);

class WebSite {
 public:
  // Listens on `address` (a loopback IPv4 text) at `port`, 0 for a free one.
  explicit WebSite(std::string address = "127.0.0.1", std::uint16_t port = 0);
  ~WebSite();
  WebSite(const WebSite&) = delete;
  WebSite& operator=(const WebSite&) = delete;

  // False when the address could not be bound.
  bool ok() const;
  std::uint16_t port() const;
  const std::string& address() const;
  // "http://{address}:{port}".
  std::string base_url() const;

  // The page for an exact request target ("/path?query"); an unknown
  // target gets 404.
  void set(std::string target, Page page);
  // Answers every request, after the table is consulted and found empty.
  void set_fallback(std::function<Page(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrani::fakes
