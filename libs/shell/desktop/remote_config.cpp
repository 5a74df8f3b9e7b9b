/*
 * Stores the remote connection and its device token, and checks what the user types before either
 * is saved or used. Typed text is trimmed, tested and returned in a normalised form, or refused
 * with a sentence that can be shown as it is. The address check yields a ServerUrl, whose host
 * then decides whether plain http is acceptable. Reading the settings file checks only its shape,
 * so callers must parse the address again before connecting.
 */
#include "shell/desktop/remote_config.h"

#include <algorithm>

#include "core/fsio.h"
#include "core/json.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "tools/web/url.h"

namespace veltrani::shell::remote {

namespace {

constexpr std::string_view kRemoteTarget = "veltrani_shell::remote";

// Covers U+0000 to U+001F and U+007F to U+009F, so tabs and line breaks count as well as DEL.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Changes only A to Z, by adding 32 ('A' 65 becomes 'a' 97). Bytes of multi-byte UTF-8 characters
// lie above that range and pass through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// The flag is optional and defaults to false, so a file without it starts locally; an error in any
// of the three fields rejects the whole document.
std::expected<RemoteConfig, std::string> config_from(const core::Json& doc) {
  if (!doc.is_object()) return std::unexpected(core::json::invalid_type(doc, "struct RemoteConfig"));
  auto url = core::json::get_string(doc, "url");
  if (!url) return std::unexpected(url.error());
  auto name = core::json::get_string(doc, "deviceName");
  if (!name) return std::unexpected(name.error());
  auto active = core::json::opt_bool(doc, "active");
  if (!active) return std::unexpected(active.error());
  return RemoteConfig{std::move(*url), std::move(*name), active->value_or(false)};
}

}  // namespace

std::optional<RemoteConfig> read_config(const std::filesystem::path& data_dir) {
  auto text = core::fsio::read_file(data_dir / kConfigFile);
  if (!text) return std::nullopt;
  auto doc = core::parse_json(*text);
  // Joins a syntax error and a wrong shape into one result, so both are logged and answered the
  // same way below.
  auto config = doc ? config_from(*doc) : std::unexpected(doc.error().message());
  if (!config) {
    logging::warn(kRemoteTarget, "remote-server.json is unreadable; running locally", {{"error", config.error()}});
    return std::nullopt;
  }
  return std::move(*config);
}

std::expected<void, core::IoError> write_config(const std::filesystem::path& data_dir, const RemoteConfig& config) {
  core::Json doc = core::Json::object();
  doc["url"] = config.url;
  doc["deviceName"] = config.device_name;
  doc["active"] = config.active;
  auto text = core::dump_pretty(doc);
  // A failed serialisation is wrapped as an IoError, so callers have one error type to handle, and
  // the existing file has not been touched yet.
  if (!text) return std::unexpected(core::IoError::custom(text.error().message()));
  return core::fsio::atomic_write(data_dir / kConfigFile, *text);
}

// Callers can't tell "no token" from "token unreadable": both give an empty result. A keyring
// failure does not fall back to the file.
std::optional<std::string> TokenStore::get() const {
  if (secrets_.in_use()) {
    auto stored = secrets_.get(kTokenAccount);
    if (!stored) {
      logging::warn(kRemoteTarget, "the device token could not be read from the keychain",
                    {{"reason", stored.error().message()}});
      return std::nullopt;
    }
    if (!*stored || (*stored)->expose().empty()) return std::nullopt;
    return (*stored)->expose();
  }
  auto text = core::fsio::read_file(data_dir_ / kTokenFile);
  if (!text) return std::nullopt;
  // Trimming lets a file that ends in a line break still give the bare token; one with only white
  // space counts as no token.
  std::string_view token = core::utf8::trim(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// The keyring is chosen by in_use alone. When it refuses, the token is not written to the file
// instead; the user gets a sentence to act on.
std::expected<void, std::string> TokenStore::set(std::string_view token) const {
  if (secrets_.in_use()) {
    auto stored = secrets_.set_verified(kTokenAccount, token);
    if (stored) return {};
    logging::warn(kRemoteTarget, "the device token could not be saved to the keychain",
                  {{"reason", stored.error().message()}});
    // Kept apart from the other failures because unlocking the keyring would not help with a token
    // that is too long.
    if (stored.error().is<store::SecretError::TooLarge>()) {
      return std::unexpected(std::string("That token is too long for the system keychain."));
    }
    return std::unexpected(std::string("The system keychain refused the token \xE2\x80\x94 unlock it and try again."));
  }
  auto written = core::fsio::atomic_write_secret(data_dir_ / kTokenFile, token);
  if (written) return {};
  logging::warn(kRemoteTarget, "the device token file could not be written", {{"error", written.error().message()}});
  return std::unexpected(std::string("The token couldn't be saved."));
}

// Does not ask in_use: a token may sit in the place that isn't used now, so both are cleared, and
// a keyring failure does not stop the file from being deleted.
void TokenStore::remove() const {
  if (auto removed = secrets_.remove(kTokenAccount); !removed) {
    logging::warn(kRemoteTarget, "the device token could not be removed from the keychain",
                  {{"reason", removed.error().message()}});
  }
  std::error_code ignored;
  std::filesystem::remove(data_dir_ / kTokenFile, ignored);
}

std::expected<std::string, std::string> validate_token(std::string_view typed) {
  const std::string_view token = core::utf8::trim(typed);
  // The limits count bytes after trimming: 15 is too short, 16 and 512 pass, 513 is too long.
  bool ok = token.size() >= 16 && token.size() <= 512;
  for (std::size_t pos = 0; ok && pos < token.size();) {
    // decode_next moves pos forward itself, and invalid UTF-8 ends the loop with a refusal. White
    // space and control characters must not get through, since the token is later placed in an
    // Authorization header.
    auto c = core::utf8::decode_next(token, pos);
    ok = c && !core::utf8::is_white_space(*c) && !is_control(*c);
  }
  if (!ok) {
    return std::unexpected(
        std::string("That doesn't look like a device token \xE2\x80\x94 paste the whole token, with no spaces."));
  }
  return std::string(token);
}

std::expected<std::string, std::string> validate_device_name(std::string_view typed) {
  const std::string_view name = core::utf8::trim(typed);
  if (name.empty()) return std::unexpected(std::string("Enter the device name the token was issued for."));
  // Counts characters, not bytes: 64 times "é" is 128 bytes of UTF-8 and still passes. Unlike in a
  // token, inner spaces are allowed, as in "Office PC".
  bool ok = core::utf8::scalar_count(name) <= 64;
  for (std::size_t pos = 0; ok && pos < name.size();) {
    auto c = core::utf8::decode_next(name, pos);
    ok = c && !is_control(*c);
  }
  if (!ok) return std::unexpected(std::string("The device name must be 64 characters or fewer, on one line."));
  return std::string(name);
}

std::expected<ServerUrl, std::string> parse_server_url(std::string_view typed) {
  const std::string_view text = core::utf8::trim(typed);
  if (text.empty()) return std::unexpected(std::string("Enter the server's address."));
  const std::string not_an_address = "That isn't a web address \xE2\x80\x94 it should look like https://host:port.";
  // The URL reader drops tabs and line breaks anywhere; an address that
  // holds one is not what the user meant to send a credential to.
  if (text.find_first_of("\t\n\r") != std::string_view::npos) return std::unexpected(not_an_address);
  auto url = tools::Url::parse(text);
  if (!url) return std::unexpected(not_an_address);
  if (url->scheme() != "http" && url->scheme() != "https") {
    return std::unexpected(std::string("The address must start with http:// or https://."));
  }
  // Besides the token being the credential, the address is written to the settings file and shown
  // in the status, where a password would be in plain sight.
  if (!url->username().empty() || !url->password().empty()) {
    return std::unexpected(
        std::string("Leave names and passwords out of the address \xE2\x80\x94 the device token is the credential."));
  }
  if (url->query() || url->fragment()) return std::unexpected(std::string("The address can't contain ? or # parts."));
  if (!url->has_host() || url->host().empty()) return std::unexpected(std::string("The address needs a host name."));
  ServerUrl out;
  out.base_url = url->href();
  while (out.base_url.ends_with('/')) out.base_url.pop_back();
  // Brackets are removed, so "[::1]" becomes "::1", the bare form the host is classified by.
  std::string_view host = url->host();
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  out.host = lower_ascii(host);
  out.https = url->scheme() == "https";
  return out;
}

bool is_private_ip(const api::IpAddress& ip) { return api::policy::is_private(ip); }

// Judges the text alone and looks nothing up, so a name that would resolve to a private address
// still counts as PublicName unless it is localhost or has the private suffix. Trailing dots are
// dropped first, making "localhost." equal to "localhost".
HostClass classify_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string name = lower_ascii(host);
  // A literal address is decided here by its range and never reaches the name rules.
  if (auto ip = api::IpAddress::parse(name)) return is_private_ip(*ip) ? HostClass::Private : HostClass::PublicIp;
  if (name == "localhost") return HostClass::Private;
  // The leading dot makes the match end at a label boundary: with the suffix "ts.net",
  // "box.ts.net" is private but "bots.net" is not. The size test also refuses the bare ".ts.net".
  const std::string suffix = "." + std::string(kPrivateNameSuffix);
  if (name.size() > suffix.size() && name.ends_with(suffix)) return HostClass::Private;
  return HostClass::PublicName;
}

std::string plain_http_refusal() {
  return "Plain http:// is only allowed to a private IP address (home or office LAN, Tailscale), localhost, or a *." +
         std::string(kPrivateNameSuffix) + " name. Use https:// for this server.";
}

std::optional<std::string> plain_http_check(const ServerUrl& url) {
  if (url.https || classify_host(url.host) == HostClass::Private) return std::nullopt;
  return plain_http_refusal();
}

// Only timeouts and failed connects have their own sentence; every other kind, including one added
// later, gets the general one.
std::string transport_sentence(const http::ClientError& error) {
  switch (error.kind) {
    case http::ClientError::Kind::Timeout:
      return "The server didn't answer in time.";
    case http::ClientError::Kind::Connect:
      return "Couldn't connect \xE2\x80\x94 the server may be off, or the address or port is wrong.";
    default:
      // The client follows no redirect, so a redirect never fails a request.
      return "The connection failed (check https certificates and the address).";
  }
}

}  // namespace veltrani::shell::remote
