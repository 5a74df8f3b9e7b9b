/*
 * Keeps named devices in a JSON file with a copy in memory, and matches presented tokens against
 * it. `add`, `list`, `revoke`, `verify` and `poll` go through `refresh`, which reads the file
 * again only when its fingerprint differs from the remembered one. Changes are made on a copy of
 * the list, which `save` writes out and then puts in the cache. A reload also runs
 * `reconcile_cuts`, which cancels the stream tokens of records that are gone. `cut_for` looks at
 * the cached list alone, so it relies on the `verify` that came before it.
 */
#include "api/remote/devices.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <array>

#include "core/fsio.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/sleep.h"

namespace veltrani::api {

namespace {

constexpr std::string_view kTarget = "veltrani_api::remote::devices";
constexpr std::uint64_t kLastSeenInterval = 60'000;

using Digest = std::array<unsigned char, 32>;

// Gives -1 for anything else: `looks_like_token` rejects on it, while `decode_digest` counts it as
// 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Digest sha256(std::string_view bytes) {
  Digest out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// A stored digest as bytes. A text of another length decodes as zeros and a
// character that is not a hexadecimal digit counts as 0, so that a damaged
// record matches nothing and the scan costs the same for every record.
Digest decode_digest(std::string_view hex) {
  Digest out{};
  if (hex.size() != 64) return out;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    // "a7" gives 10 * 16 + 7 = 167; "g7" gives 0 * 16 + 7 = 7.
    out[i] = static_cast<unsigned char>((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
  }
  return out;
}

// The letter case matters: `reconcile_cuts` and `cut_for` compare digests as text, not as bytes.
std::string to_hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Only A to Z are folded. Bytes of other letters must be equal, so "É" and "é" count as different
// names.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ASCII is settled by the first two lines; ICU is asked only about the rest. A superscript two
// passes as U_OTHER_NUMBER, while a line break or a slash is refused.
bool allowed_name_char(char32_t c) {
  if (c == ' ' || c == '-' || c == '.' || c == '_') return true;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

DeviceError error(DeviceError::Kind kind, std::string text) { return DeviceError{kind, std::move(text)}; }

// As the cache's stamp this equals no fingerprint, so the next `refresh` reads the file whatever
// its metadata says.
std::optional<DeviceStore::Fingerprint> no_stamp() { return std::nullopt; }

// When stat fails the result is the default value with `exists` false, which `refresh` takes as an
// empty list.
DeviceStore::Fingerprint fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  DeviceStore::Fingerprint f;
  f.exists = true;
  f.mtime_sec = st.st_mtim.tv_sec;
  f.mtime_nsec = st.st_mtim.tv_nsec;
  f.ctime_sec = st.st_ctim.tv_sec;
  f.ctime_nsec = st.st_ctim.tv_nsec;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  return f;
}

// The advisory lock that gives the right to rewrite the file, released when
// the returned value goes.
std::expected<core::LockFile, DeviceError> open_lock(const std::filesystem::path& lock_path) {
  auto file = core::fsio::open_lock_file(lock_path);
  if (!file) return std::unexpected(error(DeviceError::Kind::Save, lock_path.string() + ": " + file.error().message()));
  return std::move(*file);
}

// Waits until the lock is free, so it must be called before the cache mutex is taken. The caller
// keeps the returned value for as long as it needs the lock.
std::expected<core::LockFile, DeviceError> write_lock(const std::filesystem::path& lock_path) {
  auto file = open_lock(lock_path);
  if (!file) return file;
  if (auto locked = file->lock(); !locked) {
    return std::unexpected(error(DeviceError::Kind::Save, lock_path.string() + ": " + locked.error().message()));
  }
  return file;
}

}  // namespace

std::string DeviceError::message() const {
  switch (kind) {
    case Kind::InvalidName: return text;
    case Kind::Exists: return "a device named " + core::utf8::debug_quoted(text) + " already exists";
    case Kind::NoSuchDevice: return "no device named " + core::utf8::debug_quoted(text);
    case Kind::Mint: return "could not mint a device token: " + text;
    case Kind::Save: return "the device list could not be saved: " + text;
    case Kind::Unreadable: return "the device list is unreadable: " + text;
  }
  // The switch covers every enumerator, so this is reached only by a value outside the
  // enumeration.
  return text;
}

core::Json DeviceInfo::to_json() const {
  core::Json j = core::Json::object();
  j["name"] = name;
  j["createdAt"] = created_at;
  j["lastSeenAt"] = last_seen_at ? core::Json(*last_seen_at) : core::Json(nullptr);
  return j;
}

// ------------------------------------------------------------ free helpers

namespace devices {

bool looks_like_token(std::string_view text) {
  if (text.size() != kTokenLength || !text.starts_with(kTokenPrefix)) return false;
  for (char c : text.substr(kTokenPrefix.size())) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

std::string token_hash(std::string_view token) { return to_hex(sha256(token)); }

// The length is counted in Unicode scalars, not bytes: 64 times "é" is 128 bytes and still passes.
// Bytes that do not decode are refused with the same message as a forbidden character.
std::expected<std::string, DeviceError> validate_name(std::string_view name) {
  std::string_view trimmed = core::utf8::trim(name);
  if (trimmed.empty()) return std::unexpected(error(DeviceError::Kind::InvalidName, "a device name is required"));
  if (core::utf8::scalar_count(trimmed) > kMaxNameChars) {
    return std::unexpected(error(DeviceError::Kind::InvalidName,
                                 "a device name is at most " + std::to_string(kMaxNameChars) + " characters"));
  }
  for (std::size_t pos = 0; pos < trimmed.size();) {
    auto c = core::utf8::decode_next(trimmed, pos);
    if (!c || !allowed_name_char(*c)) {
      return std::unexpected(error(DeviceError::Kind::InvalidName,
                                   "a device name may use letters, digits, spaces, '-', '_' and '.'"));
    }
  }
  return std::string(trimmed);
}

std::string serialize(const std::vector<DeviceRecord>& devices) {
  core::Json list = core::Json::array();
  for (const auto& d : devices) {
    core::Json r = core::Json::object();
    r["name"] = d.name;
    r["tokenSha256"] = d.token_sha256;
    r["createdAt"] = d.created_at;
    r["lastSeenAt"] = d.last_seen_at ? core::Json(*d.last_seen_at) : core::Json(nullptr);
    list.push_back(std::move(r));
  }
  core::Json file = core::Json::object();
  file["devices"] = std::move(list);
  // Names read from the file are kept as they were, valid UTF-8 or not;
  // such a name is written back with its bad bytes replaced.
  auto text = core::dump_pretty(file);
  if (text) return std::move(*text);
  for (auto& r : file["devices"]) r["name"] = core::utf8::lossy(r["name"].get<std::string>());
  return core::dump_pretty(file).value_or("{\n  \"devices\": []\n}");
}

// The first bad entry fails the whole file, so a caller never gets part of a list. Only the JSON
// types are checked: names and digests are taken as they stand, and a malformed digest is dealt
// with later in `decode_digest`.
std::expected<std::vector<DeviceRecord>, std::string> parse(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc) return std::unexpected(doc.error().message());
  if (!doc->is_object()) return std::unexpected(core::json::invalid_type(*doc, "struct DevicesFile"));
  auto list = core::json::member(*doc, "devices");
  if (!list) return std::unexpected(list.error());
  std::vector<DeviceRecord> out;
  if (!*list) return out;
  if (!(*list)->is_array()) return std::unexpected(core::json::invalid_type(**list, "a sequence"));
  for (const auto& item : **list) {
    if (!item.is_object()) return std::unexpected(core::json::invalid_type(item, "struct DeviceRecord"));
    DeviceRecord r;
    auto name = core::json::get_string(item, "name");
    if (!name) return std::unexpected(name.error());
    auto digest = core::json::get_string(item, "tokenSha256");
    if (!digest) return std::unexpected(digest.error());
    auto created = core::json::get_string(item, "createdAt");
    if (!created) return std::unexpected(created.error());
    auto seen = core::json::opt_string(item, "lastSeenAt");
    if (!seen) return std::unexpected(seen.error());
    r.name = std::move(*name);
    r.token_sha256 = std::move(*digest);
    r.created_at = std::move(*created);
    r.last_seen_at = std::move(*seen);
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// Holds the store weakly, so the loop does not keep it alive. The strong pointer exists only
// inside the inner block and is dropped before the sleep; otherwise the store could not go away
// between passes.
rt::Task<void> watch_loop(std::weak_ptr<DeviceStore> weak, rt::CancellationToken stop) {
  auto next = rt::Clock::now();
  for (;;) {
    if (stop.is_cancelled()) co_return;
    {
      auto store = weak.lock();
      if (!store) co_return;
      // The copy of the pointer keeps the store alive while `poll` runs on another thread.
      auto pass = [store] { store->poll(); };
      // A failed pass changes nothing here; the next tick tries again.
      try {
        co_await rt::spawn_blocking(std::move(pass));
      } catch (const std::exception&) {
      }
    }
    // A late tick is not caught up: the next one comes a full period on.
    next += std::chrono::seconds(1);
    auto now = rt::Clock::now();
    // If a pass begun at 0 s ends at 2.5 s, `next` stands at 1 s and is moved to 2.5 s. One pass
    // then starts at once and the following one is due at 3.5 s, instead of a burst for the missed
    // seconds.
    if (next < now) next = now;
    auto wait = next - now;
    bool slept = co_await rt::sleep_for(wait, stop);
    if (!slept) co_return;
  }
}

}  // namespace

rt::JoinHandle watch(const std::shared_ptr<DeviceStore>& store, const rt::Executor& executor,
                     rt::CancellationToken stop) {
  return rt::spawn_joinable(executor, watch_loop(store, std::move(stop)));
}

}  // namespace devices

// ------------------------------------------------------------------- store

std::shared_ptr<DeviceStore> DeviceStore::in_data_dir(const std::filesystem::path& data_dir) {
  return with_clock(data_dir / "remote-devices.json", [] { return core::timefmt::now_unix_millis(); });
}

std::shared_ptr<DeviceStore> DeviceStore::with_clock(std::filesystem::path path, MillisClock clock,
                                                     core::RandomSource& random) {
  return std::make_shared<DeviceStore>(std::move(path), std::move(clock), random);
}

// Only the address of the random source is kept, so the source must outlive the store.
DeviceStore::DeviceStore(std::filesystem::path path, MillisClock clock, core::RandomSource& random)
    : path_(std::move(path)), clock_(std::move(clock)), random_(&random) {}

std::filesystem::path DeviceStore::lock_path() const {
  // `+=` appends to the file name itself, where `/=` would start a new path component.
  auto p = path_;
  p += ".lock";
  return p;
}

// The caller must hold `cache_mu_`. On failure the cached list and stamp stay as they were, so the
// old list is still there but the caller gets the error.
std::expected<void, DeviceError> DeviceStore::refresh(Cache& cache) {
  // Taken before the read. If the file is replaced in between, the stored stamp is the older one
  // and the next call reads again.
  auto current = fingerprint(path_);
  if (cache.stamp && *cache.stamp == current) return {};
  std::vector<DeviceRecord> loaded;
  if (current.exists) {
    auto bytes = core::fsio::read_file(path_);
    if (!bytes) {
      // The file may vanish between the stat and the read; that counts as an empty list, not as an
      // error.
      if (!bytes.error().is_not_found()) return std::unexpected(error(DeviceError::Kind::Save, bytes.error().message()));
    } else {
      auto parsed = devices::parse(*bytes);
      if (!parsed) return std::unexpected(error(DeviceError::Kind::Unreadable, parsed.error()));
      loaded = std::move(*parsed);
    }
  }
  reconcile_cuts(loaded);
  cache.devices = std::move(loaded);
  cache.stamp = current;
  return {};
}

void DeviceStore::reconcile_cuts(const std::vector<DeviceRecord>& devices) {
  // Tokens are gathered under `cuts_mu_` and cancelled after it is released, so whatever a
  // cancellation sets off does not run under that mutex. The callers of `refresh` still hold
  // `cache_mu_`.
  std::vector<std::pair<std::string, rt::CancellationToken>> ended;
  {
    std::lock_guard lock(cuts_mu_);
    for (auto it = cuts_.begin(); it != cuts_.end();) {
      bool valid = false;
      for (const auto& d : devices) {
        // Both must match: a device removed and added again under its old name has a new digest,
        // and the streams of the earlier one end.
        if (d.name == it->first && d.token_sha256 == it->second.digest) {
          valid = true;
          break;
        }
      }
      if (valid) {
        ++it;
      } else {
        ended.emplace_back(it->first, std::move(it->second.token));
        it = cuts_.erase(it);
      }
    }
  }
  for (auto& [name, token] : ended) {
    logging::info(kTarget, "remote device no longer valid; ending its streams", {{"device", name}});
    token.cancel();
  }
}

// Callers hold the file lock and `cache_mu_`, and pass a changed copy. If the write fails, the
// cache still shows the list as it was.
std::expected<void, DeviceError> DeviceStore::save(Cache& cache, const std::vector<DeviceRecord>& devices) {
  auto written = core::fsio::atomic_write_secret(path_, devices::serialize(devices));
  if (!written) return std::unexpected(error(DeviceError::Kind::Save, written.error().message()));
  cache.devices = devices;
  // Our own write is the version we know: it must not cause a reload.
  cache.stamp = fingerprint(path_);
  return {};
}

std::expected<IssuedDevice, DeviceError> DeviceStore::add(std::string_view raw_name) {
  auto name = devices::validate_name(raw_name);
  if (!name) return std::unexpected(name.error());
  auto file_lock = write_lock(lock_path());
  if (!file_lock) return std::unexpected(file_lock.error());
  std::lock_guard lock(cache_mu_);
  // Under the file lock the list is read afresh even if the metadata looks unchanged, so the
  // change builds on what is in the file now.
  cache_.stamp = no_stamp();
  if (auto r = refresh(cache_); !r) return std::unexpected(r.error());
  for (const auto& d : cache_.devices) {
    if (ascii_iequals(d.name, *name)) return std::unexpected(error(DeviceError::Kind::Exists, *name));
  }
  auto secret = core::Secret::random_32(*random_);
  if (!secret) return std::unexpected(error(DeviceError::Kind::Mint, secret.error().message()));
  auto token = core::Secret::from_text(std::string(devices::kTokenPrefix) + secret->expose());
  auto next = cache_.devices;
  // The hash covers the whole token with its prefix, just as `verify` hashes the whole presented
  // text. The token itself goes only into the returned value.
  next.push_back({*name, devices::token_hash(token.expose()), core::timefmt::iso_from_unix_millis(clock_()), std::nullopt});
  if (auto saved = save(cache_, next); !saved) return std::unexpected(saved.error());
  return IssuedDevice{*name, std::move(token)};
}

std::expected<std::vector<DeviceInfo>, DeviceError> DeviceStore::list() {
  std::lock_guard lock(cache_mu_);
  if (auto r = refresh(cache_); !r) return std::unexpected(r.error());
  std::vector<DeviceInfo> out;
  out.reserve(cache_.devices.size());
  for (const auto& d : cache_.devices) out.push_back({d.name, d.created_at, d.last_seen_at});
  return out;
}

std::expected<std::string, DeviceError> DeviceStore::revoke(std::string_view raw_name) {
  // Trimmed but not validated, so a stored name that `validate_name` would refuse can still be
  // removed.
  std::string name(core::utf8::trim(raw_name));
  std::optional<DeviceRecord> removed;
  {
    auto file_lock = write_lock(lock_path());
    if (!file_lock) return std::unexpected(file_lock.error());
    std::lock_guard lock(cache_mu_);
    cache_.stamp = no_stamp();
    if (auto r = refresh(cache_); !r) return std::unexpected(r.error());
    auto next = cache_.devices;
    for (auto it = next.begin(); it != next.end(); ++it) {
      if (ascii_iequals(it->name, name)) {
        removed = std::move(*it);
        next.erase(it);
        break;
      }
    }
    if (!removed) return std::unexpected(error(DeviceError::Kind::NoSuchDevice, name));
    if (auto saved = save(cache_, next); !saved) return std::unexpected(saved.error());
  }
  // `save` does not reconcile, and its new stamp keeps the next `refresh` from reloading, so the
  // stream token has to be ended here.
  std::optional<rt::CancellationToken> cut;
  {
    std::lock_guard lock(cuts_mu_);
    // Looked up by the stored spelling, since the map is keyed by it: a request for "phone" may
    // have removed "Phone".
    if (auto it = cuts_.find(removed->name); it != cuts_.end()) {
      cut = std::move(it->second.token);
      cuts_.erase(it);
    }
  }
  if (cut) cut->cancel();
  return removed->name;
}

std::optional<VerifiedDevice> DeviceStore::verify(std::string_view token) {
  // Malformed text is turned away before any hashing, locking or file access.
  if (!devices::looks_like_token(token)) return std::nullopt;
  const Digest presented = sha256(token);

  std::lock_guard lock(cache_mu_);
  if (auto r = refresh(cache_); !r) {
    logging::warn(kTarget, "remote device list unreadable; refusing device tokens", {{"error", r.error().message()}});
    return std::nullopt;
  }
  const DeviceRecord* match = nullptr;
  // Runs through the whole list without stopping at a hit, so the time does not show where a match
  // lies. The first match is kept.
  for (const auto& d : cache_.devices) {
    Digest stored = decode_digest(d.token_sha256);
    bool equal = CRYPTO_memcmp(stored.data(), presented.data(), stored.size()) == 0;
    if (equal && !match) match = &d;
  }
  if (!match) return std::nullopt;

  const std::uint64_t now = clock_();
  // Copied because the second `refresh` below replaces the vector that `match` points into.
  VerifiedDevice device{match->name, match->token_sha256};
  if (auto it = cache_.last_written.find(device.name); it != cache_.last_written.end()) {
    // With a last write at 100,000, a call at 159,999 returns here and one at 160,000 goes on to
    // write. A clock that has stepped back counts as 0 elapsed rather than wrapping round to a
    // huge number.
    std::uint64_t since = now >= it->second ? now - it->second : 0;
    if (since < kLastSeenInterval) return device;
  }

  auto not_recorded = [&](const std::string& why) {
    // A failure counts as an attempt too, so neither the work nor the warning repeats on every
    // request within the minute.
    cache_.last_written[device.name] = now;
    logging::warn(kTarget, "could not record a device's last-seen time", {{"error", why}, {"device", device.name}});
  };
  auto file = open_lock(lock_path());
  if (!file) {
    not_recorded(file.error().message());
    return device;
  }
  // `cache_mu_` is already held, the reverse of the order in `add` and `revoke`. Waiting here
  // could deadlock with a thread that has the file lock and wants the mutex.
  auto locked = file->try_lock();
  if (!locked) {
    not_recorded(error(DeviceError::Kind::Save, lock_path().string() + ": " + locked.error().message()).message());
    return device;
  }
  // Another writer has the file: try again on a later request.
  if (!*locked) return device;

  cache_.last_written[device.name] = now;
  cache_.stamp = no_stamp();
  // The list may have changed before the lock was gained. A device that is gone by now, or a list
  // that cannot be read, means refusal even though the token matched above.
  if (!refresh(cache_)) return std::nullopt;
  auto next = cache_.devices;
  DeviceRecord* record = nullptr;
  for (auto& d : next) {
    if (d.name == device.name && d.token_sha256 == device.token_sha256) {
      record = &d;
      break;
    }
  }
  if (!record) return std::nullopt;
  record->last_seen_at = core::timefmt::iso_from_unix_millis(now);
  // A failed save is only logged; the token was valid and the device is still accepted.
  if (auto saved = save(cache_, next); !saved) {
    logging::warn(kTarget, "could not record a device's last-seen time",
                  {{"error", saved.error().message()}, {"device", device.name}});
  }
  return device;
}

// `cache_mu_` stays held while the token is stored, so a removal comes wholly before or after.
// Before, the record is missing and the result is already cancelled; after, `revoke` finds the
// token in the map.
rt::CancellationToken DeviceStore::cut_for(const VerifiedDevice& device) {
  std::lock_guard lock(cache_mu_);
  const DeviceRecord* record = nullptr;
  for (const auto& d : cache_.devices) {
    if (d.name == device.name) {
      record = &d;
      break;
    }
  }
  if (!record || record->token_sha256 != device.token_sha256) {
    rt::CancellationToken gone;
    gone.cancel();
    return gone;
  }
  std::optional<rt::CancellationToken> replaced;
  rt::CancellationToken token;
  {
    std::lock_guard cuts_lock(cuts_mu_);
    auto it = cuts_.find(device.name);
    if (it != cuts_.end() && it->second.digest == device.token_sha256) return it->second.token;
    if (it != cuts_.end()) {
      // A token under the same name with another digest belongs to an earlier device of that name.
      // It is cancelled below, once `cuts_mu_` is free.
      replaced = std::move(it->second.token);
      cuts_.erase(it);
    }
    cuts_.emplace(device.name, Cut{device.token_sha256, token});
  }
  if (replaced) replaced->cancel();
  return token;
}

void DeviceStore::poll() {
  // The error is copied out so that the cache mutex is released before logging and cancelling. On
  // success nothing is left to do, as `refresh` has already ended the streams of vanished devices.
  std::optional<DeviceError> failed;
  {
    std::lock_guard lock(cache_mu_);
    if (auto r = refresh(cache_); !r) failed = r.error();
  }
  if (!failed) return;
  logging::warn(kTarget, "remote device list unreadable; ending every device stream", {{"error", failed->message()}});
  std::map<std::string, Cut> all;
  {
    std::lock_guard lock(cuts_mu_);
    // The swap empties the map in one step, so a later `cut_for` creates a new token instead of
    // handing out a cancelled one.
    all.swap(cuts_);
  }
  for (auto& [name, cut] : all) cut.token.cancel();
}

}  // namespace veltrani::api
