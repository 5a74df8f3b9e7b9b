// The two servers of the upload benchmark, each in a process of its own so
// that its resident memory can be read alone.
//   attach_upload_server core THREADS
//     the core on a loopback port over a temporary data folder (on disk,
//     under VELTRANI_BENCH_TMP or /var/tmp); prints the port, then the
//     launch token
//   attach_upload_server bare THREADS
//     the platform server with one route, POST /drop, that reads its
//     streamed body piece by piece and drops it; prints the port
// Both serve until stdin closes.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "api/api.h"
#include "platform/http_server/server.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/runtime.h"

using namespace veltrani;

namespace {

void wait_for_stdin() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int run_core(rt::Runtime& runtime) {
  const char* tmp = std::getenv("VELTRANI_BENCH_TMP");
  std::string templ = (std::filesystem::path(tmp ? tmp : "/var/tmp") / "veltrani-upload-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  auto started = runtime.block_on(api::serve(api::ServerConfig::create(templ)));
  if (!started) {
    std::cerr << started.error().message() << "\n";
    return 1;
  }
  std::cout << started->port << "\n" << started->token.expose() << std::endl;
  wait_for_stdin();
  started->cancel.cancel();
  runtime.block_on(started->finished());
  std::filesystem::remove_all(templ);
  return 0;
}

int run_bare(rt::Runtime& runtime) {
  auto router = std::make_shared<http::server::Router>();
  http::server::RouteOptions options;
  options.body_limit = 2147483647;
  options.stream_body = true;
  auto drop = [](http::server::Request& req) -> rt::Task<http::server::Response> {
    std::size_t total = 0;
    for (;;) {
      auto piece = co_await req.reader->next();
      if (!piece) co_return http::server::Response::text(400, piece.error().message());
      if (!*piece) break;
      total += (*piece)->size();
    }
    co_return http::server::Response::text(200, std::to_string(total));
  };
  if (auto added = router->route("POST", "/drop", drop, options); !added) {
    std::cerr << added.error() << "\n";
    return 1;
  }
  http::server::ServerOptions server_options;
  server_options.address = "127.0.0.1";
  auto server = http::server::Server::bind(runtime.executor(), server_options, router);
  if (!server) {
    std::cerr << server.error().text << "\n";
    return 1;
  }
  std::cout << (*server)->port() << std::endl;
  rt::CancellationToken stop;
  std::thread watcher([&] {
    wait_for_stdin();
    stop.cancel();
  });
  runtime.block_on((*server)->serve(stop));
  watcher.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: attach_upload_server core|bare THREADS\n";
    return 2;
  }
  const std::string mode = argv[1];
  // The upload's writer holds a blocking thread for the whole upload.
  rt::Runtime runtime(std::stoul(argv[2]), 4);
  if (mode == "core") return run_core(runtime);
  if (mode == "bare") return run_bare(runtime);
  std::cerr << "usage: attach_upload_server core|bare THREADS\n";
  return 2;
}
