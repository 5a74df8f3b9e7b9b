// The anchor: a bare Beast server with Asio coroutines answering the same
// JSON bytes as our router bench, keep-alive, on the same number of threads.
//   http_bench_bare THREADS
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Answers requests on one connection in turn until a read or write fails or the client asks not to
// keep it alive; the socket is a parameter, so it closes when the coroutine ends.
asio::awaitable<void> session(tcp::socket socket) {
  // Kept outside the loop because a read may already pull in bytes of the next request.
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // Errors land in ec instead of being thrown, so a client closing its connection just ends the
  // loop.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    co_await bhttp::async_read(socket, buffer, req, token);
    if (ec) break;
    std::string target(req.target());
    // "/api/chats/42" gives "42"; without a slash, npos + 1 wraps to 0 and the whole target is the
    // id.
    std::string id = target.substr(target.rfind('/') + 1);
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "application/json");
    res.set("vary", "origin");
    res.body() = R"({"id":")" + id + R"(","title":"Photosynthesis","ok":true})";
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    res.prepare_payload();
    co_await bhttp::async_write(socket, res, token);
    if (ec || !req.keep_alive()) break;
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, asio::io_context& ctx) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(ctx), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(socket.get_executor(), session(std::move(socket)), asio::detached);
  }
}

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::stoi(argv[1]) : 2;
  asio::io_context ctx(threads);
  // Port 0 lets the system pick a free port, which is printed next.
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(ctx, listen(acceptor, ctx), asio::detached);
  std::thread watcher([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ctx.stop();
  });
  std::vector<std::thread> pool;
  // Counting starts at 1 because the main thread also calls run.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  watcher.join();
}
