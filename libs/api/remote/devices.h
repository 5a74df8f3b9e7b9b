// DeviceStore: the named tokens through which other devices reach the core,
// kept in the data folder's "remote-devices.json". A token is shown once,
// when its device is added; the file keeps only its SHA-256 digest, and
// presented tokens are compared as digests in constant time.
//
// The file may change under us: the headless program's device commands run
// beside a server. Every read-modify-write holds an advisory lock on
// "remote-devices.json.lock", every call notices a changed file by its
// metadata (and then re-reads it), and `devices::watch` checks it every
// second. Each device has one cancellation token shared by its open event
// streams (`cut_for`); it fires when the device disappears, whoever removed
// it, and all of them fire while the file cannot be read.
//
// Locks, always in this order: the file lock, the cache mutex, the mutex of
// the cancellation tokens. `verify` never waits for the file lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/random.h"
#include "core/secret.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/join.h"
#include "platform/rt/task.h"

namespace veltrani::api {

struct DeviceError {
  enum class Kind { InvalidName, Exists, NoSuchDevice, Mint, Save, Unreadable };
  Kind kind;
  std::string text;  // what the message is made from (see message())

  // InvalidName: the text; Exists: "a device named {quoted} already exists";
  // NoSuchDevice: "no device named {quoted}"; Mint: "could not mint a device
  // token: {text}"; Save: "the device list could not be saved: {text}";
  // Unreadable: "the device list is unreadable: {text}".
  std::string message() const;
};

// One entry of the device file.
struct DeviceRecord {
  std::string name;
  std::string token_sha256;  // lower-case hexadecimal
  std::string created_at;
  std::optional<std::string> last_seen_at;

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// A device as clients see it; the digest is never listed.
struct DeviceInfo {
  std::string name;
  std::string created_at;
  std::optional<std::string> last_seen_at;

  // {"name", "createdAt", "lastSeenAt" (null when never seen)}
  core::Json to_json() const;
};

// The one value through which a token leaves the store.
struct IssuedDevice {
  std::string name;
  core::Secret token;
};

struct VerifiedDevice {
  std::string name;
  std::string token_sha256;
};

class DeviceStore {
 public:
  // Milliseconds since the Unix epoch.
  using MillisClock = std::function<std::uint64_t()>;

  // "remote-devices.json" in the data folder, on the system clock. Touches
  // no file.
  static std::shared_ptr<DeviceStore> in_data_dir(const std::filesystem::path& data_dir);
  static std::shared_ptr<DeviceStore> with_clock(std::filesystem::path path, MillisClock clock,
                                                 core::RandomSource& random = core::system_random());

  DeviceStore(std::filesystem::path path, MillisClock clock, core::RandomSource& random);
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Validates the name, refuses one already stored (ASCII letters compared
  // without case), and appends the device with a fresh token.
  std::expected<IssuedDevice, DeviceError> add(std::string_view name);
  std::expected<std::vector<DeviceInfo>, DeviceError> list();
  // Removes the first device whose name equals the trimmed name without
  // regard to ASCII case, ends its streams, and gives its stored name.
  std::expected<std::string, DeviceError> revoke(std::string_view name);
  // The device whose token this is; none for anything else, also while the
  // file cannot be read. Records the device as seen (at most once a minute,
  // and never while another writer holds the file).
  std::optional<VerifiedDevice> verify(std::string_view token);
  // The token that ends this device's streams: shared by all of them, and
  // already cancelled when the device is no longer stored.
  rt::CancellationToken cut_for(const VerifiedDevice& device);
  // One pass of the watch: re-reads a changed file; while it is unreadable,
  // ends every device stream.
  void poll();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path lock_path() const;

  // What identifies one version of the file without reading it. The inode
  // and change time are part of it, so that a replacement by another
  // process of the same size within one tick of the clock is still seen.
  struct Fingerprint {
    bool exists = false;
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    std::uint64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  };

 private:
  struct Cache {
    std::vector<DeviceRecord> devices;
    std::optional<Fingerprint> stamp;  // none: never read, or a reload is due
    std::map<std::string, std::uint64_t> last_written;
  };
  struct Cut {
    std::string digest;
    rt::CancellationToken token;
  };

  std::expected<void, DeviceError> refresh(Cache& cache);
  std::expected<void, DeviceError> save(Cache& cache, const std::vector<DeviceRecord>& devices);
  void reconcile_cuts(const std::vector<DeviceRecord>& devices);

  std::filesystem::path path_;
  MillisClock clock_;
  core::RandomSource* random_;
  std::mutex cache_mu_;
  Cache cache_;
  std::mutex cuts_mu_;
  std::map<std::string, Cut> cuts_;
};

namespace devices {

// A token is this prefix and 64 hexadecimal characters.
inline constexpr std::string_view kTokenPrefix = "vlt_";
inline constexpr std::size_t kTokenLength = 68;
inline constexpr std::size_t kMaxNameChars = 64;

// Exactly 68 bytes: the prefix, then hexadecimal digits of either case.
bool looks_like_token(std::string_view text);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string token_hash(std::string_view token);
// The name trimmed of white space, or InvalidName.
std::expected<std::string, DeviceError> validate_name(std::string_view name);

// The file as it is written and read.
std::string serialize(const std::vector<DeviceRecord>& devices);
std::expected<std::vector<DeviceRecord>, std::string> parse(std::string_view text);

// Runs `poll` on the blocking pool every second (the first at once; late
// passes are not caught up) until the store is gone or `stop` fires.
rt::JoinHandle watch(const std::shared_ptr<DeviceStore>& store, const rt::Executor& executor,
                     rt::CancellationToken stop);

}  // namespace devices
}  // namespace veltrani::api
