/*
 * Pins the exact text each StoreError and SecretError case renders, since that text reaches the
 * learner, and checks that a stored case can be read back. The factories build the errors,
 * message() is compared byte for byte, and a SecretError is also tested from inside a StoreError.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "store/errors/secret_error.h"
#include "store/errors/store_error.h"

namespace veltrani::store {
namespace {

TEST(StoreError, EveryText) {
  // The wording of strerror differs between platforms, so the wanted text is built from it at run
  // time. It is copied at once because a later strerror call may reuse the buffer.
  const std::string enoent = std::strerror(ENOENT);
  struct Case {
    StoreError error;
    std::string want;
  };
  const Case cases[] = {
      {StoreError::io("/d/chats/a.json", core::IoError::from_errno(ENOENT)),
       "I/O error at /d/chats/a.json: " + enoent + " (os error 2)"},
      {StoreError::io("/d/x", core::IoError::custom("path has no file name")),
       "I/O error at /d/x: path has no file name"},
      {StoreError::io("/d/bad\xff.json", core::IoError::from_errno(ENOENT)),
       "I/O error at /d/bad\xef\xbf\xbd.json: " + enoent + " (os error 2)"},
      {StoreError::corrupt("/d/s.json", "expected value at line 1 column 1"),
       "corrupt store file /d/s.json: expected value at line 1 column 1"},
      {StoreError::format_too_new(2, 1),
       "the app is older than its data \xe2\x80\x94 upgrade before touching the map (graph format 2, this build "
       "understands 1)"},
      {StoreError::unsafe_id("a/b"), "unsafe file id: \"a/b\""},
      {StoreError::unsafe_id("x\"y\\z\n\x01"), R"(unsafe file id: "x\"y\\z\n\u{1}")"},
      {StoreError::other("unknown settings section \"x\""), "unknown settings section \"x\""},
      {StoreError(SecretError::not_in_use()), "no system keychain is in use (credentials stay in protected files)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.want);
}

TEST(SecretError, EveryText) {
  struct Case {
    SecretError error;
    std::string want;
  };
  // The factory only records size and limit and compares nothing; 163841 is one byte past the
  // limit.
  const Case cases[] = {
      {SecretError::unavailable("no session bus"), "the system keychain is unavailable: no session bus"},
      {SecretError::unreadable("api-key/X", "not UTF-8"), "a keychain entry is unreadable (api-key/X): not UTF-8"},
      {SecretError::too_large("api-key/X", 163841, 163840),
       "a keychain entry is too large (api-key/X): 163841 bytes, limit 163840"},
      {SecretError::not_in_use(), "no system keychain is in use (credentials stay in protected files)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.want);
}

TEST(StoreError, CasesAreInspectable) {
  StoreError e = StoreError::io("/p", core::IoError::from_errno(EACCES));
  ASSERT_TRUE(e.is<StoreError::Io>());
  EXPECT_EQ(e.as<StoreError::Io>()->error.code, EACCES);
  // The conversion keeps the SecretError whole as one alternative, so its own case is found in two
  // steps: first the SecretError, then Unavailable inside it.
  StoreError s = SecretError::unavailable("r");
  ASSERT_TRUE(s.is<SecretError>());
  EXPECT_TRUE(s.as<SecretError>()->is<SecretError::Unavailable>());
}

}  // namespace
}  // namespace veltrani::store
