// A request still awaited when its runtime ends: the wake-up comes later,
// from the client's own transfer thread, and must neither reach the freed
// executor nor end the coroutine (and with it the client) on that thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/testing/test_support.h"
#include "platform/rt/runtime.h"

namespace veltrani::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPeer;
using testing::Socket;

enum class Awaited { Head, Body };
enum class Ending { Stopped, Destroyed };

struct Marks {
  std::atomic<bool> waiting{false};
  std::atomic<bool> resumed{false};
  std::atomic<bool> gone{false};
};

// Lives in the coroutine's frame: its destructor tells when the frame went.
class FrameWatch {
 public:
  explicit FrameWatch(Marks& marks) : marks_(marks) {}
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;
  ~FrameWatch() { marks_.gone = true; }

 private:
  Marks& marks_;
};

// Holds the only handle on the client, so the client goes with the frame.
rt::Task<void> await_peer(Client client, std::string url, Awaited awaited, Marks& marks) {
  FrameWatch watch(marks);
  Request request;
  request.url = std::move(url);
  rt::CancellationToken none;
  if (awaited == Awaited::Head) marks.waiting = true;
  auto response = co_await client.send(std::move(request), none);
  if (awaited == Awaited::Head || !response) {
    marks.resumed = true;
    co_return;
  }
  marks.waiting = true;
  auto chunk = co_await response->next_chunk();
  (void)chunk;
  marks.resumed = true;
}

TEST(ClientLifetime, AWaitOutlivedByItsRuntimeEndsWithTheRuntimeNotWithTheWakeUp) {
  struct Case {
    const char* name;
    Awaited awaited;
    Ending ending;
  };
  const Case cases[] = {
      {"head, runtime stopped", Awaited::Head, Ending::Stopped},
      {"head, runtime destroyed", Awaited::Head, Ending::Destroyed},
      {"body, runtime stopped", Awaited::Body, Ending::Stopped},
      {"body, runtime destroyed", Awaited::Body, Ending::Destroyed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer;
    std::promise<void> stalled;
    std::promise<void> answer;
    std::promise<bool> saw_close;
    peer.serve([&](Socket& s) {
      s.read_until("\r\n\r\n");
      if (c.awaited == Awaited::Body) s.write_all("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n");
      stalled.set_value();
      answer.get_future().wait();
      s.write_all(c.awaited == Awaited::Head ? "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello" : "hello");
      saw_close.set_value(s.closed_within(10s));
    });

    Marks marks;
    std::optional<rt::Runtime> runtime(std::in_place, 1, 1);
    runtime->spawn(await_peer(Client::create().value(), peer.url(), c.awaited, marks));
    stalled.get_future().wait();
    for (int i = 0; i < 500 && !marks.waiting; ++i) std::this_thread::sleep_for(2ms);
    // Lets the coroutine reach its wait after the mark.
    std::this_thread::sleep_for(50ms);

    if (c.ending == Ending::Stopped) {
      runtime->shutdown();
      answer.set_value();
      // The wake-up reaches a runtime that runs nothing any more.
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(marks.gone);
      runtime.reset();
    } else {
      runtime.reset();
      EXPECT_TRUE(marks.gone) << "the waiting coroutine outlived its runtime";
      answer.set_value();
    }
    EXPECT_TRUE(marks.gone);
    EXPECT_FALSE(marks.resumed);
    EXPECT_TRUE(saw_close.get_future().get()) << "the client kept its connection after its last holder went";
    peer.join();
  }
}

}  // namespace
}  // namespace veltrani::http
