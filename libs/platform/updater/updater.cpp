/*
 * Carries an update from the release feed to a restarted program. Updater::build checks the
 * settings and makes the one HTTP client that check and download share. check walks the configured
 * addresses and turns the first readable feed into an Update through parse_feed; download takes
 * that Update, collects the package in memory and hands it out only after verify accepts it.
 * install passes the bytes on to install_tree without looking at the signature, so its caller must
 * bring bytes that verify has accepted. restart_into comes last, since it replaces the process
 * when it succeeds.
 */
#include "platform/updater/updater.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"
#include "platform/rt/stall_watch.h"
#include "platform/updater/minisign.h"

namespace veltrani::updater {

namespace {

using Json = nlohmann::ordered_json;

UpdaterError error_of(UpdaterError::Kind kind, std::string text) { return UpdaterError{kind, std::move(text)}; }

bool https_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// Deeper nesting than any feed has is refused before the parser sees it.
bool shallow(std::string_view text, int limit) {
  // Counts open brackets outside strings. With a limit of 16, sixteen "[" in a row pass and the
  // seventeenth ends the scan. It does not check that brackets match; the parser refuses such text
  // afterwards.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so that \" does not look like the end of the string and
      // let brackets inside the text be counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// The parser lets a repeated key overwrite the first; a feed with one is
// refused rather than read by whichever copy wins.
class RepeatedKeys : public nlohmann::json_sax<Json> {
 public:
  // Stays set once a repeat is seen. The handlers return true to go on; key() returns false on a
  // repeat, which stops the parse there.
  bool found = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    // The top of the stack belongs to the innermost open object. It is there whenever a key
    // arrives, because start_object has run first.
    if (!keys_.back().insert(key).second) found = true;
    return !found;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // One set for each object still open, so only a repeat within the same object counts:
  // {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> keys_;
};

bool has_repeated_key(std::string_view text) {
  RepeatedKeys sax;
  Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  return sax.found;
}

// The first content-length header decides. Its value must be digits from end to end: "120" gives
// 120, while "120 ", "-1", an empty value or a number past 64 bits gives nothing. The result only
// informs the chunk callback; download keeps its own size limit.
std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
  for (const auto& h : headers) {
    // 14 is the length of "content-length"; comparing lengths first spares the letter-by-letter
    // comparison for other headers.
    if (h.name.size() != 14 || !http::iequals(h.name, "content-length")) continue;
    std::uint64_t n = 0;
    const char* end = h.value.data() + h.value.size();
    auto [at, ec] = std::from_chars(h.value.data(), end, n);
    if (ec != std::errc() || at != end || h.value.empty()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace

// The checks run in a fixed order, and the first that fails names the fault: nesting, syntax,
// top-level type, repeated keys, then the single fields. A feed with a repeated key and no
// platform entry is therefore reported for the key.
std::expected<Update, UpdaterError> parse_feed(std::string_view body, std::string_view platform) {
  auto unreadable = [](std::string why) { return std::unexpected(error_of(UpdaterError::Kind::Feed, "the release feed " + why)); };
  if (!shallow(body, 16)) return unreadable("is nested too deeply");
  // The last argument turns exceptions off, so bad syntax comes back as a discarded value for the
  // next line to catch.
  Json feed = Json::parse(body.begin(), body.end(), nullptr, false);
  if (feed.is_discarded()) return unreadable("is not JSON");
  if (!feed.is_object()) return unreadable("is not a JSON object");
  // Works on the raw text, since `feed` has already merged the repeats.
  if (has_repeated_key(body)) return unreadable("names a key twice");
  // Reads a string member of `object`. A missing optional member becomes an empty string, but one
  // that is present with another type, null included, is still an error.
  auto text = [&](const Json& object, const char* key, bool required) -> std::expected<std::string, UpdaterError> {
    auto it = object.find(key);
    if (it == object.end()) {
      if (required) return unreadable(fmt::format("has no \"{}\"", key));
      return std::string();
    }
    if (!it->is_string()) return unreadable(fmt::format("has a \"{}\" that is not a string", key));
    return it->get<std::string>();
  };
  Update update;
  auto version = text(feed, "version", true);
  if (!version) return std::unexpected(version.error());
  update.version = std::move(*version);
  auto notes = text(feed, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  update.notes = std::move(*notes);
  auto date = text(feed, "pub_date", false);
  if (!date) return std::unexpected(date.error());
  update.pub_date = std::move(*date);
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return unreadable("has no \"platforms\" object");
  // Only this platform's entry is looked at, so an incomplete entry for another platform does not
  // stop the update.
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) return unreadable(fmt::format("has no entry for {}", platform));
  if (!entry->is_object()) return unreadable(fmt::format("has an entry for {} that is not an object", platform));
  auto url = text(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  auto signature = text(*entry, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  // The address is taken as it stands; download checks its scheme. current_version stays empty
  // here and is filled in by check.
  update.url = std::move(*url);
  update.signature = std::move(*signature);
  return update;
}

std::expected<Updater, UpdaterError> Updater::build(Settings settings, Environment environment) {
  auto config = [](std::string text) { return std::unexpected(error_of(UpdaterError::Kind::Config, std::move(text))); };
  if (settings.endpoints.empty()) return config("no release feed address is configured");
  // Each address is checked, not just the first, so a plain http fallback fails at once instead of
  // on the day it is needed. The public key is not looked at here; a malformed one shows up in
  // verify.
  for (const auto& endpoint : settings.endpoints) {
    if (!https_address(endpoint)) return config("the release feed address is not https: " + endpoint);
  }
  // Calling an empty std::function throws, so check relies on this refusal.
  if (!environment.is_newer) return config("no version comparison is given");
  http::ClientOptions options;
  options.user_agent = "veltrani-updater/" + environment.current_version;
  options.extra_trust_pem = environment.extra_trust_pem;
  auto client = http::Client::create(std::move(options));
  if (!client) return config("the HTTP client cannot be made: " + client.error().message());
  return Updater(std::move(settings), std::move(environment), std::move(*client));
}

// An address that cannot be fetched or read hands over to the next one. The first readable feed
// settles the answer, even when it offers nothing newer; later addresses are then not asked.
rt::Task<std::expected<std::optional<Update>, UpdaterError>> Updater::check(rt::CancellationToken cancel) const {
  // Holds the most recent failure, which is what the caller gets when no address works: a 404 from
  // the first and bad JSON from the second give the JSON error.
  UpdaterError last = error_of(UpdaterError::Kind::Config, "no release feed address is configured");
  for (const auto& endpoint : settings_.endpoints) {
    http::Request request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.connect_timeout = environment_.connect_timeout;
    request.total_timeout = environment_.feed_timeout;
    auto sent = co_await client_.send(std::move(request), cancel);
    if (!sent) {
      last = error_of(UpdaterError::Kind::Network, "the release feed could not be reached: " + sent.error().message());
      continue;
    }
    if (sent->status() < 200 || sent->status() > 299) {
      last = error_of(UpdaterError::Kind::Network, fmt::format("the release feed answered HTTP {}", sent->status()));
      continue;
    }
    auto body = co_await http::read_capped(*sent, environment_.max_feed_bytes);
    if (!body) {
      if (body.error().kind == http::ReadCapError::Kind::TooLarge) {
        last = error_of(UpdaterError::Kind::Feed,
                        fmt::format("the release feed is larger than {} bytes", environment_.max_feed_bytes));
      } else {
        last = error_of(UpdaterError::Kind::Network, "the release feed stopped mid-way: " + body.error().cause.message());
      }
      continue;
    }
    auto update = parse_feed(*body, environment_.platform);
    if (!update) {
      last = update.error();
      continue;
    }
    update->current_version = environment_.current_version;
    if (!environment_.is_newer(update->version, environment_.current_version)) co_return std::optional<Update>();
    co_return std::optional<Update>(std::move(*update));
  }
  co_return std::unexpected(last);
}

rt::Task<std::expected<std::string, UpdaterError>> Updater::download(Update update, ChunkCallback on_chunk,
                                                                     rt::CancellationToken cancel) const {
  // Refused before a request is made, because parse_feed accepts any string as the address.
  if (!https_address(update.url)) {
    co_return std::unexpected(error_of(UpdaterError::Kind::Feed, "the package address is not https: " + update.url));
  }
  // A host that sends nothing (or a trickle) would otherwise hold the
  // download, and the one download the program allows, for ever.
  const rt::CancellationToken transfer = cancel.child();
  const auto executor = co_await boost::asio::this_coro::executor;
  rt::StallWatch watch(executor, environment_.stall_window, transfer);
  // The window is kept in milliseconds and shown in seconds: 60000 reads as "60 s", 1500 as "1.5
  // s".
  const std::string stalled = fmt::format("the package download stalled (less than 1 byte/s over {:g} s)",
                                          static_cast<double>(environment_.stall_window.count()) / 1000.0);

  // Unlike the feed request this one sets no total timeout, since a large package may rightly take
  // long; the stall watch bounds it instead.
  http::Request request;
  request.url = update.url;
  request.connect_timeout = environment_.connect_timeout;
  auto sent = co_await client_.send(std::move(request), transfer);
  if (!sent) {
    // A stall surfaces as an ordinary failure of the send, so the watch is asked first to give the
    // error its real reason. The chunk loop does the same.
    if (watch.stalled()) co_return std::unexpected(error_of(UpdaterError::Kind::Network, stalled));
    co_return std::unexpected(
        error_of(UpdaterError::Kind::Network, "the package could not be fetched: " + sent.error().message()));
  }
  if (sent->status() < 200 || sent->status() > 299) {
    co_return std::unexpected(
        error_of(UpdaterError::Kind::Network, fmt::format("the package host answered HTTP {}", sent->status())));
  }
  const std::optional<std::uint64_t> total = declared_length(sent->headers());
  std::string package;
  for (;;) {
    auto chunk = co_await sent->next_chunk();
    if (!chunk) {
      if (watch.stalled()) co_return std::unexpected(error_of(UpdaterError::Kind::Network, stalled));
      co_return std::unexpected(
          error_of(UpdaterError::Kind::Network, "the package download stopped: " + chunk.error().message()));
    }
    // A chunk result that holds no value marks the end of the body.
    if (!*chunk) break;
    watch.received((*chunk)->size());
    // Written as a subtraction so that it cannot wrap: this test keeps package.size() at or below
    // the limit. With a limit of 10 and 8 bytes held, a chunk of 3 is more than the 2 left and is
    // refused before it is stored.
    if ((*chunk)->size() > environment_.max_package_bytes - package.size()) {
      co_return std::unexpected(error_of(UpdaterError::Kind::Network,
                                         fmt::format("the package is larger than {} bytes", environment_.max_package_bytes)));
    }
    package += **chunk;
    // Reports accepted chunks only, and before the signature is checked, so a full count does not
    // yet mean a good package.
    if (on_chunk) on_chunk((*chunk)->size(), total);
  }
  if (auto verified = verify(update, package); !verified) co_return std::unexpected(verified.error());
  co_return package;
}

std::expected<void, UpdaterError> Updater::verify(const Update& update, std::string_view package) const {
  std::optional<std::string_view> version;
  // Without this setting the optional stays empty and minisign::verify does not compare versions.
  // The view points into `update`, which outlives the call.
  if (settings_.require_signed_version) version = update.version;
  return minisign::verify(settings_.pubkey, update.signature, package, version);
}

std::expected<std::filesystem::path, UpdaterError> Updater::install(const Update&, std::string_view package) const {
  if (environment_.install_root.empty()) {
    return std::unexpected(error_of(UpdaterError::Kind::Install, "the installation folder is not known"));
  }
  return install_tree(package, environment_.install_root, environment_.program, environment_.unpack);
}

std::string restart_into(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string path = program.string();
  // execv wants writable char pointers, hence the copies. argv points into `path` and `copy`, so
  // neither may change or go away before the call.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program takes its own locks and sockets; none of ours may
  // outlive this image.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(path.c_str(), argv.data());
  // Reached only when execv failed. The descriptors were marked close-on-exec rather than closed,
  // so they are still open and the running program can carry on with them.
  return "cannot start " + path + ": " + std::strerror(errno);
}

}  // namespace veltrani::updater
