// OpenStaxClient: the textbook reader's one way to the network. It fetches
// GitHub API listings, repository files from the raw-file host, copies of
// both from an optional mirror (asked first), and the publisher's book
// catalogue, and answers with the body as text or a one-line error text for
// the model. Every successful body is cached by its full URL for the life of
// the client; errors never are.
//
// Each request is tried twice (300 ms apart) when it gets no answer or a
// 5xx. Mirror failures are silent and fall back to GitHub; a mirror that
// does not answer at all is given a short connect time-out, is not retried,
// and is then left alone for a while, so a dead mirror cannot eat a tool
// call's time budget. The GitHub token goes only to the API, only over
// https (or plain http on loopback), and never across a redirect to another
// origin. A redirect is followed only where the address guard allows, over
// a connection pinned to the addresses it judged. Bodies above 32 MB are
// refused.
//
// Shared (std::shared_ptr) by the textbook tools; safe to use from several
// tasks at once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/client.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "tools/citation/source.h"
#include "tools/openstax/license.h"
#include "tools/web/guard.h"

namespace veltrani::tools::openstax {

struct ClientSettings {
  std::string api_base;                    // GitHub REST API, no trailing "/"
  std::string raw_base;                    // raw-file host, "https://..."
  std::optional<std::string> site_base;    // publisher's site (the catalogue)
  std::optional<std::string> mirror_base;  // textbook mirror, no trailing "/"
  std::optional<std::string> github_token;  // a blank token counts as none
};

// Production values; tests shorten them.
struct ClientTimings {
  std::chrono::milliseconds request_timeout{20'000};
  std::chrono::milliseconds retry_pause{300};
  std::chrono::milliseconds mirror_connect_timeout{3'000};
  std::chrono::milliseconds mirror_timeout{10'000};
  // How long a mirror that did not answer is skipped.
  std::chrono::milliseconds mirror_rest{std::chrono::minutes(5)};
};

inline constexpr std::size_t kBodyCap = 32 * 1024 * 1024;
// The raw-file host of the textbook repositories; figure links must point
// at it (or at the mirror).
inline constexpr std::string_view kRawHost = "raw.githubusercontent.com";
inline constexpr std::string_view kUserAgent = "veltrani-openstax-tools";

using TextResult = std::expected<std::string, std::string>;

struct SourcedText {
  std::string text;
  bool from_mirror = false;
};

class OpenStaxClient : public std::enable_shared_from_this<OpenStaxClient> {
 public:
  // The production hosts, no mirror, and GITHUB_TOKEN from the environment
  // (read once, here).
  static std::shared_ptr<OpenStaxClient> live();
  // `guard` judges every redirect; tests of redirects between loopback
  // hosts hand in one that admits loopback.
  static std::shared_ptr<OpenStaxClient> build(ClientSettings settings, ClientTimings timings = {},
                                                HostGuard guard = HostGuard(false));

  const ClientSettings& settings() const { return settings_; }

  // A GitHub API document (mirror first for the first listing page and
  // collections listings). Errors: "API request to {url} failed: {why}",
  // "... failed: HTTP {n}" (with a rate-limit hint on 403),
  // "API response from {url} unreadable: {why}".
  rt::Task<TextResult> api_get(std::string path, rt::CancellationToken cancel) const;
  // A repository file, mirror first. Errors: "could not fetch {url}: {why}",
  // "could not fetch {url}: HTTP {n}", "could not read {url}: {why}".
  rt::Task<TextResult> raw_get(std::string path, rt::CancellationToken cancel) const;
  // The same, telling whether the text came from the mirror.
  rt::Task<std::expected<SourcedText, std::string>> raw_get_sourced(std::string path,
                                                                    rt::CancellationToken cancel) const;

  // The citation record of a book or one of its sections: the caller's
  // title, authors, slug, licence and section, completed with the date (and,
  // without caller authors, the authors) from the publisher's catalogue.
  // Never fails.
  rt::Task<citation::Source> book_source(std::string title, std::vector<citation::Name> authors,
                                         std::optional<std::string> slug, std::optional<License> license,
                                         std::optional<std::string> section, rt::CancellationToken cancel) const;

  std::optional<std::string> cached(const std::string& key) const;
  void store(const std::string& key, const std::string& text) const;

  // What one GET came to after its retries: the status and, for 2xx, the
  // body read as text (its error when reading failed).
  struct Answer {
    int status = 0;
    TextResult body;
  };
  enum class Route { Api, Raw, Mirror, Site };
  // The error is the last failure: the client's text or "HTTP {n}".
  rt::Task<std::expected<Answer, std::string>> get_transient_retry(std::string url, Route route,
                                                                   rt::CancellationToken cancel) const;

 private:
  OpenStaxClient(ClientSettings settings, ClientTimings timings, HostGuard guard);

  rt::Task<std::optional<std::string>> mirror_get(std::string path, rt::CancellationToken cancel) const;
  rt::Task<std::expected<http::Response, http::ClientError>> send_following(std::string url, Route route,
                                                                            rt::CancellationToken cancel) const;
  bool mirror_resting() const;
  void rest_mirror() const;

  ClientSettings settings_;
  ClientTimings timings_;
  HostGuard guard_;
  bool send_token_ = false;
  std::optional<http::Client> http_;

  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::string> cache_;
  mutable std::mutex mirror_mutex_;
  mutable std::chrono::steady_clock::time_point mirror_rest_until_{};
};

// The mirror's path for a GitHub API path: the first repository listing
// page and a valid repository's collections listing; none for the rest.
std::optional<std::string> mirror_api_path(std::string_view path);

}  // namespace veltrani::tools::openstax
