// The signed updater of the desktop program: reads the release feed, tells
// whether it offers a newer version for this platform, downloads the
// package with a callback per chunk, verifies its minisign signature,
// installs it over the installation tree and restarts into the installed
// program.
//
// The feed is JSON: {"version", "notes", "pub_date", "platforms": {"linux-
// x86_64": {"url", "signature"}}}. Feed and package are fetched over HTTPS
// only, with the peer verified; a repeated key anywhere in the feed, a
// missing platform entry or a value of the wrong type makes it unreadable.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "platform/updater/error.h"
#include "platform/updater/install.h"

namespace veltrani::updater {

// The "updater" section of the application's plug-in settings.
struct Settings {
  std::vector<std::string> endpoints;  // release-feed addresses, tried in order
  std::string pubkey;                  // base64 of the minisign public-key file
  bool require_signed_version = true;
};

// What the running program brings besides the settings.
struct Environment {
  std::string current_version;
  std::string platform = "linux-x86_64";
  // True when `feed` ranks above `current`; a version it cannot read never
  // does.
  std::function<bool(std::string_view feed, std::string_view current)> is_newer;
  // The installation tree the package replaces and the program inside it.
  std::filesystem::path install_root;
  std::filesystem::path program = "bin/veltrani";
  // Certificates trusted beside the system's (a PEM file), for a private
  // release host.
  std::string extra_trust_pem;
  std::size_t max_feed_bytes = 1 << 20;
  std::size_t max_package_bytes = std::size_t{512} << 20;
  // As long as the core gives its own update check.
  std::chrono::milliseconds feed_timeout{10'000};
  std::chrono::milliseconds connect_timeout{30'000};
  // A package download that brings fewer bytes than one a second over this
  // long, head included, has stalled and is ended (the Claude Code
  // installer's bound).
  std::chrono::milliseconds stall_window{60'000};
  UnpackLimits unpack;
};

// An update the feed offers.
struct Update {
  std::string version;          // the feed's text
  std::string current_version;  // the running program's
  std::string notes;
  std::string pub_date;
  std::string url;        // the package
  std::string signature;  // base64 of the minisign signature file
};

// Called once per received chunk: its length and the size the response
// declared (none when it declared none).
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Fails (configuration kind) without a feed address, with an address
  // that is not https, without an `is_newer` or when the client cannot be
  // made.
  static std::expected<Updater, UpdaterError> build(Settings settings, Environment environment);

  // The update the feed offers when its version ranks above the running
  // one; nothing otherwise.
  rt::Task<std::expected<std::optional<Update>, UpdaterError>> check(rt::CancellationToken cancel) const;

  // The package, only once its signature verified.
  rt::Task<std::expected<std::string, UpdaterError>> download(Update update, ChunkCallback on_chunk,
                                                              rt::CancellationToken cancel) const;

  std::expected<void, UpdaterError> verify(const Update& update, std::string_view package) const;

  // Blocking: swaps the tree in (install_tree) and answers the installed
  // program's path.
  std::expected<std::filesystem::path, UpdaterError> install(const Update& update, std::string_view package) const;

  const Settings& settings() const { return settings_; }
  const Environment& environment() const { return environment_; }

 private:
  Updater(Settings settings, Environment environment, http::Client client)
      : settings_(std::move(settings)), environment_(std::move(environment)), client_(std::move(client)) {}

  Settings settings_;
  Environment environment_;
  http::Client client_;
};

// Reads a feed document for `platform` (exposed for the tests of its
// refusals).
std::expected<Update, UpdaterError> parse_feed(std::string_view body, std::string_view platform);

// Replaces the process with `program` (the same arguments after it), every
// descriptor of ours closed. Returns only on failure, with its text.
std::string restart_into(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace veltrani::updater
