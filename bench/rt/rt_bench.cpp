// Throughput of the runtime's channels and the cost of a race, each beside
// the same work done with Asio's own parts (concurrent_channel, the ||
// operator on awaitables), in the same program and on the same pools.
#include <chrono>
#include <cstdint>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/rt/broadcast.h"
#include "platform/rt/channel.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace rt = veltrani::rt;
namespace asio = boost::asio;

namespace {

constexpr int kItems = 100'000;
constexpr std::size_t kCapacity = 256;

// One producer task, one consumer: every item crosses threads.
void BM_BoundedChannel(benchmark::State& state) {
  rt::Runtime runtime{2, 1};
  for (auto _ : state) {
    rt::BoundedChannel<std::int64_t> ch(kCapacity);
    runtime.spawn([](rt::BoundedChannel<std::int64_t> ch) -> rt::Task<void> {
      for (int i = 0; i < kItems; ++i) co_await ch.send(i);
      ch.close();
    }(ch));
    auto sum = runtime.block_on([](rt::BoundedChannel<std::int64_t> ch) -> rt::Task<std::int64_t> {
      std::int64_t sum = 0;
      while (auto v = co_await ch.recv()) sum += *v;
      co_return sum;
    }(ch));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BoundedChannel)->UseRealTime()->Unit(benchmark::kMillisecond);

using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::int64_t)>;

void BM_AsioConcurrentChannel(benchmark::State& state) {
  rt::Runtime runtime{2, 1};
  for (auto _ : state) {
    auto ch = std::make_shared<AsioChannel>(runtime.executor(), kCapacity);
    runtime.spawn([](std::shared_ptr<AsioChannel> ch) -> rt::Task<void> {
      const boost::system::error_code ok;
      for (int i = 0; i < kItems; ++i) {
        co_await ch->async_send(ok, i, asio::use_awaitable);
      }
      ch->close();
    }(ch));
    auto sum = runtime.block_on([](std::shared_ptr<AsioChannel> ch) -> rt::Task<std::int64_t> {
      std::int64_t sum = 0;
      for (;;) {
        auto [ec, v] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        sum += v;
      }
      co_return sum;
    }(ch));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_AsioConcurrentChannel)->UseRealTime()->Unit(benchmark::kMillisecond);

// One sender, four receivers on other threads, room for 1024.
void BM_BroadcastFanOut(benchmark::State& state) {
  rt::Runtime runtime{4, 1};
  for (auto _ : state) {
    rt::Broadcast<std::int64_t> bus(1024);
    rt::UnboundedChannel<std::int64_t> done;
    std::vector<rt::BroadcastReceiver<std::int64_t>> receivers;
    for (int r = 0; r < 4; ++r) receivers.push_back(bus.subscribe());
    for (auto& rx : receivers) {
      runtime.spawn([](rt::BroadcastReceiver<std::int64_t>& rx,
                       rt::UnboundedChannel<std::int64_t> done) -> rt::Task<void> {
        std::int64_t seen = 0;
        for (;;) {
          auto r = co_await rx.recv();
          if (r) ++seen;
          else if (r.error().kind == rt::RecvError::Lagged) seen += r.error().missed;
          else break;
        }
        done.send(seen);
      }(rx, done));
    }
    runtime.block_on([](rt::Broadcast<std::int64_t>& bus) -> rt::Task<void> {
      for (int i = 0; i < kItems; ++i) bus.send(i);
      bus.close();
      co_return;
    }(bus));
    for (int r = 0; r < 4; ++r) benchmark::DoNotOptimize(runtime.block_on(done.recv()));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BroadcastFanOut)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kRaces = 10'000;

rt::Task<int> quick(int i) { co_return i; }

// A task that wins against a time-out it never meets.
void BM_WithTimeout(benchmark::State& state) {
  rt::Runtime runtime{2, 1};
  for (auto _ : state) {
    auto sum = runtime.block_on([]() -> rt::Task<std::int64_t> {
      std::int64_t sum = 0;
      for (int i = 0; i < kRaces; ++i) {
        auto r = co_await rt::with_timeout(quick(i), std::chrono::seconds(10));
        sum += *r;
      }
      co_return sum;
    }());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRaces);
}
BENCHMARK(BM_WithTimeout)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AsioOrOperator(benchmark::State& state) {
  using namespace asio::experimental::awaitable_operators;
  rt::Runtime runtime{2, 1};
  for (auto _ : state) {
    auto sum = runtime.block_on([]() -> rt::Task<std::int64_t> {
      std::int64_t sum = 0;
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < kRaces; ++i) {
        asio::steady_timer timer(ex, std::chrono::seconds(10));
        auto r = co_await (quick(i) || timer.async_wait(asio::use_awaitable));
        sum += std::get<0>(r);
      }
      co_return sum;
    }());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRaces);
}
BENCHMARK(BM_AsioOrOperator)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
