/*
 * Runs the path form of copy_hashed on real files in a scratch folder and compares digest, size,
 * head and written bytes with the source. The failure cases pin which error kind each failure
 * gives, and that a partial destination is left on the disk.
 */
#include "store/attachstore/copy.h"

#include <gtest/gtest.h>

#include "store/attachstore/testing/test_support.h"

namespace veltrani::store::attachstore {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::Scratch;
using testing::sha256sum;

TEST(CopyHashed, OnePassCopiesHashesAndKeepsTheHead) {
  Scratch scratch;
  std::string body;
  // 3 * 65536 + 17 bytes make three full blocks and a short last one, so block boundaries and a
  // partial final block are both covered.
  for (int i = 0; body.size() < 3 * kCopyBlock + 17; ++i) body += static_cast<char>(i * 7);
  const auto source = scratch.file("in.bin", body);
  // The limit equals the file's size: a file of exactly `limit` bytes must still pass.
  auto copied = copy_hashed(source, scratch / "out.bin", body.size());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->size, body.size());
  EXPECT_EQ(copied->digest, sha256sum(source));
  EXPECT_EQ(copied->head, body.substr(0, kHeadBytes));
  EXPECT_EQ(read_file(scratch / "out.bin"), body);

  // Zero bytes under a limit of 0 must succeed too, with the SHA-256 of no input.
  auto empty = copy_hashed(scratch.file("empty", ""), scratch / "empty.out", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->head, "");
}

TEST(CopyHashed, Failures) {
  Scratch scratch;
  const auto source = scratch.file("in.bin", std::string(100, 'x'));
  // 100 bytes against a limit of 99, the smallest possible excess.
  auto over = copy_hashed(source, scratch / "out.bin", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, CopyError::Kind::TooLarge);
  EXPECT_TRUE(fs::exists(scratch / "out.bin")) << "the caller deletes the partial copy";

  auto no_source = copy_hashed(scratch / "missing", scratch / "x", 10);
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().kind, CopyError::Kind::Io);
  EXPECT_EQ(no_source.error().error.code, ENOENT);

  // The source is readable and the limit ample, which leaves creating the destination as the step
  // that fails.
  auto no_folder = copy_hashed(source, scratch / "missing/x", 1000);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, CopyError::Kind::Io);

  // A pipe by path is refused without waiting for a writer.
  auto pipe = copy_hashed(scratch.fifo("pipe"), scratch / "y", 1000);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, CopyError::Kind::Io);
}

}  // namespace
}  // namespace veltrani::store::attachstore
