// The pinned program's install: a signed manifest, then the program
// streamed to a temporary file while it is hashed and its size watched,
// synced, checked against the pin, made executable and renamed into place.
// Only the final rename replaces an installed program, so a failure at any
// step leaves the old one as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "api/connect_claude.h"
#include "core/ids.h"
#include "platform/http/status.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"
#include "platform/rt/stall_watch.h"

namespace veltrani::api {

namespace fs = std::filesystem;

// Types that live in the download's coroutine frame (named, so that the
// frame type has linkage).
namespace install_detail {

// The temporary download file, removed unless it was renamed into place.
struct TempFile {
  fs::path path;
  // Set to -1 once closed, so that the destructor does not close a descriptor number the process
  // may have reused.
  int fd = -1;
  bool keep = false;
  // Runs when the last shared owner lets go. The blocking jobs hold a share, so the descriptor
  // stays open while a job is still using it.
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace install_detail

using install_detail::TempFile;

namespace {

// Applies to the manifest and to its signature separately.
constexpr std::size_t kSmallFileCap = 65'536;
constexpr int kMaxRedirects = 10;

// Marks failures found by a check; transport errors begin with "download failed:" instead.
std::string wrapped(std::string_view text) { return fmt::format("download failed verification ({})", text); }

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  // Only the ends are stripped; space inside the text stays, unlike in without_space.
  return std::string(s);
}

// Folds ASCII letters only and ignores the locale, which is enough for hex digests.
bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string without_space(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') out += c;
  }
  return out;
}

// Other 3xx codes, such as 304, are not followed; callers then reject them as being outside 200 to
// 299.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string stalled_text(std::chrono::milliseconds window) {
  // The window is shown in seconds without trailing zeros: 1500 ms gives "1.5 s" and 30000 ms
  // gives "30 s".
  return fmt::format("download failed: the transfer stalled (less than 1 byte/s over {:g} s)",
                     static_cast<double>(window.count()) / 1000.0);
}

}  // namespace

// Sends one request per hop and returns the first response that is not a followable redirect,
// whatever its status. Callers must check the status and read the body themselves.
rt::Task<std::expected<http::Response, std::string>> ConnectClaude::get(std::string url, rt::CancellationToken cancel) {
  if (!client_) co_return std::unexpected(std::string("the HTTP client could not be built"));
  for (int hop = 0;; ++hop) {
    http::Request request;
    // Copied rather than moved, because the address is still needed below as the base for a
    // relative Location.
    request.url = url;
    request.connect_timeout = std::chrono::seconds(30);
    auto sending = client_->send(std::move(request), cancel);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error().message());
    if (!is_redirect(sent->status())) co_return std::move(*sent);
    const auto location = sent->headers().get("location");
    // A redirect without a Location cannot be followed, so it goes back to the caller, whose
    // status check refuses it.
    if (!location) co_return std::move(*sent);
    // Hop 0 is the first request, so ten redirects are followed and an eleventh one fails, after
    // eleven requests in all.
    if (hop == kMaxRedirects) co_return std::unexpected(fmt::format("more than {} redirects", kMaxRedirects));
    auto base = boost::urls::parse_uri(url);
    auto reference = boost::urls::parse_uri_reference(*location);
    boost::urls::url next;
    if (!base || !reference || !boost::urls::resolve(*base, *reference, next)) {
      co_return std::unexpected(std::string("a redirect named an address that is not a URL"));
    }
    // Checked after resolving, since a relative reference takes its scheme from the base.
    if (next.scheme_id() != boost::urls::scheme::http && next.scheme_id() != boost::urls::scheme::https) {
      co_return std::unexpected(std::string("a redirect led away from http and https"));
    }
    url = std::string(next.buffer());
  }
}

rt::Task<std::expected<std::string, std::string>> ConnectClaude::fetch_small(std::string url, rt::CancellationToken cancel) {
  auto self = shared_from_this();
  // A small file from a host that stops sending would hold the install for
  // ever just as the program's download would: the same stall bound.
  const rt::CancellationToken transfer = cancel.child();
  const auto executor = co_await boost::asio::this_coro::executor;
  // The watch starts before the request, so waiting for the headers counts towards the stall
  // window as well. It shares the child token with the request.
  rt::StallWatch watch(executor, config_.stall_window, transfer);
  auto getting = get(std::move(url), transfer);
  auto response = co_await std::move(getting);
  if (!response) {
    // A stall also surfaces as a failed request, so stalled() is asked first to report the real
    // cause.
    if (watch.stalled()) co_return std::unexpected(stalled_text(config_.stall_window));
    co_return std::unexpected("download failed: " + response.error());
  }
  const int status = response->status();
  if (status < 200 || status > 299) co_return std::unexpected("download failed: HTTP " + http::status_text(status));
  std::string body;
  for (;;) {
    auto next = co_await response->next_chunk();
    if (!next) {
      if (watch.stalled()) co_return std::unexpected(stalled_text(config_.stall_window));
      co_return std::unexpected("download failed: " + next.error().message());
    }
    // An empty optional inside a successful result marks the end of the body.
    if (!*next) break;
    // Tested before appending, so the body never grows beyond the cap: 65,000 bytes held plus a
    // chunk of 600 is refused, while exactly 65,536 bytes in total is accepted.
    if (body.size() + (*next)->size() > kSmallFileCap) co_return std::unexpected(wrapped("release manifest too large"));
    watch.received((*next)->size());
    body += **next;
  }
  co_return body;
}

// Checks the local configuration before touching the network, then fetches the manifest and its
// signature. An entry is returned only if the signature, version, platform, binary name and
// checksum all agree with the configuration.
rt::Task<std::expected<bridge::release::PlatformEntry, std::string>> ConnectClaude::signed_platform_entry(rt::CancellationToken cancel) {
  auto self = shared_from_this();
  using Fail = std::unexpected<std::string>;
  if (!config_.signing_key) co_return Fail(wrapped("no pinned release-signing key"));
  const std::string pin = trimmed(config_.pinned_checksum);
  // An empty pin lets program_matches_pin pass, but nothing can be installed without one.
  if (pin.empty()) co_return Fail(wrapped("this platform has no pinned checksum"));
  const auto slash = config_.platform_path.find('/');
  // The path is split at its first slash: "a/b" gives platform "a" and binary "b".
  if (slash == std::string::npos) co_return Fail(wrapped("unknown platform"));
  const std::string platform = config_.platform_path.substr(0, slash);
  const std::string binary = config_.platform_path.substr(slash + 1);
  std::string base = config_.release_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string folder = base + "/" + config_.pinned_version;
  auto fetching_manifest = fetch_small(folder + "/manifest.json", cancel);
  auto manifest = co_await std::move(fetching_manifest);
  if (!manifest) co_return Fail(std::move(manifest.error()));
  auto fetching_signature = fetch_small(folder + "/manifest.json.sig", cancel);
  auto signature = co_await std::move(fetching_signature);
  if (!signature) co_return Fail(std::move(signature.error()));
  // Verification uses the manifest text exactly as fetched, and no field is read before it
  // succeeds.
  auto verified = bridge::release::release_manifest::verify_manifest(*config_.signing_key, *manifest, *signature);
  if (!verified) co_return Fail(wrapped("release manifest: " + verified.error().message()));
  // A genuine signature does not show which release was asked for; this stops a correctly signed
  // manifest of another version from being accepted.
  if (verified->version != config_.pinned_version) {
    co_return Fail(wrapped(fmt::format("signed manifest is for {}, not the pinned {}", verified->version, config_.pinned_version)));
  }
  auto entry = verified->platforms.find(platform);
  if (entry == verified->platforms.end()) co_return Fail(wrapped(fmt::format("signed manifest lists no {} binary", platform)));
  // install() builds the download address from platform_path, so the signed entry must name that
  // same binary for its checksum to apply.
  if (entry->second.binary != binary) {
    co_return Fail(wrapped(fmt::format("signed manifest names {} for {}, not {}", entry->second.binary, platform, binary)));
  }
  // The signed checksum and the pin must both agree; neither is enough alone. Letter case and
  // space at the ends do not matter.
  if (!iequal_ascii(trimmed(entry->second.checksum), pin)) {
    co_return Fail(wrapped("the signed manifest's checksum disagrees with Veltrani's pin"));
  }
  co_return entry->second;
}

// Returns the destination on success. Each early return drops the shared TempFile, whose
// destructor removes the partial download.
rt::Task<std::expected<fs::path, std::string>> ConnectClaude::download_verify_install(std::string url, bridge::release::PlatformEntry entry,
                                                                                       fs::path destination,
                                                                                       rt::CancellationToken cancel) {
  auto self = shared_from_this();
  using Fail = std::unexpected<std::string>;
  const rt::CancellationToken transfer = cancel.child();
  auto getting = get(std::move(url), transfer);
  auto response = co_await std::move(getting);
  if (!response) co_return Fail("download failed: " + response.error());
  const int status = response->status();
  if (status < 200 || status > 299) co_return Fail("download failed: HTTP " + http::status_text(status));
  // Used for progress only; the size limit comes from the signed entry. A header such as "123abc"
  // is not a whole number, so the total stays unknown.
  std::optional<std::uint64_t> total;
  if (auto length = response->headers().get("content-length")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size()) total = n;
  }

  const fs::path cli = data_.root() / "cli";
  auto preparing = [cli]() -> std::error_code {
    std::error_code ec;
    fs::create_directories(cli, ec);
    return ec;
  };
  const std::error_code prepared = co_await rt::spawn_blocking(std::move(preparing));
  if (prepared) co_return Fail("could not prepare the install dir: " + prepared.message());

  auto minted = core::ids::mint_id("tmp");
  auto temp = std::make_shared<TempFile>();
  temp->path = cli / (".download-" + (minted ? *minted : std::string("tmp")));
  // The error number is returned from the job because errno belongs to the thread that made the
  // call, and this coroutine may continue on another.
  auto creating = [temp]() -> int {
    temp->fd = ::open(temp->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return temp->fd < 0 ? errno : 0;
  };
  const int created = co_await rt::spawn_blocking(std::move(creating));
  if (created != 0) {
    // Nothing was opened, so the path is cleared to keep the destructor from unlinking a file this
    // download did not create.
    temp->path.clear();
    co_return Fail("could not create the download file: " + errno_text(created));
  }

  // The deleter frees the context on each of the early returns below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) co_return Fail(wrapped("sha256 mismatch"));
  const auto executor = co_await boost::asio::this_coro::executor;
  rt::StallWatch watch(executor, config_.stall_window, transfer);

  std::uint64_t count = 0;
  for (;;) {
    auto next = co_await response->next_chunk();
    if (!next) {
      if (watch.stalled()) co_return Fail(stalled_text(config_.stall_window));
      co_return Fail("download failed: " + next.error().message());
    }
    if (!*next) break;
    // Shared with the write job, so the bytes outlive this loop step if the coroutine goes away
    // before the job ends.
    auto chunk = std::make_shared<std::string>(std::move(**next));
    EVP_DigestUpdate(sha.get(), chunk->data(), chunk->size());
    count += chunk->size();
    watch.received(chunk->size());
    // Checked before writing: with a signed size of 1000, 990 bytes so far and a chunk of 20 give
    // 1010, and that chunk never reaches the disk. A file that is too short is caught by the
    // digest instead.
    if (entry.size && count > *entry.size) co_return Fail(wrapped("larger than the signed manifest"));
    auto writing = [temp, chunk]() -> int {
      std::size_t done = 0;
      // write may take only part of the data. If 10,000 of 16,384 bytes are accepted, the next
      // call starts at offset 10,000 with 6,384 left.
      while (done < chunk->size()) {
        const ssize_t n = ::write(temp->fd, chunk->data() + done, chunk->size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        done += static_cast<std::size_t>(n);
      }
      return 0;
    };
    const int written = co_await rt::spawn_blocking(std::move(writing));
    if (written != 0) co_return Fail("download write failed: " + errno_text(written));
    // Progress moves on only after the chunk is written, so the reported count does not run ahead
    // of the file.
    set_phase(ConnectPhase{ConnectPhase::Kind::Downloading, count, total});
  }
  // No more bytes will arrive, so the watch must not take a slow sync for a stalled transfer.
  watch.stop();

  auto syncing = [temp]() -> int {
    // The error is saved before close, which could overwrite errno. Syncing before the rename
    // keeps the final name from pointing at data that was never flushed.
    const int r = ::fsync(temp->fd) == 0 ? 0 : errno;
    ::close(temp->fd);
    temp->fd = -1;
    return r;
  };
  const int synced = co_await rt::spawn_blocking(std::move(syncing));
  if (synced != 0) co_return Fail("download flush failed: " + errno_text(synced));
  set_phase(ConnectPhase{ConnectPhase::Kind::Verifying, 0, std::nullopt});

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &md_len);
  std::string digest;
  // Two digits per byte, so a byte of 10 becomes "0a" and the 32 bytes of SHA-256 give 64
  // characters.
  for (unsigned int i = 0; i < md_len; ++i) digest += fmt::format("{:02x}", md[i]);
  // Has to come before the placing step, so that bytes with a wrong digest never get the
  // executable bit or the final name.
  if (!iequal_ascii(digest, without_space(entry.checksum))) co_return Fail(wrapped("sha256 mismatch"));

  // Returns an empty string on success and otherwise the message to show. The mode is set before
  // the rename, so the program is already executable when it appears under its final name.
  auto placing = [temp, destination]() -> std::string {
    if (::chmod(temp->path.c_str(), 0755) != 0) return "could not mark the binary executable: " + errno_text(errno);
    std::error_code ec;
    if (destination.has_parent_path()) {
      fs::create_directories(destination.parent_path(), ec);
      if (ec) return "could not prepare the install dir: " + ec.message();
    }
    // Within one file system rename replaces the target in a single step, which is why the
    // download lies under the same "cli" folder as the destination.
    if (::rename(temp->path.c_str(), destination.c_str()) != 0) return "install rename failed: " + errno_text(errno);
    // From here the temporary name no longer belongs to this download, so the destructor must not
    // unlink it.
    temp->keep = true;
    return {};
  };
  std::string placed = co_await rt::spawn_blocking(std::move(placing));
  if (!placed.empty()) co_return Fail(std::move(placed));
  co_return destination;
}

// Skips the download if the program already matches the pin and the probe accepts its version.
// Otherwise it replaces the program and records the outcome for status_json.
rt::Task<ConnectClaude::Outcome> ConnectClaude::install(rt::CancellationToken cancel) {
  auto self = shared_from_this();
  const fs::path program = program_path();
  auto checking = program_matches_pin();
  const bool matches = co_await std::move(checking);
  // A missing program also counts as a match here, so it is the probe's answer that sends that
  // case on to the download.
  if (matches) {
    auto probing = bridge::probe::check_install_in(program, config_.pinned_version, program_env());
    const auto found = co_await std::move(probing);
    if (std::holds_alternative<bridge::probe::InstallState::MeetsMinimum>(found.value)) {
      std::lock_guard lock(mu_);
      state_.install_ok = true;
      state_.install_detail.reset();
      co_return Outcome{};
    }
  }
  std::string base = config_.release_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/" + config_.pinned_version + "/" + config_.platform_path;
  {
    std::lock_guard lock(mu_);
    // Set before the manifest is fetched, so a status reader sees zero bytes and no total until
    // the program's own data arrives.
    state_.phase = ConnectPhase{ConnectPhase::Kind::Downloading, 0, std::nullopt};
    state_.last_error.reset();
  }
  // A default Outcome means success, so only the failing branches assign to it.
  Outcome result;
  auto fetching = signed_platform_entry(cancel);
  auto entry = co_await std::move(fetching);
  if (!entry) {
    result = std::unexpected(std::move(entry.error()));
  } else {
    // The entry is handed over only after signed_platform_entry has accepted it, so the digest is
    // compared with a signed checksum that equals the pin.
    auto downloading = download_verify_install(std::move(url), std::move(*entry), program, cancel);
    auto installed = co_await std::move(downloading);
    if (!installed) result = std::unexpected(std::move(installed.error()));
  }
  // The phase, the result and the availability flag change under one lock, so state() cannot
  // return a finished phase beside the old install result.
  std::lock_guard lock(mu_);
  state_.phase.reset();
  if (result) {
    state_.install_ok = true;
    state_.install_detail.reset();
  } else {
    state_.install_ok = false;
    state_.last_error = result.error();
  }
  recompute_locked();
  co_return result;
}

}  // namespace veltrani::api
