// What the desktop program keeps about the server it may run on instead of
// its own core, and the checks on what the user types into the remote-server
// settings: the saved connection ("remote-server.json"), the device token
// (system keyring, else an owner-only file), the address, device-name and
// token rules with the sentences shown to the user, the client's plain-http
// rule and the sentences for failed requests. Everything here is
// synchronous.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/remote/policy.h"
#include "platform/http/client.h"
#include "store/secrets/secret_store.h"

#ifndef VELTRANI_PRIVATE_NAME_SUFFIX
#define VELTRANI_PRIVATE_NAME_SUFFIX "ts.net"
#endif

namespace veltrani::shell::remote {

// The private DNS suffix of the VPN whose names count as private hosts (a
// build setting).
inline constexpr std::string_view kPrivateNameSuffix = VELTRANI_PRIVATE_NAME_SUFFIX;

inline constexpr std::string_view kConfigFile = "remote-server.json";
inline constexpr std::string_view kTokenFile = "remote-device-token";
inline constexpr std::string_view kTokenAccount = "remote-client/device-token";

struct RemoteConfig {
  std::string url;          // as parse_server_url normalised it
  std::string device_name;  // the name the token was issued for
  bool active = false;      // start in remote mode

  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};

// None for a missing or unreadable file (no log) and for content that is
// not a connection (warned).
std::optional<RemoteConfig> read_config(const std::filesystem::path& data_dir);
// Two-space JSON, keys "url", "deviceName", "active", no final newline,
// replaced atomically.
std::expected<void, core::IoError> write_config(const std::filesystem::path& data_dir, const RemoteConfig& config);

// Where the device token lives: the system keyring when one is in use,
// else the owner-only file of the data folder. Never both.
class TokenStore {
 public:
  TokenStore(std::filesystem::path data_dir, store::SecretStore secrets)
      : data_dir_(std::move(data_dir)), secrets_(std::move(secrets)) {}

  std::optional<std::string> get() const;
  // Fails with the sentence for the user.
  std::expected<void, std::string> set(std::string_view token) const;
  // Both places; failures are logged only.
  void remove() const;
  bool keychain() const { return secrets_.in_use(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  store::SecretStore secrets_;
};

// The trimmed token, or the sentence.
std::expected<std::string, std::string> validate_token(std::string_view typed);
// The trimmed name, or the sentence.
std::expected<std::string, std::string> validate_device_name(std::string_view typed);

struct ServerUrl {
  std::string base_url;  // the serialisation without trailing "/"
  std::string host;      // lower case, IPv6 without brackets
  bool https = false;

  friend bool operator==(const ServerUrl&, const ServerUrl&) = default;
};
std::expected<ServerUrl, std::string> parse_server_url(std::string_view typed);

enum class HostClass { Private, PublicIp, PublicName };
HostClass classify_host(std::string_view host);
// The bind policy's table: the client and the server judge alike.
bool is_private_ip(const api::IpAddress& ip);

// The refusal of plain http to a host that is not private.
std::string plain_http_refusal();
// None when the address may be used; else the refusal.
std::optional<std::string> plain_http_check(const ServerUrl& url);

std::string transport_sentence(const http::ClientError& error);

}  // namespace veltrani::shell::remote
