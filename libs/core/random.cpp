/*
 * Random bytes come from the kernel's getrandom behind the RandomSource interface, and random_hex
 * turns bytes from whichever source it is given into lower-case hex text. A failed read reaches
 * the caller as an IoError, never as partial output from random_hex.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>

namespace veltrani::core {
namespace {

class KernelRandom final : public RandomSource {
 public:
  std::expected<void, IoError> fill(std::span<std::byte> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // One call may return fewer bytes than asked, so each pass requests only the remainder, past
      // what is done.
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last());
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

}  // namespace

RandomSource& system_random() {
  static KernelRandom source;
  return source;
}

std::expected<std::string, IoError> random_hex(RandomSource& random, std::size_t n) {
  std::string bytes(n, '\0');
  if (auto ok = random.fill(std::as_writable_bytes(std::span(bytes))); !ok) return std::unexpected(ok.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    // High nibble first: byte 0x3A becomes "3a", so n bytes give 2 * n characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace veltrani::core
