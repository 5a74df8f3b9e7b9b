// KbMcp: the knowledge-base integration as the core holds it. It knows
// whether the learner switched the server on, which loopback port it last
// bound and where its bearer token is kept, and it owns the running server.
// The switch, the port and (without a keychain) the token live in
// "kb-mcp.json" in the data folder, written owner-only; with a keychain the
// token is its item "kb-mcp/token".
//
// Every change, and the status, goes through one asynchronous lock, so that
// starting, stopping, re-keying and reporting never interleave; a stop
// inside it takes at most the server's 3-second bound.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/random.h"
#include "kb/server/handler.h"
#include "kb/server/server.h"
#include "kb/source.h"
#include "platform/rt/mutex.h"
#include "platform/rt/task.h"
#include "store/secrets/secret_store.h"

namespace veltrani::api::kb_mcp {

inline constexpr std::string_view kRecordFile = "kb-mcp.json";
inline constexpr std::string_view kTokenAccount = "kb-mcp/token";
inline constexpr std::string_view kTokenPrefix = "vel_";
inline constexpr std::string_view kApiTarget = "veltrani_api::kb";

struct KbRecord {
  bool enabled = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;  // only without a keychain
  friend bool operator==(const KbRecord&, const KbRecord&) = default;
};

// Any fault (missing, unreadable, broken JSON, a repeated key, a wrong
// type, a port beyond 65535) reads as the default record.
KbRecord parse_record(std::string_view text);
// Two-space indent, "enabled", then "port" and "token" when present, no
// final line feed.
std::string record_text(const KbRecord& record);

struct KbError {
  enum class Kind { Disabled, Failure, StartFailure };
  Kind kind = Kind::Failure;
  std::string text;

  static KbError disabled() { return KbError{Kind::Disabled, "the knowledge-base integration is off"}; }
  const std::string& message() const { return text; }
};

// "vel_" and 64 lower-case hexadecimal characters.
std::expected<std::string, KbError> mint_token(core::RandomSource& random = core::system_random());
// Only a token of exactly that form is used as it is.
bool well_formed_token(std::string_view token);

// What only the lock's holder touches.
struct Inner {
  std::optional<std::string> last_error;
  std::optional<kb::server::KbHandle> running;
  bool port_changed = false;
};

class KbMcp {
 public:
  KbMcp(std::filesystem::path record_path, std::shared_ptr<const kb::KnowledgeSource> source,
        store::SecretStore secrets, core::RandomSource& random = core::system_random())
      : record_path_(std::move(record_path)), source_(std::move(source)), secrets_(std::move(secrets)), random_(&random) {}

  KbRecord load() const;
  std::expected<void, KbError> save(const KbRecord& record) const;
  // The stored token: the keychain's item, else the record's.
  std::expected<std::optional<std::string>, KbError> token(const KbRecord& record) const;
  // Into the keychain (and out of the record) when one is in use, else
  // into the record.
  std::expected<void, KbError> keep_token(KbRecord& record, const std::string& token) const;
  // {"enabled", "running", "url", "port", "token", "portChanged", "error"}.
  core::Json status_of(const KbRecord& record, const Inner& inner) const;

  // Run once at core start: starts the server when the record says so.
  static rt::Task<void> boot(std::shared_ptr<KbMcp> self);
  rt::Task<std::expected<core::Json, KbError>> set_enabled(bool on);
  rt::Task<std::expected<core::Json, KbError>> rotate_token();
  // The status object, under the lock.
  rt::Task<core::Json> status();
  // Stops the running server; the record is not touched.
  rt::Task<void> shutdown();
  // The common start; the caller holds the lock and saves the record.
  rt::Task<std::expected<void, KbError>> start_locked(Inner& inner, KbRecord& record);

 private:
  std::filesystem::path record_path_;
  std::shared_ptr<const kb::KnowledgeSource> source_;
  store::SecretStore secrets_;
  core::RandomSource* random_;
  rt::AsyncMutex lock_;
  Inner inner_;
};

}  // namespace veltrani::api::kb_mcp
