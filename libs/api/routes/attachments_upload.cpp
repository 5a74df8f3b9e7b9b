// The upload: the handler reads the multipart body as it arrives and hands
// each part, piece by piece, to a writer on the blocking pool that fills one
// attach batch. At most eight messages wait between them, so a slow disk
// slows the reading of the body instead of filling memory.

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "api/routes/attachments.h"
#include "api/routes/chats.h"
#include "api/state.h"
#include "platform/http_server/multipart.h"
#include "platform/rt/blocking.h"
#include "platform/rt/channel.h"
#include "platform/rt/semaphore.h"
#include "store/attachstore/names.h"

namespace veltrani::api::routes::attachments {

namespace {

namespace as = store::attachstore;

constexpr std::size_t kInFlight = 8;

// The bounded channel between handler and writer: the handler waits for
// room without holding a thread, the writer waits for messages on its own.
class Pipe {
 public:
  // False when the writer has already ended (the message is dropped).
  static rt::Task<bool> send(std::shared_ptr<Pipe> pipe, Msg msg) {
    if (pipe->writer_gone()) co_return false;
    auto permit = co_await pipe->room_.acquire();
    {
      std::lock_guard lock(pipe->mu_);
      if (pipe->gone_ || pipe->closed_) co_return false;
      pipe->queue_.emplace_back(std::move(msg), std::move(permit));
    }
    pipe->ready_.notify_one();
    co_return true;
  }

  // The next message; none once the handler closed the channel and all was
  // taken.
  std::optional<Msg> recv() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Msg msg = std::move(queue_.front().first);
    queue_.pop_front();  // gives the permit back: room for the next send
    return msg;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The writer's end: what is queued is dropped, and every send fails.
  void hang_up() {
    std::deque<std::pair<Msg, rt::Semaphore::Permit>> dropped;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      dropped.swap(queue_);
    }
  }

  bool writer_gone() const {
    std::lock_guard lock(mu_);
    return gone_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::pair<Msg, rt::Semaphore::Permit>> queue_;
  rt::Semaphore room_{kInFlight};
  bool closed_ = false;
  bool gone_ = false;
};

// Closes the channel however the handler ends, so that a writer never waits
// for a body nobody reads any more; without an End that means discarding.
struct Closer {
  std::shared_ptr<Pipe> pipe;
  ~Closer() { pipe->close(); }
};

struct WriterResult {
  std::expected<Outcome, ApiError> result = std::unexpected(ApiError());
  std::uint64_t parts_seen = 0;
  std::optional<std::string> failed;  // the job did not run to its end
};

// Tells whether the body reader gave up because the body passed the route's
// limit, which the multipart layer's errors do not say.
class LimitWatch final : public http::server::BodyReader {
 public:
  explicit LimitWatch(std::shared_ptr<http::server::BodyReader> inner) : inner_(std::move(inner)) {}
  rt::Task<std::expected<std::optional<std::string>, http::server::BodyError>> next() override {
    auto piece = co_await inner_->next();
    if (!piece && piece.error().kind == http::server::BodyError::Kind::TooLarge) too_large = true;
    co_return piece;
  }
  bool too_large = false;

 private:
  std::shared_ptr<http::server::BodyReader> inner_;
};

ApiError multipart_error(const http::server::MultipartError& error, bool too_large) {
  if (too_large) return ApiError::coded(400, "cap_exceeded", "the upload is larger than one attach action allows");
  return ApiError::message(400, "bad multipart body: " + error.message());
}

ApiError bad_member_path() {
  return ApiError::coded(400, "bad_path",
                         "a folder member's path must be relative (folder/sub/file) with no '..', drive or absolute part");
}

// The fill step: the parts as they come, until the handler's End.
std::expected<void, ApiError> write_parts(Pipe& pipe, as::Batch& batch, std::uint64_t& parts_seen) {
  for (;;) {
    auto msg = pipe.recv();
    if (!msg) return std::unexpected(ApiError::message(400, "the upload broke off"));
    if (auto* begin = std::get_if<Msg::Begin>(&msg->value)) {
      ++parts_seen;
      std::optional<std::string_view> declared;
      if (begin->declared_type) declared = *begin->declared_type;
      auto begun = begin->member ? batch.upload_begin_member(begin->name, declared)
                                 : batch.upload_begin(begin->name, declared);
      if (!begun) return std::unexpected(ApiError::from_store(begun.error()));
    } else if (auto* chunk = std::get_if<Msg::Chunk>(&msg->value)) {
      if (auto put = batch.upload_chunk(chunk->bytes); !put) return std::unexpected(ApiError::from_store(put.error()));
    } else if (std::holds_alternative<Msg::Abort>(msg->value)) {
      return std::unexpected(ApiError::message(400, "the upload broke off"));
    } else {
      return {};
    }
  }
}

// Sends every wanted part to the writer. The stored failure, if any; none
// also when the writer ended early (its own result is the answer).
rt::Task<std::optional<ApiError>> stream_parts(std::shared_ptr<Pipe> pipe, std::shared_ptr<LimitWatch> body,
                                               std::string boundary) {
  http::server::MultipartReader reader(body, std::move(boundary));
  for (;;) {
    auto head = co_await reader.next_part();
    if (!head) co_return multipart_error(head.error(), body->too_large);
    if (!*head) break;
    const http::server::PartHead& part = **head;
    if (part.name != "file" && part.name != "folderFile") continue;
    const bool member = part.name == "folderFile";
    std::string name = part.filename ? *part.filename : std::string("file");
    if (member && !as::upload_relative(name)) co_return bad_member_path();
    std::optional<std::string> declared;
    if (!part.content_type.empty()) declared = part.content_type;
    Msg begin{Msg::Begin{std::move(name), std::move(declared), member}};
    auto sent = co_await Pipe::send(pipe, std::move(begin));
    if (!sent) co_return std::nullopt;
    for (;;) {
      auto piece = co_await reader.read();
      if (!piece) co_return multipart_error(piece.error(), body->too_large);
      if (!*piece) break;
      Msg chunk{Msg::Chunk{std::move(**piece)}};
      auto delivered = co_await Pipe::send(pipe, std::move(chunk));
      if (!delivered) co_return std::nullopt;
    }
  }
  Msg end{Msg::End{}};
  auto ended = co_await Pipe::send(pipe, std::move(end));
  (void)ended;
  co_return std::nullopt;
}

}  // namespace

rt::Task<Reply> upload(Call& call) {
  auto state = call.state;
  const std::string id(call.capture("id"));
  auto content_type = call.request.headers.get("content-type");
  auto boundary = content_type ? http::server::multipart_boundary(*content_type) : std::nullopt;
  if (!boundary || !call.request.reader) {
    co_return http::server::Response::text(400, "the request body must be multipart/form-data with a boundary");
  }
  auto body = std::make_shared<LimitWatch>(call.request.reader);

  auto load = [state, id] { return api::chats::load_session(*state, id); };
  auto record = co_await rt::spawn_blocking(std::move(load));
  if (!record) co_return std::unexpected(std::move(record.error()));

  auto pipe = std::make_shared<Pipe>();
  rt::BoundedChannel<WriterResult> done(1);
  auto writer = [state, id, pipe, done]() mutable {
    WriterResult out;
    try {
      Fill fill = [&](as::Batch& batch) { return write_parts(*pipe, batch, out.parts_seen); };
      out.result = run_batch(*state, id, attach_caps(), fill);
    } catch (const std::exception& e) {
      out.failed = e.what();
    }
    pipe->hang_up();
    done.try_send(std::move(out));
  };
  auto pool = co_await rt::blocking_pool();
  rt::post_blocking(pool, std::move(writer));

  std::optional<ApiError> failure;
  {
    Closer closer{pipe};
    failure = co_await stream_parts(pipe, body, std::move(*boundary));
    if (failure) {
      Msg abort{Msg::Abort{}};
      auto aborted = co_await Pipe::send(pipe, std::move(abort));
      (void)aborted;
    }
  }
  auto finished = co_await done.recv();
  if (failure) co_return std::unexpected(std::move(*failure));
  if (!finished) co_return std::unexpected(ApiError::message(500, "attach failed: background task failed"));
  if (finished->failed) co_return std::unexpected(ApiError::message(500, "attach failed: " + *finished->failed));
  if (!finished->result) co_return std::unexpected(std::move(finished->result.error()));
  if (finished->parts_seen == 0) {
    co_return std::unexpected(ApiError::message(400, "no `file` or `folderFile` parts in the upload"));
  }
  co_return respond(*state, id, *finished->result, std::nullopt);
}

}  // namespace veltrani::api::routes::attachments
