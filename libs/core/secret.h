// A bearer secret (launch, device and server tokens). It has no formatter
// and no stream operator, so it cannot reach a log line or fmt by accident;
// read its text only where it must leave the process. Copies are explicit
// (clone_for_handle) and the bytes are wiped when a holder goes away.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/io_error.h"
#include "core/random.h"

namespace veltrani::core {

class Secret {
 public:
  // 32 random bytes as 64 lower-case hexadecimal characters.
  static std::expected<Secret, IoError> random_32(RandomSource& random = system_random());
  // Wraps a token read back from storage.
  static Secret from_text(std::string text) { return Secret(std::move(text)); }

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  // Constant time over equal lengths; a different length is false at once.
  bool ct_eq(std::string_view presented) const;
  Secret clone_for_handle() const { return Secret(text_); }
  const std::string& expose() const { return text_; }

 private:
  explicit Secret(std::string text) : text_(std::move(text)) {}
  void wipe() noexcept;
  std::string text_;
};

}  // namespace veltrani::core
