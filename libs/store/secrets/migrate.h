// The start-up move of secrets still kept in plain text (auth.json,
// chatgpt-credentials.json) into the keyring, run once by the core before it
// builds its credential stores. Never fails: failures are logged and the
// secrets stay where they were.
#pragma once

#include <cstddef>

#include "core/data_dir.h"
#include "store/secrets/secret_store.h"

namespace veltrani::store::migrate {

struct Migration {
  std::size_t api_keys = 0;        // keys moved out of auth.json
  std::size_t chatgpt_tokens = 0;  // token members moved out of chatgpt-credentials.json
  std::size_t failed = 0;          // of the two moves, how many failed as a whole
};

// Nothing happens with the empty store.
Migration migrate_plaintext(const core::DataDir& dir, const SecretStore& secrets);

}  // namespace veltrani::store::migrate
