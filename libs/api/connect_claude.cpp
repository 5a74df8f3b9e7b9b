/*
 * Holds the connection's configuration, state and everyday commands, apart from the install and
 * sign-in steps. A refresh checks the program's bytes against the pinned checksum, then its
 * version, then its login, and stores all the answers under one lock. status_json and the atomic
 * availability flag are both derived from that stored state, so code that changes install_ok or
 * connected has to recompute the flag. Slow work such as hashing or deleting a folder runs on a
 * blocking thread, with no mutex held while waiting. The coroutines call shared_from_this, so the
 * object must be owned by a shared_ptr.
 */
#include "api/connect_claude.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "bridge/env.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "platform/rt/sleep.h"

namespace veltrani::api {

namespace fs = std::filesystem;

// A key that cannot be read from the packets with this fingerprint leaves signing_key null,
// replacing an earlier one; signed_platform_entry then refuses to install.
void ConnectClaudeConfig::pin_signing_key(std::string_view key_block, std::string_view fingerprint) {
  auto key = bridge::release::ReleaseSigningKey::from_packets(key_block, fingerprint);
  signing_key = key ? std::make_shared<const bridge::release::ReleaseSigningKey>(std::move(*key)) : nullptr;
}

// Each variable is handled separately: one that is unset or fails its test leaves the configured
// value as it was.
void ConnectClaudeConfig::apply_env_override() {
  const char* value = std::getenv("VELTRANI_CLI_SHA256");
  if (value && core::utf8::is_valid(value)) pinned_checksum = value;
  // Only a plain version text: it names a folder under "cli".
  const char* version = std::getenv("VELTRANI_CLI_VERSION");
  // A string_view must not be built from a null pointer, so an unset variable becomes an empty
  // view, which the test below rejects.
  const std::string_view v = version ? std::string_view(version) : std::string_view();
  // The allowed characters leave out both slashes, so the text stays one path component.
  // "1.2.3-beta+4" passes; ".hidden" fails on its first character and "1..2" on the double dot.
  const bool plain = !v.empty() && v.size() <= 64 && v.front() != '.' && v.find("..") == std::string_view::npos &&
                     std::ranges::all_of(v, [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                              c == '-' || c == '+';
                     });
  if (plain) pinned_version = std::string(v);
}

// Downloading becomes an object with its byte counts, the other kinds plain strings. The total is
// null until a usable Content-Length is known.
core::Json ConnectPhase::to_json() const {
  switch (kind) {
    case Kind::Downloading:
      return core::Json{{"downloading",
                         core::Json{{"received", received}, {"total", total ? core::Json(*total) : core::Json(nullptr)}}}};
    case Kind::Verifying: return "verifying";
    case Kind::WaitingForSignIn: return "waiting-for-sign-in";
  }
  return nullptr;
}

namespace {

// Falls back to default options if the custom ones are refused. The result may still be null,
// which get() reports as an error.
std::shared_ptr<const http::Client> make_client() {
  http::ClientOptions options;
  options.user_agent = "veltrani/0.1.0";
  auto client = http::Client::create(options);
  if (!client) client = http::Client::create();
  return client ? std::make_shared<const http::Client>(std::move(*client)) : nullptr;
}

core::Json text_or_null(const std::optional<std::string>& text) { return text ? core::Json(*text) : core::Json(nullptr); }

// Hex digits compared without white space or letter case.
std::string squeezed_lower(std::string_view text) {
  std::string out;
  for (char c : text) {
    // White space is dropped wherever it stands, so "AB 12" followed by a newline becomes "ab12".
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The file's identity and its SHA-256, or nothing when it cannot be read.
struct Hashed {
  std::string identity;
  std::string digest;
};
// Reads in 64 KiB pieces, so memory use does not grow with the program's size. It blocks, so
// coroutines call it through spawn_blocking.
std::optional<Hashed> hash_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<Hashed> out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // fstat works on the open descriptor, so the identity belongs to the file whose bytes are read,
  // even if the path is renamed over meanwhile.
  if (::fstat(fd, &st) == 0 && ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    std::string buffer(1 << 16, '\0');
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        // A read interrupted by a signal has consumed nothing and is simply repeated.
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ok && EVP_DigestFinal_ex(ctx, md, &len) == 1) {
      Hashed h;
      // This format must stay the same as in file_identity; otherwise the cached result would
      // never be found again.
      h.identity = fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      for (unsigned int i = 0; i < len; ++i) h.digest += fmt::format("{:02x}", md[i]);
      out = std::move(h);
    }
  }
  // Reached on failure too; EVP_MD_CTX_free accepts null.
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  return out;
}

std::optional<std::string> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

ConnectClaude::ConnectClaude(const core::DataDir& data, ConnectClaudeConfig config)
    : data_(data), config_(std::move(config)), client_(make_client()) {}

fs::path ConnectClaude::program_path() const {
  auto folder = data_.cli_dir(config_.pinned_version);
  // The pin is our own configuration; a pin that is no folder name leaves
  // a path no install can ever fill.
  return (folder ? *folder : data_.root() / "cli" / "-") / "claude";
}

// The error_code overload does not throw, so a missing or unreadable path counts as not present.
bool ConnectClaude::cli_present() const {
  std::error_code ec;
  return fs::is_regular_file(program_path(), ec);
}

bridge::ClaudeCliConfig ConnectClaude::bridge_config() const {
  bridge::ClaudeCliConfig c = bridge::config::bridge_config(data_, config_.pinned_version);
  c.cli_path = program_path();
  c.mcp_server_name = "veltrani";
  c.config_dir = data_.claude_config_dir();
  c.batch_timeout = std::chrono::seconds(30);
  c.init_timeout = std::chrono::seconds(5);
  c.park_idle_timeout = std::chrono::seconds(600);
  c.max_parked = 4;
  c.registry = nullptr;
  return c;
}

// The overlay goes in last, so its entries replace cleaned ones of the same name.
bridge::EnvMap ConnectClaude::program_env() const {
  auto vars = bridge::env::process_env();
  bridge::EnvMap env = bridge::env::sanitized_env(vars, data_.claude_config_dir());
  for (const auto& [name, value] : config_.env_overlay) env.insert_or_assign(name, value);
  return env;
}

ConnectState ConnectClaude::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Works from one copy of the state, so the fields agree with each other even if a refresh finishes
// meanwhile.
core::Json ConnectClaude::status_json() const {
  const ConnectState s = state();
  core::Json out = core::Json::object();
  out["id"] = "claude";
  out["available"] = s.install_ok && s.connected;
  out["connected"] = s.connected;
  out["pending"] = s.phase.has_value();
  out["phase"] = s.phase ? s.phase->to_json() : core::Json(nullptr);
  out["installOk"] = s.install_ok;
  out["installDetail"] = text_or_null(s.install_detail);
  out["subscriptionType"] = s.auth ? text_or_null(s.auth->subscription_type) : core::Json(nullptr);
  out["loginExpiresAt"] = s.auth ? text_or_null(s.auth->login_expires_at) : core::Json(nullptr);
  out["lastError"] = text_or_null(s.last_error);
  out["pinnedVersion"] = config_.pinned_version;
  return out;
}

// The caller must hold mu_, so the flag is computed from a matching pair of values.
void ConnectClaude::recompute_locked() { available_.exchange(state_.install_ok && state_.connected); }

void ConnectClaude::recompute_available() {
  std::lock_guard lock(mu_);
  recompute_locked();
}

void ConnectClaude::set_phase(std::optional<ConnectPhase> phase) {
  std::lock_guard lock(mu_);
  state_.phase = std::move(phase);
}

// The inner scope releases mu_ before recompute_available locks it again; std::mutex is not
// recursive, so nesting the two would deadlock.
void ConnectClaude::mark_signed_out() {
  {
    std::lock_guard lock(mu_);
    state_.connected = false;
    state_.auth.reset();
  }
  recompute_available();
}

void ConnectClaude::cancel_sign_in() {
  std::lock_guard lock(slot_mu_);
  // Taking the token out of the slot means a second call finds nothing left to cancel.
  if (auto token = std::exchange(slot_, std::nullopt)) token->cancel();
}

rt::Task<bool> ConnectClaude::program_matches_pin() {
  const std::string pin = squeezed_lower(config_.pinned_checksum);
  const fs::path program = program_path();
  // Nothing pinned, or nothing there: the version probe judges alone.
  if (pin.empty()) co_return true;
  const auto identity = file_identity(program);
  // A missing program counts as a match so that the probe, not the checksum, gets to report it as
  // absent.
  if (!identity) co_return true;
  {
    std::lock_guard lock(hash_mu_);
    if (hashed_identity_ == identity) co_return hashed_match_;
  }
  auto hashing = [program] { return hash_file(program); };
  auto hashed = co_await rt::spawn_blocking(std::move(hashing));
  if (!hashed) co_return false;
  // Both sides are lower-case hex without spaces, so plain equality is enough.
  const bool match = hashed->digest == pin;
  std::lock_guard lock(hash_mu_);
  // Stores the identity taken while hashing, not the earlier one, since the file may have been
  // replaced between the two.
  hashed_identity_ = hashed->identity;
  hashed_match_ = match;
  co_return match;
}

rt::Task<void> ConnectClaude::refresh() {
  auto self = shared_from_this();
  const fs::path program = program_path();
  const bridge::EnvMap env = program_env();
  auto checking = program_matches_pin();
  const bool matches = co_await std::move(checking);
  bridge::probe::InstallState install;
  // A program that fails the checksum gets neither the version probe nor the login probe.
  if (matches) {
    auto probing = bridge::probe::check_install_in(program, config_.pinned_version, env);
    install = co_await std::move(probing);
  } else {
    install.value = bridge::probe::InstallState::VersionUnchecked{"the installed program does not match the pinned checksum"};
  }
  bool installed = false;
  std::optional<std::string> detail;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bridge::probe::InstallState::NotFound>) {
          detail = "not installed";
        } else if constexpr (std::is_same_v<T, bridge::probe::InstallState::UpdateRequired>) {
          detail = "on-disk version " + v.found + " \u2260 pin";
        } else if constexpr (std::is_same_v<T, bridge::probe::InstallState::VersionUnchecked>) {
          detail = v.detail;
        } else {
          // This branch takes whatever alternative is not named above, so a new failure kind in
          // InstallState needs its own branch or it would count as installed.
          installed = true;
        }
      },
      install.value);
  std::optional<bridge::AuthStatus> auth;
  if (installed) {
    auto asking = bridge::probe::auth_status_in(program, env);
    auto answer = co_await std::move(asking);
    // Without an answer auth stays empty, and the connection is stored as signed out.
    if (answer) auth = std::move(*answer);
  }
  std::lock_guard lock(mu_);
  state_.install_ok = installed;
  state_.install_detail = std::move(detail);
  state_.connected = auth && auth->logged_in;
  state_.auth = std::move(auth);
  recompute_locked();
}

rt::Task<ConnectClaude::Outcome> ConnectClaude::disconnect() {
  auto self = shared_from_this();
  // Cancelling comes first so that the wait below has an end to wait for: 500 sleeps of 20 ms,
  // about 10 seconds at most.
  cancel_sign_in();
  // The killed login child must be gone before its folder is removed, or
  // its last writes could make the removal fail (bounded: the child is
  // killed, so this takes a moment).
  for (int i = 0; i < 500 && login_steps_.load() > 0; ++i) co_await rt::sleep_for(std::chrono::milliseconds(20));
  auto removing = [folder = data_.claude_config_dir()]() -> std::error_code {
    std::error_code ec;
    fs::remove_all(folder, ec);
    // A folder that is already gone is the wanted result, so disconnecting twice succeeds.
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return ec;
  };
  // Stays empty if the blocking task threw, which keeps that case apart from an error code
  // returned by the removal.
  std::optional<std::error_code> removed;
  try {
    removed = co_await rt::spawn_blocking(std::move(removing));
  } catch (...) {
    removed.reset();
  }
  if (!removed) co_return std::unexpected(std::string("background task failed"));
  if (*removed) co_return std::unexpected("could not remove the sign-in data: " + removed->message());
  // Reached only after the removal succeeded; on failure the stored sign-in state is left alone.
  mark_signed_out();
  co_return Outcome{};
}

}  // namespace veltrani::api
