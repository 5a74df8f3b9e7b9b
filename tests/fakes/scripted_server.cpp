/*
 * One thread runs the io_context: an accept loop starts a coroutine per connection, and that
 * coroutine reads request after request, picks a reply, records the request and writes the reply
 * out. Tests call in from their own threads, so the replies, the responder and the recorded
 * requests are shared under one mutex, which is not held across a suspension. A condition variable
 * tells waiting tests that a request has been recorded.
 */
#include "fakes/scripted_server.h"

#include <algorithm>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace veltrani::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The casts matter because tolower is undefined for negative values, which a plain char above 127
// can be.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

Reply sse_reply(std::string_view body, std::size_t piece) {
  Reply reply;
  reply.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  // The step must not be zero or the loop would never advance. With piece 3, "abcdefg" is cut into
  // "abc", "def" and "g"; an empty body gives no chunks at all.
  if (piece == 0) piece = body.size() == 0 ? 1 : body.size();
  for (std::size_t at = 0; at < body.size(); at += piece) reply.chunks.emplace_back(body.substr(at, piece));
  return reply;
}

Reply error_reply(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"content-type", std::move(content_type)}};
  reply.chunks = {std::move(body)};
  return reply;
}

struct ScriptedServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;  // read once: the acceptor belongs to the server thread
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::deque<Reply> replies;
  std::vector<std::pair<std::string, Reply>> standing;
  std::vector<RecordedRequest> requests;
  Responder responder;

  // Asks the responder first, then the standing replies, then the queue; nothing from all three
  // means that no reply is left.
  std::optional<Reply> next_reply(const RecordedRequest& request) {
    Responder decide;
    {
      // The responder is copied out and called without the lock, so it may itself call enqueue or
      // requests on this server.
      std::lock_guard lock(mutex);
      decide = responder;
    }
    if (decide)
      if (auto reply = decide(request)) return reply;
    const std::string_view body = request.body;
    std::lock_guard lock(mutex);
    for (const auto& [needle, reply] : standing) {
      // Hands out a copy, so the standing reply stays for later requests. If several needles occur
      // in the body, the one added first wins.
      if (body.find(needle) != std::string_view::npos) return reply;
    }
    if (replies.empty()) return std::nullopt;
    Reply r = std::move(replies.front());
    replies.pop_front();
    return r;
  }

  // Runs after the reply was picked, so once wait_for_requests sees a request, a reply enqueued
  // from then on can only go to a later one.
  void record(RecordedRequest request) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(request));
    }
    arrived.notify_all();
  }

  // Nothing here cancels the timer, so the connection stays parked until the server is destroyed.
  asio::awaitable<void> stall() {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Each scripted chunk leaves at once, so a client sees the cuts a test
    // asked for (as far as the peer's reads allow).
    socket.set_option(tcp::no_delay(true));
    asio::streambuf buffer;
    for (;;) {
      // The read may go past the blank line and pick up part of the body. head_size counts only up
      // to and including the blank line, and the rest stays in the buffer.
      const std::size_t head_size = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
      // The head is copied out because the views taken below must outlive the consume.
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
      buffer.consume(head_size);

      RecordedRequest request;
      std::size_t content_length = 0;
      std::string_view rest(head);
      const auto line_end = rest.find("\r\n");
      std::string_view request_line = rest.substr(0, line_end);
      rest.remove_prefix(line_end + 2);
      request.method = std::string(request_line.substr(0, request_line.find(' ')));
      request_line.remove_prefix(request.method.size() + 1);
      request.target = std::string(request_line.substr(0, request_line.find(' ')));
      while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        if (line.empty()) continue;
        const auto colon = line.find(':');
        std::string name(line.substr(0, colon));
        std::string value(trim(line.substr(colon + 1)));
        if (iequal(name, "content-length")) content_length = std::stoul(value);
        request.headers.emplace_back(std::move(name), std::move(value));
      }
      // Reads only what is still missing: with a Content-Length of 10 and 4 bytes already
      // buffered, 6 more. Bytes beyond the body stay in the buffer for the next request on the
      // connection.
      if (buffer.size() < content_length) {
        co_await asio::async_read(socket, buffer, asio::transfer_exactly(content_length - buffer.size()),
                                  asio::use_awaitable);
      }
      request.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + content_length);
      buffer.consume(content_length);
      // The reply has to be picked before record, which moves the request away.
      std::optional<Reply> scripted = next_reply(request);
      record(std::move(request));

      Reply reply = std::move(scripted).value_or(error_reply(500, "no scripted reply left", "text/plain"));
      if (reply.stall_before_head) co_await stall();

      std::string out = fmt::format("HTTP/1.1 {} Scripted\r\n", reply.status);
      for (const auto& [n, v] : reply.headers) out += fmt::format("{}: {}\r\n", n, v);
      // These answers never carry a body; anything sent would be read as
      // the start of the next answer on the connection.
      if (reply.status == 204 || reply.status == 304 || reply.status / 100 == 1) {
        out += "\r\n";
        co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
        continue;
      }
      // A scripted Content-Length frames the body itself: the chunks go out
      // unframed, one write each, as a server that knows its length sends.
      const bool sized = std::any_of(reply.headers.begin(), reply.headers.end(),
                                     [](const auto& h) { return iequal(h.first, "content-length"); });
      out += sized ? "\r\n" : "transfer-encoding: chunked\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
      asio::steady_timer timer(socket.get_executor());
      if (sized) {
        for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
          // The gap falls between chunks, so three chunks with a gap of 50 ms wait twice, 100 ms
          // in all.
          if (i > 0 && reply.gap.count() > 0) {
            timer.expires_after(reply.gap);
            co_await timer.async_wait(asio::use_awaitable);
          }
          co_await asio::async_write(socket, asio::buffer(reply.chunks[i]), asio::use_awaitable);
        }
        if (reply.stall_after_chunks) co_await stall();
        // No end marker is written here: the client knows from the Content-Length where the body
        // stops.
        continue;
      }
      for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
        if (i > 0 && reply.gap.count() > 0) {
          timer.expires_after(reply.gap);
          co_await timer.async_wait(asio::use_awaitable);
        }
        const std::string& chunk = reply.chunks[i];
        if (chunk.empty()) continue;  // an empty chunk would end the body
        // Chunked coding gives the size in hexadecimal: 26 bytes go out as "1a", a line break, the
        // data and another line break.
        std::string framed = fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
        co_await asio::async_write(socket, asio::buffer(framed), asio::use_awaitable);
      }
      if (reply.stall_after_chunks) co_await stall();
      // The zero-sized chunk ends the body, and the connection can then take its next request.
      // With stall_after_chunks set this is not reached, so the client keeps waiting.
      co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), asio::use_awaitable);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // A read or write error, such as the client closing its connection, ends only that
      // connection's coroutine; detached drops the exception and the accept loop goes on.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

ScriptedServer::ScriptedServer() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system choose a free one, so the real number can be read only after the bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run would return at once if it found no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ScriptedServer::~ScriptedServer() {
  // The accept loop never runs out of work, so without the stop the join would wait forever.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

void ScriptedServer::enqueue(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.push_back(std::move(reply));
}

void ScriptedServer::answer_matching(std::string needle, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->standing.emplace_back(std::move(needle), std::move(reply));
}

void ScriptedServer::set_responder(Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool ScriptedServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The count covers all requests since the server started: after two earlier ones, waiting for
  // one more takes a count of 3. It returns at once if enough are there, and false on timeout.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace veltrani::fakes
