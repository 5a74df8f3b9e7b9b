// The upload: the handler reads the multipart body as it arrives and hands
// each part, piece by piece, to the action's batch, one blocking job per
// store step. Only the task waits for the client; a piece is written before
// the next is read, so a slow disk slows the reading of the body instead of
// filling memory, and a stalled client holds the session's attach lock but
// no thread of the blocking pool.

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "api/routes/attachments.h"
#include "api/routes/chats.h"
#include "api/state.h"
#include "platform/http_server/multipart.h"
#include "platform/rt/blocking.h"
#include "store/attachstore/names.h"

namespace veltrani::api::routes::attachments {

namespace {

namespace as = store::attachstore;

// What the jobs of one upload share. The lock goes last, after the batch
// (and its folder): a job still running when the handler is given up keeps
// both until it ends.
struct Action {
  rt::AsyncMutex::Guard held;
  std::optional<Opened> opened;
};

ApiError job_failed(const std::exception& e) { return ApiError::message(500, std::string("attach failed: ") + e.what()); }

// Runs `step` on the batch on the blocking pool; a store error is the
// answer. Not a coroutine: the step is moved into the job before it returns.
template <class Step>
rt::Task<std::optional<ApiError>> on_batch(std::shared_ptr<Action> action, Step step) {
  auto job = [action, step = std::move(step)]() mutable -> std::optional<ApiError> {
    try {
      auto done = step(action->opened->batch);
      if (!done) return ApiError::from_store(done.error());
      return std::nullopt;
    } catch (const std::exception& e) {
      return job_failed(e);
    }
  };
  return rt::spawn_blocking(std::move(job));
}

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

// One wanted part, begun and written to its end.
rt::Task<std::optional<ApiError>> write_part(std::shared_ptr<Action> action, http::server::MultipartReader& reader,
                                             const LimitWatch& body, std::string name,
                                             std::optional<std::string> declared, bool member) {
  auto begin = [name = std::move(name), declared = std::move(declared), member](as::Batch& batch) {
    std::optional<std::string_view> type;
    if (declared) type = *declared;
    return member ? batch.upload_begin_member(name, type) : batch.upload_begin(name, type);
  };
  auto begun = co_await on_batch(action, std::move(begin));
  if (begun) co_return begun;
  for (;;) {
    auto piece = co_await reader.read();
    if (!piece) co_return multipart_error(piece.error(), body.too_large);
    if (!*piece) co_return std::nullopt;
    auto chunk = [bytes = std::move(**piece)](as::Batch& batch) { return batch.upload_chunk(bytes); };
    auto written = co_await on_batch(action, std::move(chunk));
    if (written) co_return written;
  }
}

// Every wanted part of the body into the batch; the count of parts seen.
rt::Task<std::expected<std::uint64_t, ApiError>> write_parts(std::shared_ptr<Action> action,
                                                             std::shared_ptr<LimitWatch> body, std::string boundary) {
  http::server::MultipartReader reader(body, std::move(boundary));
  std::uint64_t parts_seen = 0;
  for (;;) {
    auto head = co_await reader.next_part();
    if (!head) co_return std::unexpected(multipart_error(head.error(), body->too_large));
    if (!*head) co_return parts_seen;
    const http::server::PartHead& part = **head;
    if (part.name != "file" && part.name != "folderFile") continue;
    const bool member = part.name == "folderFile";
    std::string name = part.filename ? *part.filename : std::string("file");
    if (member && !as::upload_relative(name)) co_return std::unexpected(bad_member_path());
    std::optional<std::string> declared;
    if (!part.content_type.empty()) declared = part.content_type;
    ++parts_seen;
    auto writing = write_part(action, reader, *body, std::move(name), std::move(declared), member);
    auto failed = co_await std::move(writing);
    if (failed) co_return std::unexpected(std::move(*failed));
  }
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

  auto held = co_await lock_session(state, id);
  auto action = std::make_shared<Action>(Action{std::move(held), std::nullopt});
  auto open = [state, id, action]() -> std::optional<ApiError> {
    try {
      auto opened = open_batch(*state, id, attach_caps());
      if (!opened) return std::move(opened.error());
      action->opened.emplace(std::move(*opened));
      return std::nullopt;
    } catch (const std::exception& e) {
      return job_failed(e);
    }
  };
  auto not_opened = co_await rt::spawn_blocking(std::move(open));
  if (not_opened) co_return std::unexpected(std::move(*not_opened));

  auto writing = write_parts(action, body, std::move(*boundary));
  auto parts = co_await std::move(writing);
  std::expected<Outcome, ApiError> result = std::unexpected(ApiError());
  if (parts) {
    auto close = [state, id, action]() -> std::expected<Outcome, ApiError> {
      try {
        Opened opened = std::move(*action->opened);
        action->opened.reset();
        return close_batch(*state, id, std::move(opened));
      } catch (const std::exception& e) {
        return std::unexpected(job_failed(e));
      }
    };
    result = co_await rt::spawn_blocking(std::move(close));
  } else {
    result = std::unexpected(std::move(parts.error()));
  }
  // A batch not committed is deleted with its folder, which is the pool's
  // work; the lock goes with it.
  auto drop = [action = std::move(action)]() mutable { action.reset(); };
  co_await rt::spawn_blocking(std::move(drop));

  if (!result) co_return std::unexpected(std::move(result.error()));
  if (*parts == 0) co_return std::unexpected(ApiError::message(400, "no `file` or `folderFile` parts in the upload"));
  co_return respond(*state, id, *result, std::nullopt);
}

}  // namespace veltrani::api::routes::attachments
