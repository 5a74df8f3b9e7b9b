/*
 * Runs a knowledge-base server on the loopback address and remembers in a JSON record whether it
 * is on, its port and, when the secret store is not in use, its token. Operations on the running
 * handle take one lock first, and those that need the record read it again from disk under that
 * lock. Starting and token changes alter this copy in memory, and the calling operation then saves
 * it.
 */
#include "api/kb/kb.h"

#include <fmt/format.h>

#include <utility>

#include "core/fsio.h"
#include "core/secret.h"
#include "logging/log.h"

namespace veltrani::api::kb_mcp {

namespace {

using core::Json;
using kb::server::KbHandle;

constexpr std::string_view kLoopback = "127.0.0.1";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A missing key, or a null port or token, leaves the default. A wrong type, a null "enabled" or a
// repeated key rejects the whole record.
std::optional<KbRecord> read_record(const Json& value) {
  if (!value.is_object() || core::json::first_repeated_key(value)) return std::nullopt;
  KbRecord record;
  if (auto it = value.find("enabled"); it != value.end()) {
    if (!it->is_boolean()) return std::nullopt;
    record.enabled = it->get<bool>();
  }
  if (auto it = value.find("port"); it != value.end() && !it->is_null()) {
    // The range is checked at 64 bits, before the cast: 65536 would otherwise wrap to port 0.
    // Negative and fractional numbers are not unsigned and are refused as well.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) return std::nullopt;
    record.port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  if (auto it = value.find("token"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    record.token = it->get<std::string>();
  }
  return record;
}

KbError failure(std::string text) { return KbError{KbError::Kind::Failure, std::move(text)}; }

}  // namespace

// Falls back to the defaults as a whole, so a record with a bad port does not count as enabled
// either.
KbRecord parse_record(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return KbRecord{};
  return read_record(*parsed).value_or(KbRecord{});
}

std::string record_text(const KbRecord& record) {
  Json value = {{"enabled", record.enabled}};
  if (record.port) value["port"] = *record.port;
  if (record.token) value["token"] = *record.token;
  // A record of a boolean, a number and a string always dumps.
  return core::dump_pretty(value).value_or("{}");
}

std::expected<std::string, KbError> mint_token(core::RandomSource& random) {
  auto secret = core::Secret::random_32(random);
  if (!secret) return std::unexpected(failure("could not mint a token: " + secret.error().message()));
  return std::string(kTokenPrefix) + secret->expose();
}

// Accepts exactly the prefix followed by 64 lower-case hex digits; upper-case digits are refused.
bool well_formed_token(std::string_view token) {
  if (!token.starts_with(kTokenPrefix) || token.size() != kTokenPrefix.size() + 64) return false;
  for (char c : token.substr(kTokenPrefix.size())) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

// A missing or unreadable file counts as the default record, which load() does not report as an
// error.
KbRecord KbMcp::load() const {
  auto text = core::fsio::read_file(record_path_);
  if (!text) return KbRecord{};
  return parse_record(*text);
}

std::expected<void, KbError> KbMcp::save(const KbRecord& record) const {
  auto written = core::fsio::atomic_write_secret(record_path_, record_text(record));
  if (!written) return std::unexpected(failure("could not save the integration settings: " + written.error().message()));
  return {};
}

// With the secret store in use, its token wins and a failed read is an error. If the store holds
// none, the record's token still counts, so one written there earlier is found and moves into the
// store when start_locked calls keep_token.
std::expected<std::optional<std::string>, KbError> KbMcp::token(const KbRecord& record) const {
  if (secrets_.in_use()) {
    auto stored = secrets_.get(kTokenAccount);
    if (!stored) return std::unexpected(failure(stored.error().message()));
    if (*stored) return std::optional<std::string>((*stored)->expose());
  }
  return record.token;
}

std::expected<void, KbError> KbMcp::keep_token(KbRecord& record, const std::string& token) const {
  if (secrets_.in_use()) {
    auto kept = secrets_.set(kTokenAccount, token);
    if (!kept) return std::unexpected(failure(kept.error().message()));
    // Clears the copy in the record, so that the caller's next save leaves no token in the file.
    record.token.reset();
  } else {
    record.token = token;
  }
  return {};
}

// While enabled, the port is the one the server listens on, or the remembered one if it is not
// running. While disabled, url, port and token are null.
Json KbMcp::status_of(const KbRecord& record, const Inner& inner) const {
  std::optional<std::uint16_t> port;
  if (record.enabled) port = inner.running ? std::optional<std::uint16_t>(inner.running->port()) : record.port;
  Json token = nullptr;
  if (record.enabled) {
    // The local variable hides the method of the same name, hence this->. A token that cannot be
    // read shows as null and does not fail the status.
    if (auto stored = this->token(record); stored && *stored) token = **stored;
  }
  Json status = Json::object();
  status["enabled"] = record.enabled;
  status["running"] = inner.running.has_value();
  status["url"] = port ? Json(fmt::format("http://127.0.0.1:{}/mcp", *port)) : Json(nullptr);
  status["port"] = port ? Json(*port) : Json(nullptr);
  status["token"] = std::move(token);
  status["portChanged"] = inner.port_changed;
  status["error"] = inner.last_error ? Json(*inner.last_error) : Json(nullptr);
  return status;
}

// The caller must hold the lock, and must save the record afterwards, since port and token may
// have changed. After a failure inner.running is empty, even if a server ran before: the old one
// is stopped first and the new handle is stored only at the end.
rt::Task<std::expected<void, KbError>> KbMcp::start_locked(Inner& inner, KbRecord& record) {
  if (inner.running) {
    // The slot is emptied before the wait. The old server has to be gone before the start below,
    // which usually asks for the same port.
    KbHandle old = std::move(*inner.running);
    inner.running.reset();
    co_await KbHandle::shutdown(std::move(old));
  }
  auto stored = token(record);
  if (!stored) co_return std::unexpected(stored.error());
  std::string token_text;
  if (*stored && well_formed_token(**stored)) {
    token_text = **stored;
  } else {
    // A token of another form (an old one, one edited by hand) is replaced:
    // the gate must only ever hold a full-strength secret.
    auto minted = mint_token(*random_);
    if (!minted) co_return std::unexpected(minted.error());
    token_text = std::move(*minted);
  }
  bool port_changed = false;
  // Port 0 lets the system choose a free one.
  std::uint16_t first_port = record.port.value_or(0);
  std::string host(kLoopback);
  core::Secret secret = core::Secret::from_text(token_text);
  auto started = co_await kb::server::start(std::move(host), first_port, std::move(secret), source_);
  // A second try makes sense only for a remembered port; without one, the first try already used
  // port 0.
  if (!started && record.port) {
    logging::warn(kb::server::kLogTarget, "remembered port unavailable; choosing a new one",
                  {{"port", *record.port}, {"error", started.error().message()}});
    port_changed = true;
    std::string any_host(kLoopback);
    // The first secret was moved into the failed call, so another is made from the same text and
    // clients can keep their token.
    core::Secret again = core::Secret::from_text(token_text);
    started = co_await kb::server::start(std::move(any_host), 0, std::move(again), source_);
  }
  if (!started) co_return std::unexpected(KbError{KbError::Kind::StartFailure, started.error().message()});
  KbHandle handle = std::move(*started);
  // Taken from the handle, because after a request for port 0 only the handle knows the real
  // number.
  record.port = handle.port();
  if (auto kept = keep_token(record, token_text); !kept) co_return std::unexpected(kept.error());
  inner.running.emplace(std::move(handle));
  inner.port_changed = port_changed;
  inner.last_error.reset();
  co_return std::expected<void, KbError>{};
}

// Holds a shared pointer so that the object outlives the waits of the coroutine. A failed start is
// logged and kept for the status, but the record on disk stays enabled, so the next boot tries
// again.
rt::Task<void> KbMcp::boot(std::shared_ptr<KbMcp> self) {
  if (!self->load().enabled) co_return;
  auto guard = co_await self->lock_.lock();
  // Read again under the lock: a "turn off" that came in meanwhile holds.
  KbRecord record = self->load();
  if (!record.enabled) co_return;
  auto started = co_await self->start_locked(self->inner_, record);
  if (started) {
    if (auto saved = self->save(record); !saved) {
      logging::warn(kApiTarget, "knowledge-base record could not be saved", {{"error", saved.error().message()}});
    }
  } else {
    logging::warn(kApiTarget, "knowledge-base server did not start", {{"error", started.error().message()}});
    self->inner_.last_error = started.error().message();
  }
}

// Turning on a server that already runs restarts it, on the remembered port if that can be bound
// again and with the same token if it is well formed.
rt::Task<std::expected<core::Json, KbError>> KbMcp::set_enabled(bool on) {
  auto guard = co_await lock_.lock();
  KbRecord record = load();
  record.enabled = on;
  if (!on) {
    if (inner_.running) {
      KbHandle old = std::move(*inner_.running);
      inner_.running.reset();
      co_await KbHandle::shutdown(std::move(old));
    }
    inner_.port_changed = false;
    inner_.last_error.reset();
    if (auto saved = save(record); !saved) co_return std::unexpected(saved.error());
    co_return status_of(record, inner_);
  }
  auto started = co_await start_locked(inner_, record);
  if (!started) {
    inner_.last_error = started.error().message();
    // Unlike at boot, a failed start is saved as off, so the next boot does not repeat it. The
    // start error is returned only after that save; if the save fails too, its error is the one
    // returned.
    record.enabled = false;
  }
  if (auto saved = save(record); !saved) co_return std::unexpected(saved.error());
  if (!started) co_return std::unexpected(started.error());
  co_return status_of(record, inner_);
}

rt::Task<std::expected<core::Json, KbError>> KbMcp::rotate_token() {
  auto guard = co_await lock_.lock();
  KbRecord record = load();
  if (!record.enabled) co_return std::unexpected(KbError::disabled());
  auto minted = mint_token(*random_);
  if (!minted) co_return std::unexpected(minted.error());
  // The new token is stored and saved before the server takes it over. If either step fails, the
  // running server goes on accepting the old one.
  if (auto kept = keep_token(record, *minted); !kept) co_return std::unexpected(kept.error());
  if (auto saved = save(record); !saved) co_return std::unexpected(saved.error());
  // Swapped in the running server without a restart, so port and url stay as they are.
  if (inner_.running) inner_.running->set_token(core::Secret::from_text(*minted));
  co_return status_of(record, inner_);
}

// Waits for the lock, so a status asked for during a start answers with its outcome.
rt::Task<core::Json> KbMcp::status() {
  auto guard = co_await lock_.lock();
  KbRecord record = load();
  co_return status_of(record, inner_);
}

// Stops the server but leaves the record alone, so one that was enabled starts again at the next
// boot.
rt::Task<void> KbMcp::shutdown() {
  auto guard = co_await lock_.lock();
  if (!inner_.running) co_return;
  KbHandle old = std::move(*inner_.running);
  inner_.running.reset();
  co_await KbHandle::shutdown(std::move(old));
}

}  // namespace veltrani::api::kb_mcp
