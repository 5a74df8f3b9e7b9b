#include "store/secrets/keyring_backend.h"

#include <gtest/gtest.h>

namespace veltrani::store {
namespace {

using platform::keychain::Error;
using platform::keychain::ErrorKind;

Error error(ErrorKind kind, std::string message = {}, std::string attribute = {}, std::size_t limit = 0,
            std::size_t count = 0) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  e.attribute = std::move(attribute);
  e.limit = limit;
  e.count = count;
  return e;
}

TEST(KeychainMapErr, SortsEveryClientFailureIntoItsSecretError) {
  struct Case {
    Error from;
    std::string message;
  };
  const Case cases[] = {
      {error(ErrorKind::PlatformFailure, "bus closed"), "the system keychain is unavailable: platform failure: bus closed"},
      {error(ErrorKind::NoStorageAccess, "the default keyring is locked"),
       "the system keychain is unavailable: no storage access: the default keyring is locked"},
      {error(ErrorKind::NoEntry), "the system keychain is unavailable: entry not found"},
      {error(ErrorKind::NotUtf8), "a keychain entry is unreadable (api-key/X): the stored value is not UTF-8"},
      {error(ErrorKind::AttributeTooLong, {}, "account", 255),
       "a keychain entry is too large (api-key/X (account)): 0 bytes, limit 255"},
      {error(ErrorKind::InvalidAttribute, "it is not UTF-8", "account"),
       "the system keychain is unavailable: invalid account: it is not UTF-8"},
      {error(ErrorKind::Ambiguous, {}, {}, 0, 3), "a keychain entry is unreadable (api-key/X): 3 matching entries"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keychain::map_err(c.from, "api-key/X").message(), c.message);
  }
}

}  // namespace
}  // namespace veltrani::store
