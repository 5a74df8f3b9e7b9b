// The core as the load generator sees it: `serve` on a loopback port with
// its real layers (cross-origin policy, bearer check, router, JSON envelope)
// and one JSON route answering the bytes the bare Beast anchor of
// bench/http answers. The route has a path of its own: the core's routes
// already hold the session paths.
//   api_bench_core THREADS
// Prints the port, then the launch token, then serves until stdin closes.
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "api/api.h"
#include "api/routes/routes.h"
#include "platform/rt/runtime.h"

using namespace veltrani;

namespace {

http::server::Router with_bench_route(std::shared_ptr<api::AppState> state) {
  auto router = api::routes::router(state);
  api::routes::RouteSpec spec{"GET", "/api/bench/{id}", [](api::routes::Call& call) -> rt::Task<api::routes::Reply> {
                                core::Json body = core::Json::object();
                                body["id"] = call.capture("id");
                                body["title"] = "Photosynthesis";
                                body["ok"] = true;
                                co_return api::json_response(200, body);
                              }};
  if (!api::routes::add(router, state, spec)) {
    std::cerr << "api bench: the bench route collides with a route of the core\n";
    std::abort();
  }
  return router;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = argc > 1 ? std::stoul(argv[1]) : 2;
  std::string templ = (std::filesystem::temp_directory_path() / "veltrani-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  rt::Runtime runtime(threads, 1);
  auto started = runtime.block_on(api::detail::serve_with(api::ServerConfig::create(templ), 0, with_bench_route));
  if (!started) {
    std::cerr << started.error().message() << "\n";
    return 1;
  }
  std::cout << started->port << "\n" << started->token.expose() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  started->cancel.cancel();
  runtime.block_on(started->finished());
  std::filesystem::remove_all(templ);
}
