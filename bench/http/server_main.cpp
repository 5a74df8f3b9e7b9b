// Our server as the load generator sees it: `router` answers a small JSON
// route behind two layers (origin decoration, a bearer check that tags the
// caller); `static` serves a folder through the fallback.
//   http_bench_server router|static THREADS [FOLDER]
// Prints the bound port, then serves until stdin closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "platform/http_server/server.h"
#include "platform/http_server/static_files.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"

using namespace veltrani;

namespace {

// The value the bearer layer attaches to a request once its token has matched.
struct Caller {
  std::string who;
};

// Builds the routes for one mode; every mode other than "router" is taken as the static one, and a
// folder that can't be opened ends the process with status 1 before a port is printed.
http::server::Router make_router(const std::string& mode, const std::string& folder) {
  http::server::Router r;
  if (mode == "router") {
    (void)r.route("GET", "/api/chats/{id}", [](http::server::Request& req) -> rt::Task<http::server::Response> {
      std::string body = R"({"id":")" + std::string(req.param("id")) + R"(","title":"Photosynthesis","ok":true})";
      co_return http::server::Response::text(200, std::move(body), "application/json");
    });
    for (const char* path : {"/api/chats", "/api/subjects", "/api/bookmarks", "/api/settings", "/api/models"}) {
      (void)r.route("GET", path, [](http::server::Request&) -> rt::Task<http::server::Response> {
        co_return http::server::Response::text(200, "[]", "application/json");
      });
    }
    r.layer([](http::server::Request& req, const http::server::Handler& next) -> rt::Task<http::server::Response> {
      auto auth = req.headers.get("authorization");
      // Returning without calling next ends the request here, so nothing further in runs for a
      // missing or different token.
      if (!auth || *auth != "Bearer bench") co_return http::server::Response::text(401, R"({"error":"unauthorized"})");
      // Set before next, so that the handlers further in can read it.
      req.set_tag(Caller{"local"});
      co_return co_await next(req);
    });
    r.layer([](http::server::Request& req, const http::server::Handler& next) -> rt::Task<http::server::Response> {
      http::server::Response res = co_await next(req);
      // The header goes on after next has finished, on whatever response came back.
      res.headers.add("vary", "origin");
      co_return res;
    });
  } else {
    auto dir = http::server::StaticDir::open(folder);
    if (!dir) {
      std::cerr << dir.error().text << "\n";
      std::exit(1);
    }
    // The handler keeps its own copy of the opened folder, since the local one ends with this
    // function.
    r.fallback([dir = *dir](http::server::Request& req) -> rt::Task<http::server::Response> {
      std::string path = req.path;
      // Copies path, which is needed again for the content type after this closure has been moved
      // away.
      auto read = [&dir, path] { return dir.read(path); };
      auto body = co_await rt::spawn_blocking(std::move(read));
      // Every failed read becomes a 404, whatever its cause.
      if (!body) co_return http::server::Response::empty(404);
      http::server::Response res = http::server::Response::text(200, std::move(*body), std::string(http::server::content_type_for(path)));
      co_return res;
    });
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: http_bench_server router|static THREADS [FOLDER]\n";
    return 2;
  }
  std::string mode = argv[1];
  int threads = std::stoi(argv[2]);
  rt::Runtime runtime(threads, threads);
  auto router = std::make_shared<http::server::Router>(make_router(mode, argc > 3 ? argv[3] : ""));
  auto server = http::server::Server::bind(runtime.executor(), {}, router);
  if (!server) {
    std::cerr << server.error().text << "\n";
    return 1;
  }
  // The flush in endl lets a parent process reading through a pipe see the port at once.
  std::cout << (*server)->port() << std::endl;
  rt::CancellationToken stop;
  // Input lines are discarded; only the end of stdin cancels the token that serve was given.
  std::thread watcher([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stop.cancel();
  });
  runtime.block_on((*server)->serve(stop));
  // The watcher holds stop by reference, so it must finish before main returns. Should serve end
  // early, the process still waits here for stdin to close.
  watcher.join();
  return 0;
}
