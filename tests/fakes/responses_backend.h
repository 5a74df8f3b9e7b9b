// The ChatGPT account's model API on loopback, on the scripted server: GET
// "{base}/models" answers the model list a test set (or scripted answers),
// POST "{base}/responses" records the body and replays scripted SSE
// streams cut where the test says. Like the real service it takes only the
// access tokens it knows: a test registers those the sign-in service
// issued, and any other bearer (stale, revoked, none) gets a real 401.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/scripted_server.h"

namespace veltrani::fakes {

// A Responses stream as the backend writes it: named events whose data
// repeats the name in "type".
class ResponsesStream {
 public:
  ResponsesStream& text(std::string_view delta);
  ResponsesStream& reasoning(std::string_view delta);
  ResponsesStream& function_call(std::string_view call_id, std::string_view name, std::string_view arguments,
                                 std::string_view space = "Veltrani");
  // Any event, its data as given.
  ResponsesStream& event(std::string_view name, std::string_view data);
  // "response.completed" with the usage; the stream ends there.
  std::string completed(std::uint64_t input_tokens = 12, std::uint64_t output_tokens = 7,
                        std::uint64_t cached_tokens = 0);
  // What was written so far, as a stream cut before completion.
  std::string cut() const { return out_; }

 private:
  std::string out_;
};

class ResponsesBackend {
 public:
  ResponsesBackend();
  ResponsesBackend(const ResponsesBackend&) = delete;
  ResponsesBackend& operator=(const ResponsesBackend&) = delete;

  // "http://127.0.0.1:{port}/backend-api".
  std::string api_base() const;

  void accept_token(std::string token);
  // From now on this token gets a 401, whatever the sign-in service says.
  void revoke_token(const std::string& token);
  // Asks the sign-in service about tokens not registered here. Called on
  // the server's thread.
  void set_token_check(std::function<bool(std::string_view)> live);

  // The standing answer of "/models": 200 with this body.
  void set_models(std::string body);
  // The next "/models" requests get these instead.
  void enqueue_models(Reply reply);
  // The next "/responses" requests get these, in order.
  void enqueue_response(Reply reply);
  void enqueue_stream(std::string_view sse, std::size_t piece = 0) { enqueue_response(sse_reply(sse, piece)); }
  // Every "/responses" request whose body holds `needle` gets this, ahead of
  // the queue: background work (titles, subjects) that races the turn.
  void answer_matching(std::string needle, Reply reply);

  // Requests whose target ends with `path` ("/models", "/responses").
  std::vector<RecordedRequest> requests(std::string_view path) const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return server_.wait_for_requests(count, timeout);
  }

  struct State;

 private:
  ScriptedServer server_;
  std::shared_ptr<State> state_;
};

}  // namespace veltrani::fakes
