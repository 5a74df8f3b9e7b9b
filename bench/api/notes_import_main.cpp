// POST /api/graph/import with 60 text notes of 1 MiB each (a 60 MiB body)
// to a core whose extraction refuses at once (no models set up), beside
// the same body read through the multipart reader alone. Each benchmark
// reports the time per body and, run alone in its process
// (--benchmark_filter), its peak resident memory above what it held before
// the first round ("peak_MiB"), against the body's 60 MiB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "api/api.h"
#include "api/routes/routes.h"
#include "platform/http_server/multipart.h"
#include "platform/rt/runtime.h"

using namespace veltrani;

namespace {

constexpr std::string_view kBoundary = "BenchBoundary0123";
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

int post(std::uint16_t port, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string& b = body();
    std::string head = "POST /api/graph/import HTTP/1.1\r\nhost: x\r\nconnection: close\r\nauthorization: Bearer " +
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

Core& core() {
  static Core* c = [] {
    auto* made = new Core;
    std::string templ = (std::filesystem::temp_directory_path() / "veltrani-bench-import-XXXXXX").string();
    made->dir = ::mkdtemp(templ.data()) ? std::filesystem::path(templ) : std::filesystem::path();
    auto started = made->runtime.block_on(
        api::detail::serve_with(api::ServerConfig::create(made->dir), 0, api::routes::router));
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

rt::Task<std::size_t> read_alone(std::string_view bytes) {
  http::server::MultipartReader reader(std::make_shared<MemoryBody>(bytes), std::string(kBoundary));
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

void report(benchmark::State& state, std::size_t base_kb) {
  state.counters["peak_MiB"] = static_cast<double>(status_kb("VmHWM:") - base_kb) / 1024.0;
  state.counters["body_MiB"] = static_cast<double>(body().size()) / (1024.0 * 1024.0);
}

void BM_ImportRoute(benchmark::State& state) {
  Core& c = core();
  const std::string token = c.handle->token.expose();
  (void)body();
  const std::size_t base = status_kb("VmRSS:");
  for (auto _ : state) {
    if (post(c.handle->port, token) != 200) state.SkipWithError("the import does not answer 200");
  }
  report(state, base);
}
BENCHMARK(BM_ImportRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MultipartReaderAlone(benchmark::State& state) {
  rt::Runtime runtime{2, 1};
  (void)body();
  const std::size_t base = status_kb("VmRSS:");
  for (auto _ : state) {
    auto total = runtime.block_on(read_alone(body()));
    if (total != kNotes * kNoteBytes) state.SkipWithError("the reader lost bytes");
  }
  report(state, base);
}
BENCHMARK(BM_MultipartReaderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
