// GET /api/bookmarks over loopback on the data folder that fixture.py
// wrote (1,000 sessions of about 300 KB): the whole core (authentication,
// router, the session listing, every session file read and parsed, the
// sort and the answer), one request at a time.
//   VELTRANI_BOOKMARKS_BENCH_DATA=DIR bookmarks_bench [benchmark flags]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "api/api.h"
#include "api/routes/routes.h"
#include "platform/rt/runtime.h"

using namespace veltrani;

namespace {

// One request on a fresh connection; the status line's code, 0 on failure.
int get(std::uint16_t port, const std::string& token, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\nauthorization: Bearer " + token +
                          "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

struct Core {
  rt::Runtime runtime{2, 2};
  std::optional<api::ServerHandle> handle;
};

Core& core() {
  static Core* c = [] {
    auto* made = new Core;
    const char* dir = std::getenv("VELTRANI_BOOKMARKS_BENCH_DATA");
    if (dir == nullptr || *dir == '\0') {
      std::cerr << "bookmarks bench: set VELTRANI_BOOKMARKS_BENCH_DATA to the fixture folder\n";
      std::exit(1);
    }
    auto started = made->runtime.block_on(api::detail::serve_with(api::ServerConfig::create(dir), 0, api::routes::router));
    if (!started) {
      std::cerr << "bookmarks bench: " << started.error().message() << "\n";
      std::exit(1);
    }
    made->handle.emplace(std::move(*started));
    return made;
  }();
  return *c;
}

void BM_Bookmarks(benchmark::State& state) {
  Core& c = core();
  const std::string token = c.handle->token.expose();
  for (auto _ : state) {
    if (get(c.handle->port, token, "/api/bookmarks") != 200) state.SkipWithError("the list does not answer 200");
  }
}
BENCHMARK(BM_Bookmarks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
