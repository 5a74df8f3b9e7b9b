// The map routes over the data folder that make_routes_fixture.py wrote
// (10,000 propositions, 20,000 chains, 500 cited sessions of about 100 KB
// among 1,000): GET /api/graph and GET /api/graph/costs over loopback,
// through the whole core, beside their anchors measured in the same run:
// the map's merged read of the same logs, and reading the same session
// files whole once. The first request of each route parses every session
// it needs; the "Cold" and "FirstRequest" figures measure that by
// forgetting the parsed sessions and the kept answer before each answer
// (over loopback and in process), "AfterLogChange" the answer worked out
// again over kept sessions, and "Snapshot" alone the answer served from
// the text the previous request kept. "SnapshotPieces" is the
// route's work without the connection, "AnswerBytesCopied" the floor that
// the size of the answer alone sets.
//   VELTRANI_GRAPH_ROUTES_DATA=DIR graph_routes_bench [benchmark flags]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <string>

#include "api/api.h"
#include "api/review/session_cache.h"
#include "api/routes/graph.h"
#include "api/graph_kept.h"
#include "api/routes/routes.h"
#include "api/state.h"
#include "platform/rt/runtime.h"

using namespace veltrani;

namespace {

// One request on a fresh connection, read to the close; the status code
// (0 on failure) and the size of all that came through `bytes`. Only the
// status line is kept: gathering eighteen megabytes into one growing text
// would time the client's copies and page faults beside the route.
int get(std::uint16_t port, const std::string& token, const std::string& path, std::size_t& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string head;
  bytes = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\nauthorization: Bearer " + token +
                          "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      static char buf[1 << 20];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        if (head.size() < 16) head.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 16));
        bytes += static_cast<std::size_t>(n);
      }
    }
  }
  ::close(fd);
  return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
}

std::filesystem::path data_dir() {
  const char* dir = std::getenv("VELTRANI_GRAPH_ROUTES_DATA");
  if (dir == nullptr || *dir == '\0') {
    std::cerr << "graph routes bench: set VELTRANI_GRAPH_ROUTES_DATA to the fixture folder\n";
    std::exit(1);
  }
  return dir;
}

struct Core {
  rt::Runtime runtime{2, 2};
  std::optional<api::ServerHandle> handle;
};

Core& core() {
  static Core* c = [] {
    auto* made = new Core;
    auto started =
        made->runtime.block_on(api::detail::serve_with(api::ServerConfig::create(data_dir()), 0, api::routes::router));
    if (!started) {
      std::cerr << "graph routes bench: " << started.error().message() << "\n";
      std::exit(1);
    }
    made->handle.emplace(std::move(*started));
    return made;
  }();
  return *c;
}

// `forget` runs before each request, outside the timing, while the core
// is between requests.
template <typename Forget>
void route(benchmark::State& state, const std::string& path, Forget forget) {
  Core& c = core();
  const std::string token = c.handle->token.expose();
  std::size_t bytes = 0;
  if (get(c.handle->port, token, path, bytes) != 200) state.SkipWithError("the route does not answer 200");
  for (auto _ : state) {
    state.PauseTiming();
    forget(*c.handle->state);
    state.ResumeTiming();
    if (get(c.handle->port, token, path, bytes) != 200) state.SkipWithError("the route does not answer 200");
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
void route(benchmark::State& state, const std::string& path) {
  route(state, path, [](api::AppState&) {});
}

// Each request served from the answer text the previous one kept: no log
// is read.
void BM_Snapshot(benchmark::State& state) { route(state, "/api/graph"); }
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each request as the first after a start: nothing kept, every log read and
// every cited session parsed.
void BM_SnapshotCold(benchmark::State& state) {
  route(state, "/api/graph", [](api::AppState& app) {
    app.review_sessions = std::make_shared<api::review::SessionCache>();
    app.kept_map = std::make_shared<api::KeptMap>();
  });
}
BENCHMARK(BM_SnapshotCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each request as the first after the map's logs changed: the view and the
// text worked out again, the parsed sessions kept.
void BM_SnapshotAfterLogChangeRoute(benchmark::State& state) {
  route(state, "/api/graph",
        [](api::AppState& app) { app.kept_map = std::make_shared<api::KeptMap>(); });
}
BENCHMARK(BM_SnapshotAfterLogChangeRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

// The answer opened and taken piece by piece as the connection would take
// it, each piece dropped once written; the bytes it came to, or the error.
std::expected<std::size_t, std::string> answer_in_pieces(api::AppState& app) {
  auto answer = api::routes::graph::SnapshotAnswer::open(app);
  if (!answer) return std::unexpected("the snapshot failed: " + core::dump_compact(answer.error().body).value_or(""));
  std::size_t bytes = 0;
  for (;;) {
    auto piece = answer->next(api::routes::graph::SnapshotAnswer::kPiece);
    if (!piece) return std::unexpected("a piece failed: " + core::dump_compact(piece.error().body).value_or(""));
    if (piece->empty()) return bytes;
    bytes += piece->size();
    benchmark::DoNotOptimize(piece);
  }
}

// The route's work in process (as SnapshotPieces) with nothing kept from
// earlier requests.
void BM_SnapshotFirstRequest(benchmark::State& state) {
  auto& app = *core().handle->state;
  for (auto _ : state) {
    app.review_sessions = std::make_shared<api::review::SessionCache>();
    app.kept_map = std::make_shared<api::KeptMap>();
    if (auto bytes = answer_in_pieces(app); !bytes) {
      state.SkipWithError(bytes.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SnapshotFirstRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

// The route's work in process after the map's logs changed: the view and
// the text are worked out again, the parsed sessions are kept.
void BM_SnapshotAfterLogChange(benchmark::State& state) {
  auto& app = *core().handle->state;
  for (auto _ : state) {
    app.kept_map = std::make_shared<api::KeptMap>();
    if (auto bytes = answer_in_pieces(app); !bytes) {
      state.SkipWithError(bytes.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SnapshotAfterLogChange)->Unit(benchmark::kMillisecond)->UseRealTime();

// The route's own work in process: the answer opened and written piece by
// piece as the connection takes it, each piece dropped once written.
void BM_SnapshotPieces(benchmark::State& state) {
  auto& app = *core().handle->state;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto taken = answer_in_pieces(app);
    if (!taken) {
      state.SkipWithError(taken.error().c_str());
      break;
    }
    bytes = *taken;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotPieces)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of any answer of this size: its bytes copied, in the route's
// pieces, into fresh memory, with nothing worked out.
void BM_AnswerBytesCopied(benchmark::State& state) {
  auto text = api::routes::graph::snapshot_text(*core().handle->state);
  if (!text) {
    state.SkipWithError("the snapshot failed");
    return;
  }
  const std::size_t piece_size = api::routes::graph::SnapshotAnswer::kPiece;
  for (auto _ : state) {
    for (std::size_t at = 0; at < text->size(); at += piece_size) {
      std::string piece(std::string_view(*text).substr(at, piece_size));
      benchmark::DoNotOptimize(piece);
    }
  }
  state.counters["bytes"] = static_cast<double>(text->size());
}
BENCHMARK(BM_AnswerBytesCopied)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same answer built whole in process, without the connection.
void BM_SnapshotText(benchmark::State& state) {
  auto& app = *core().handle->state;
  for (auto _ : state) {
    auto text = api::routes::graph::snapshot_text(app);
    if (!text) {
      state.SkipWithError("the snapshot failed");
      break;
    }
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SnapshotText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergedRead(benchmark::State& state) {
  auto graph = store::GraphStore::at(data_dir() / "graph");
  for (auto _ : state) {
    auto nodes = graph.read_nodes_merged();
    auto chains = graph.read_chains_merged();
    if (!nodes || !chains || nodes->empty()) state.SkipWithError("no map in the fixture");
    benchmark::DoNotOptimize(nodes);
    benchmark::DoNotOptimize(chains);
  }
}
BENCHMARK(BM_MergedRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each request over the sessions the previous one parsed and kept.
void BM_Costs(benchmark::State& state) { route(state, "/api/graph/costs"); }
BENCHMARK(BM_Costs)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each request as the first after a start: every session parsed.
void BM_CostsCold(benchmark::State& state) {
  route(state, "/api/graph/costs",
        [](api::AppState& app) { app.review_sessions = std::make_shared<api::review::SessionCache>(); });
}
BENCHMARK(BM_CostsCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CostsFirstRequest(benchmark::State& state) {
  auto& app = *core().handle->state;
  const auto catalog = app.engines->catalog();
  for (auto _ : state) {
    app.review_sessions = std::make_shared<api::review::SessionCache>();
    auto summary = api::routes::graph::cost_summary(app, catalog);
    if (!summary) {
      state.SkipWithError(("the cost summary failed: " + core::dump_compact(summary.error().body).value_or("")).c_str());
      break;
    }
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_CostsFirstRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every session file read whole into memory once, as the cost route's
// floor would be without anything kept.
void BM_ReadSessionFiles(benchmark::State& state) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(data_dir() / "chats")) files.push_back(e.path());
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const auto& path : files) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string text(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
      std::size_t got = 0;
      for (ssize_t n; got < text.size() && (n = ::read(fd, text.data() + got, text.size() - got)) > 0;) {
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
      total += got;
      benchmark::DoNotOptimize(text);
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_ReadSessionFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
