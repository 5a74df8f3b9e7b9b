// POST /api/graph/import with 60 text notes of 1 MiB each (a 60 MiB body)
// to a core whose extraction answers at once (no models set up: every note
// is refused before its first batch), beside the same body read through the
// multipart reader alone.
//
// Two pairs, each pair fed the same way:
//  - in process ("own time"): the route's handler and the reader alone each
//    run on the core's runtime over the same in-memory body, handed over in
//    64 KiB pieces as a connection hands them;
//  - over loopback HTTP: the same body POSTed to the route and to a bench
//    route that runs the reader alone over the connection's body.
// Each benchmark reports the time per body and, run alone in its process
// (--benchmark_filter), "peak_MiB": the peak resident memory above what the
// process held just before its first round, the peak mark reset there
// (/proc/self/clear_refs "5"). The 60 MiB body the bench sends from is
// built before that point, so it counts on neither side; "body_MiB" is its
// size.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/routes/graph_import.h"
#include "api/routes/routes.h"
#include "platform/http_server/multipart.h"
#include "platform/rt/runtime.h"

using namespace veltrani;

namespace {

constexpr std::string_view kBoundary = "BenchBoundary0123";
constexpr std::string_view kReaderPath = "/bench/multipart-alone";
constexpr std::size_t kNotes = 60;
constexpr std::size_t kNoteBytes = std::size_t{1} << 20;
constexpr std::size_t kPiece = 64 * 1024;

const std::string& body() {
  static const std::string b = [] {
    std::string line = "Cells divide by mitosis into two identical daughter cells.\n";
    std::string note;
    while (note.size() + line.size() <= kNoteBytes) note += line;
    note.resize(kNoteBytes, '.');
    std::string out;
    out.reserve(kNotes * (kNoteBytes + 200));
    for (std::size_t i = 0; i < kNotes; ++i) {
      out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"n" +
             std::to_string(i) + ".md\"\r\n\r\n";
      out += note;
      out += "\r\n";
    }
    out += "--" + std::string(kBoundary) + "--\r\n";
    return out;
  }();
  return b;
}

// Resident kilobytes: the current ("VmRSS") or the peak ("VmHWM").
std::size_t status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

// Page faults of the whole process so far: a round that writes into pages
// the allocator had handed back to the system faults each of them again.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The peak mark brought down to the present resident size; false when the
// system does not allow it (the figure would then include earlier peaks).
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The body read by the multipart reader alone: every part, every byte.
rt::Task<std::size_t> read_alone(std::shared_ptr<http::server::BodyReader> body) {
  http::server::MultipartReader reader(std::move(body), std::string(kBoundary));
  std::size_t total = 0;
  for (;;) {
    auto head = co_await reader.next_part();
    if (!head || !*head) break;
    for (;;) {
      auto piece = co_await reader.read();
      if (!piece || !*piece) break;
      total += (*piece)->size();
    }
  }
  co_return total;
}

// The same, keeping each part's bytes in one string of its own (the pieces
// joined once at the part's end), all parts held until the body has ended:
// the one whole copy of the notes that the route is allowed.
rt::Task<std::size_t> read_keeping(std::shared_ptr<http::server::BodyReader> body) {
  http::server::MultipartReader reader(std::move(body), std::string(kBoundary));
  std::vector<std::string> parts;
  for (;;) {
    auto head = co_await reader.next_part();
    if (!head || !*head) break;
    std::vector<std::string> pieces;
    std::size_t size = 0;
    for (;;) {
      auto piece = co_await reader.read();
      if (!piece || !*piece) break;
      size += (*piece)->size();
      pieces.push_back(std::move(**piece));
    }
    std::string part;
    part.reserve(size);
    for (std::string& piece : pieces) {
      part += piece;
      std::string().swap(piece);
    }
    parts.push_back(std::move(part));
  }
  std::size_t total = 0;
  for (const std::string& part : parts) total += part.size();
  co_return total;
}

rt::Task<api::routes::Reply> reader_route(api::routes::Call& call) {
  const std::size_t total = co_await read_alone(call.request.reader);
  co_return http::server::Response::text(total == kNotes * kNoteBytes ? 200 : 400, std::to_string(total));
}

int post(std::uint16_t port, const std::string& token, std::string_view path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string& b = body();
    std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\nauthorization: Bearer " +
                       token + "\r\ncontent-type: multipart/form-data; boundary=" + std::string(kBoundary) +
                       "\r\ncontent-length: " + std::to_string(b.size()) + "\r\n\r\n";
    bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    for (std::size_t at = 0; sent && at < b.size();) {
      const ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n <= 0) sent = false;
      else at += static_cast<std::size_t>(n);
    }
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

struct Core {
  rt::Runtime runtime{2, 2};
  std::filesystem::path dir;
  std::optional<api::ServerHandle> handle;
};

// The real router plus the bench's reader-alone row, streamed like the
// import's and under the same limit.
http::server::Router bench_router(std::shared_ptr<api::AppState> state) {
  http::server::Router router = api::routes::router(state);
  api::routes::RouteSpec row{"POST", kReaderPath, reader_route, api::routes::Body::Multipart, false,
                             api::routes::kImportBodyLimit};
  if (auto added = api::routes::add(router, state, row); !added) {
    std::cerr << "notes import bench: " << added.error() << "\n";
    std::exit(1);
  }
  return router;
}

Core& core() {
  static Core* c = [] {
    auto* made = new Core;
    std::string templ = (std::filesystem::temp_directory_path() / "veltrani-bench-import-XXXXXX").string();
    made->dir = ::mkdtemp(templ.data()) ? std::filesystem::path(templ) : std::filesystem::path();
    auto started = made->runtime.block_on(api::detail::serve_with(api::ServerConfig::create(made->dir), 0, bench_router));
    if (!started) {
      std::cerr << "notes import bench: " << started.error().message() << "\n";
      std::exit(1);
    }
    made->handle.emplace(std::move(*started));
    return made;
  }();
  return *c;
}

// The body in pieces of the size a connection hands over.
class MemoryBody final : public http::server::BodyReader {
 public:
  explicit MemoryBody(std::string_view bytes) : bytes_(bytes) {}
  rt::Task<std::expected<std::optional<std::string>, http::server::BodyError>> next() override {
    if (at_ >= bytes_.size()) co_return std::optional<std::string>();
    std::string piece(bytes_.substr(at_, kPiece));
    at_ += piece.size();
    co_return std::optional<std::string>(std::move(piece));
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

rt::Task<int> import_in_process(std::shared_ptr<api::AppState> state) {
  http::server::Request request;
  request.method = "POST";
  request.target = request.path = "/api/graph/import";
  request.headers.add("content-type", "multipart/form-data; boundary=" + std::string(kBoundary));
  request.reader = std::make_shared<MemoryBody>(body());
  api::routes::Call call{std::move(state), request, {}, {}};
  auto reply = co_await api::routes::graph::import(call);
  co_return reply ? reply->status : 0;
}

// Taken once, before the first round of the first run: everything the
// process holds then (the core, the body) is the base. Not again at a later
// run: the allocator may keep an earlier run's freed pages resident, and a
// base that held them would hide the peak.
std::size_t base_kb(benchmark::State& state) {
  static const std::optional<std::size_t> base = [] {
    return reset_peak() ? std::optional<std::size_t>(status_kb("VmRSS:")) : std::nullopt;
  }();
  if (!base) state.SkipWithError("the peak resident mark cannot be reset here");
  return base.value_or(0);
}

// The process's first body, cold (allocator and page tables fresh, as for
// a core's first import): its time, and the peak it reached. Later rounds
// run back to back, and how much of the previous round's freed memory the
// allocator still holds then says more about the allocator than about the
// code; "peak_all_MiB" is the peak over every round.
struct First {
  double ms = 0;
  double peak_mib = 0;
};
std::optional<First>& first() {
  static std::optional<First> f;
  return f;
}

template <class Run>
void round(std::size_t base, Run run) {
  const bool is_first = !first();
  const auto t0 = std::chrono::steady_clock::now();
  run();
  if (is_first) {
    const auto t1 = std::chrono::steady_clock::now();
    first() = First{std::chrono::duration<double, std::milli>(t1 - t0).count(),
                    static_cast<double>(status_kb("VmHWM:") - base) / 1024.0};
  }
}

void report(benchmark::State& state, std::size_t base, long faults_before) {
  state.counters["faults_per_round"] =
      static_cast<double>(minor_faults() - faults_before) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["peak_MiB"] = first() ? first()->peak_mib : 0;
  state.counters["first_ms"] = first() ? first()->ms : 0;
  state.counters["peak_all_MiB"] = static_cast<double>(status_kb("VmHWM:") - base) / 1024.0;
  state.counters["body_MiB"] = static_cast<double>(body().size()) / (1024.0 * 1024.0);
}

void BM_ImportRoute(benchmark::State& state) {
  Core& c = core();
  (void)body();
  const std::size_t base = base_kb(state);
  const long faults = minor_faults();
  for (auto _ : state) {
    round(base, [&] {
      if (c.runtime.block_on(import_in_process(c.handle->state)) != 200) {
        state.SkipWithError("the import does not answer 200");
      }
    });
  }
  report(state, base, faults);
}
BENCHMARK(BM_ImportRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MultipartReaderAlone(benchmark::State& state) {
  Core& c = core();
  (void)body();
  const std::size_t base = base_kb(state);
  const long faults = minor_faults();
  for (auto _ : state) {
    round(base, [&] {
      if (c.runtime.block_on(read_alone(std::make_shared<MemoryBody>(body()))) != kNotes * kNoteBytes) {
        state.SkipWithError("the reader lost bytes");
      }
    });
  }
  report(state, base, faults);
}
BENCHMARK(BM_MultipartReaderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MultipartReaderKeeping(benchmark::State& state) {
  Core& c = core();
  (void)body();
  const std::size_t base = base_kb(state);
  const long faults = minor_faults();
  for (auto _ : state) {
    round(base, [&] {
      if (c.runtime.block_on(read_keeping(std::make_shared<MemoryBody>(body()))) != kNotes * kNoteBytes) {
        state.SkipWithError("the reader lost bytes");
      }
    });
  }
  report(state, base, faults);
}
BENCHMARK(BM_MultipartReaderKeeping)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportRouteOverHttp(benchmark::State& state) {
  Core& c = core();
  const std::string token = c.handle->token.expose();
  (void)body();
  const std::size_t base = base_kb(state);
  const long faults = minor_faults();
  for (auto _ : state) {
    round(base, [&] {
      if (post(c.handle->port, token, "/api/graph/import") != 200) state.SkipWithError("the import does not answer 200");
    });
  }
  report(state, base, faults);
}
BENCHMARK(BM_ImportRouteOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MultipartReaderOverHttp(benchmark::State& state) {
  Core& c = core();
  const std::string token = c.handle->token.expose();
  (void)body();
  const std::size_t base = base_kb(state);
  const long faults = minor_faults();
  for (auto _ : state) {
    round(base, [&] {
      if (post(c.handle->port, token, kReaderPath) != 200) state.SkipWithError("the reader route does not answer 200");
    });
  }
  report(state, base, faults);
}
BENCHMARK(BM_MultipartReaderOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
