// What a release host sends the desktop program's updater, over any bytes:
// the feed document, the minisign signature and key texts, and the package
// archive unpacked into a scratch folder. Nothing may crash; strict base64
// decodes at most one text to each byte string; only a signature by the
// key (which a fuzzer cannot make) may verify; and whatever an unpacking
// leaves behind, accepted or refused, is folders, regular files without
// set-id bits or write for others, and links that stay inside the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "fuzz_support.h"
#include "platform/updater/install.h"
#include "platform/updater/minisign.h"
#include "platform/updater/updater.h"

using namespace veltrani;
namespace fs = std::filesystem;

namespace {

std::string encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A key of the right shape that signed nothing the fuzzer can reach.
const std::string& made_up_key() {
  static const std::string key = encode("untrusted comment: minisign public key 0\n" +
                                        encode(std::string("Ed") + std::string(8, '\x11') + std::string(32, '\x22')) +
                                        "\n");
  return key;
}

void check_tree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    fuzz::check(::lstat(it->path().c_str(), &st) == 0, "an unpacked entry vanished");
    if (S_ISLNK(st.st_mode)) {
      auto target = fs::read_symlink(it->path(), ec);
      fuzz::check(!target.is_absolute(), "an absolute link was unpacked");
      auto resolved = (it->path().parent_path() / target).lexically_normal();
      fuzz::check(!resolved.lexically_relative(root).string().starts_with(".."), "a link leads out of the tree");
      continue;
    }
    fuzz::check(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), "a device, fifo or socket was unpacked");
    fuzz::check((st.st_mode & 07022) == 0, "set-id bits or write for others were unpacked");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);

  (void)updater::parse_feed(input, "linux-x86_64");
  if (auto decoded = updater::minisign::decode_base64(input)) {
    fuzz::check(encode(*decoded) == input, "two base64 texts decode to the same bytes");
  }
  auto [signature, package] = fuzz::split_two(input);
  auto verified = updater::minisign::verify(made_up_key(), signature, package, std::string_view("1.2.0"));
  fuzz::check(!verified.has_value(), "a signature the key never made verified");
  fuzz::check(verified.error().is_signature(), "a signature fault of another kind");
  (void)updater::minisign::parse_public_key(input);

  static fuzz::ScratchFile scratch("update_package");
  const fs::path into = scratch.dir() / "tree";
  std::error_code ec;
  fs::remove_all(into, ec);
  fs::create_directories(into, ec);
  int fd = ::open(into.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    updater::UnpackLimits limits;
    limits.max_total = 1 << 20;
    limits.max_entries = 1000;
    (void)updater::unpack_tar_gz(input, fd, limits);
    ::close(fd);
    check_tree(into);
  }
  fs::remove_all(into, ec);
  return 0;
}
