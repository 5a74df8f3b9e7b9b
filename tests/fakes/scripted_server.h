// A loopback HTTP/1.1 server that answers each request with the next
// scripted reply, byte for byte as scripted: the body goes out in the
// scripted chunks (chunked transfer coding, one flush per chunk), so a test
// decides exactly how a stream is cut. A reply can also stall: before its
// head, or after its last chunk without ending the body, so that a client
// waits in each phase of a request. Every request is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrani::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first value of a header, its name compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  // A "content-length" here sends the chunks unframed instead of chunked.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;
  // Wait this long before each chunk after the first.
  std::chrono::milliseconds gap{0};
  // Never send the head (the client waits for it).
  bool stall_before_head = false;
  // After the chunks, keep the body open (the client waits for more).
  bool stall_after_chunks = false;
};

// A reply of server-sent events: "text/event-stream", the body cut into
// pieces of `piece` bytes (0: one piece).
Reply sse_reply(std::string_view body, std::size_t piece = 0);
// An error answer with a JSON (or any) body.
Reply error_reply(int status, std::string body, std::string content_type = "application/json");

class ScriptedServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves from a thread of its own.
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}".
  std::string base_url() const;

  // Replies are used in order, one per request; without one left a request
  // gets 500 and a note in its body.
  void enqueue(Reply reply);
  // A standing reply for every request whose body holds `needle`, taken
  // before the queue and never used up: background calls (a session's
  // automatic title) then leave the queued replies to the calls under test.
  void answer_matching(std::string needle, Reply reply);

  // Decides a request's reply before the standing replies and the queue;
  // nothing leaves the request to them. Called on the server's thread.
  using Responder = std::function<std::optional<Reply>(const RecordedRequest&)>;
  void set_responder(Responder responder);

  std::vector<RecordedRequest> requests() const;
  // Waits until `count` requests have arrived (their bodies read).
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrani::fakes
