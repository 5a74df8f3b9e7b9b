/*
 * Scripts the model API for tests: it builds server-sent event streams and answers HTTP requests
 * from queues, standing replies and body matches. A test fills the shared state through the
 * setters, while the scripted server passes each request to the responder, which checks the bearer
 * token first and picks a reply second. One mutex guards the state, because the setters and the
 * responder may run on different threads. Stream builders append to a buffer and chain; the
 * finished text becomes a reply body.
 */
#include "fakes/responses_backend.h"

#include "core/json.h"

namespace veltrani::fakes {

namespace {

using core::Json;

// The blank line made by the last two newlines ends the event; without it a reader would join it
// with the next one.
std::string sse(std::string_view name, const Json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

ResponsesStream& ResponsesStream::text(std::string_view delta) {
  out_ += sse("response.output_text.delta",
              Json{{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 0}, {"delta", delta}});
  return *this;
}

ResponsesStream& ResponsesStream::reasoning(std::string_view delta) {
  out_ += sse("response.reasoning_summary_text.delta",
              Json{{"type", "response.reasoning_summary_text.delta"}, {"item_id", "rs_1"}, {"delta", delta}});
  return *this;
}

ResponsesStream& ResponsesStream::function_call(std::string_view call_id, std::string_view name,
                                                std::string_view arguments, std::string_view space) {
  // The item id is fixed, so several calls in one stream differ by `call_id`, not by "id".
  Json item{{"type", "function_call"}, {"id", "fc_1"}, {"call_id", call_id}, {"name", name}};
  // An empty `space` leaves the key out altogether instead of sending an empty namespace.
  if (!space.empty()) item["namespace"] = space;
  item["arguments"] = arguments;
  out_ += sse("response.output_item.done", Json{{"type", "response.output_item.done"}, {"item", std::move(item)}});
  return *this;
}

ResponsesStream& ResponsesStream::event(std::string_view name, std::string_view data) {
  // The data goes behind a single "data: " prefix, so it must be one line: a newline inside it
  // would start a new SSE field.
  out_ += "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
  return *this;
}

std::string ResponsesStream::completed(std::uint64_t input_tokens, std::uint64_t output_tokens,
                                       std::uint64_t cached_tokens) {
  Json usage{{"input_tokens", input_tokens},
             {"input_tokens_details", {{"cached_tokens", cached_tokens}}},
             {"output_tokens", output_tokens}};
  Json response{{"id", "resp_1"}, {"status", "completed"}, {"error", nullptr}, {"usage", std::move(usage)}};
  // The final event is added to a copy, so the builder keeps its unfinished text and a later cut()
  // still gives the stream without completion.
  return out_ + sse("response.completed", Json{{"type", "response.completed"}, {"response", std::move(response)}});
}

struct ResponsesBackend::State {
  mutable std::mutex mutex;
  std::set<std::string> tokens;
  std::set<std::string> revoked;
  std::function<bool(std::string_view)> live;
  std::string models = R"({"models":[]})";
  std::deque<Reply> model_replies;
  std::deque<Reply> responses;
  std::vector<std::pair<std::string, Reply>> matching;

  // Revocation is looked at first and beats both registration and the callback. A missing header
  // or another scheme is refused at once.
  bool known(const RecordedRequest& request) {
    const auto auth = request.header("authorization");
    if (!auth || !auth->starts_with("Bearer ")) return false;
    const std::string token = auth->substr(7);
    std::function<bool(std::string_view)> check;
    {
      // The callback is copied under the lock and called after it is released, so a check that
      // calls back into this backend cannot deadlock on the mutex.
      std::lock_guard lock(mutex);
      if (revoked.contains(token)) return false;
      if (tokens.contains(token)) return true;
      check = live;
    }
    return check && check(token);
  }

  std::optional<Reply> answer(const RecordedRequest& request) {
    // known() takes the same non-recursive mutex, so it has to run before the lock below.
    if (!known(request)) return error_reply(401, R"({"detail":"Could not validate your credentials"})");
    std::lock_guard lock(mutex);
    // Without a '?' find() gives npos and the whole target stays; "/backend-api/models?v=1"
    // becomes "/backend-api/models".
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    auto next = [](std::deque<Reply>& queue) -> std::optional<Reply> {
      if (queue.empty()) return std::nullopt;
      Reply r = std::move(queue.front());
      queue.pop_front();
      return r;
    };
    if (request.method == "GET" && path.ends_with("/models")) {
      if (auto r = next(model_replies)) return r;
      return error_reply(200, models);
    }
    if (request.method == "POST" && path.ends_with("/responses")) {
      // The first needle added wins. Its reply is copied, not used up, and the queue stays as it
      // was. An empty needle matches every body.
      for (const auto& [needle, reply] : matching) {
        if (request.body.find(needle) != std::string::npos) return reply;
      }
      if (auto r = next(responses)) return r;
      return error_reply(500, R"({"detail":"no scripted stream left"})");
    }
    return error_reply(404, R"({"detail":"Not Found"})");
  }
};

ResponsesBackend::ResponsesBackend() : state_(std::make_shared<State>()) {
  // The responder holds its own reference to the state and not `this`, so the state lives as long
  // as the responder does.
  server_.set_responder([state = state_](const RecordedRequest& request) { return state->answer(request); });
}

std::string ResponsesBackend::api_base() const { return server_.base_url() + "/backend-api"; }

void ResponsesBackend::accept_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->tokens.insert(std::move(token));
}

void ResponsesBackend::revoke_token(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->tokens.erase(token);
  // The token is remembered as revoked, not just dropped, since the callback could otherwise still
  // accept it.
  state_->revoked.insert(token);
}

void ResponsesBackend::set_token_check(std::function<bool(std::string_view)> live) {
  std::lock_guard lock(state_->mutex);
  state_->live = std::move(live);
}

void ResponsesBackend::set_models(std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->models = std::move(body);
}

void ResponsesBackend::enqueue_models(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->model_replies.push_back(std::move(reply));
}

void ResponsesBackend::answer_matching(std::string needle, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->matching.emplace_back(std::move(needle), std::move(reply));
}

void ResponsesBackend::enqueue_response(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->responses.push_back(std::move(reply));
}

std::vector<RecordedRequest> ResponsesBackend::requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    const std::string_view target = std::string_view(r.target).substr(0, r.target.find('?'));
    // `target` points into `r`, so the test comes before the move.
    if (target.ends_with(path)) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace veltrani::fakes
