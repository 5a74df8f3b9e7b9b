/*
 * Runs SecretStore over an in-memory keyring whose reads, writes, deletes and random source can be
 * made to go wrong. The probe tests call select and then compare three witnesses: whether the
 * store is in use, the single log record it left, and the backend's own list of calls. A log
 * capture has to be open before select runs, because the outcome is logged during that call. The
 * store and the test share one backend object, so hooks changed after select still affect later
 * calls.
 */
#include "store/secrets/secret_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "logging/log.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::store {
namespace {

using Op = MemoryBackend::Op;
using namespace std::chrono_literals;

// The wording that set and set_verified on an empty store must both give.
constexpr char kNotInUse[] = "no system keychain is in use (credentials stay in protected files)";

// A keyring that may answer reads with something other than what it holds.
class Tampering : public MemoryBackend {
 public:
  // Two levels of optional carry two meanings. An empty outer value lets the real answer through;
  // a filled outer value replaces it, and its inner value may be empty to pretend the item is
  // absent.
  std::function<std::optional<std::optional<std::string>>(std::string_view account)> answer;

  std::expected<std::optional<std::string>, SecretError> get(std::string_view service,
                                                             std::string_view account) override {
    // The real read goes first so that the call is logged and installed faults still apply. A read
    // that failed keeps its error: the hook is asked after a success and not otherwise.
    auto real = MemoryBackend::get(service, account);
    if (real && answer) {
      if (auto replaced = answer(account)) return *replaced;
    }
    return real;
  }
};

// Its message, "entropy gone", has to turn up again in the logged reason, which shows that the
// cause is passed on.
class FailingRandom : public core::RandomSource {
 public:
  std::expected<void, core::IoError> fill(std::span<std::byte>) override {
    return std::unexpected(core::IoError::custom("entropy gone"));
  }
};

TEST(EmptySecretStore, AnswersAbsentRefusesWritesAndNamesNoBackend) {
  SecretStore empty;
  EXPECT_FALSE(empty.in_use());
  // value() throws if the result is an error, so this line also checks that an empty store reports
  // a missing item as a success.
  EXPECT_EQ(empty.get("api-key/X").value(), std::nullopt);
  EXPECT_TRUE(empty.remove("api-key/X").has_value());
  EXPECT_EQ(empty.set("api-key/X", "v").error().message(), kNotInUse);
  EXPECT_EQ(empty.set_verified("api-key/X", "v").error().message(), kNotInUse);
  EXPECT_EQ(empty.backend_name(), std::nullopt);
}

TEST(SecretStoreProbe, DecidesOnceAndSaysWhy) {
  struct Case {
    const char* what;
    std::function<void(Tampering&)> arrange;
    bool random_fails = false;
    bool passes = false;
    std::string reason;  // of the failure warning
    bool reads = true;   // whether the probe got as far as reading
  };
  // Builds an arrangement that fails one kind of operation and lets the others through. Both
  // lambdas capture by copy because they run long after this call has returned.
  auto fail = [](Op which, const char* text) {
    return [=](Tampering& t) {
      t.fail_when([=](Op op, std::string_view) -> std::optional<SecretError> {
        if (op == which) return SecretError::unavailable(text);
        return std::nullopt;
      });
    };
  };
  // After the arrangement come random_fails, passes, reason and, where the default does not fit,
  // reads. The random and write failures set reads to false: the probe stops there, with nothing
  // stored to read or delete.
  const Case cases[] = {
      {"passes", [](Tampering&) {}, false, true, ""},
      {"random source fails", [](Tampering&) {}, true, false,
       "the system keychain is unavailable: probe value: entropy gone", false},
      {"write fails", fail(Op::Set, "platform failure: locked"), false, false,
       "the system keychain is unavailable: platform failure: locked", false},
      {"read fails", fail(Op::Get, "platform failure: read"), false, false,
       "the system keychain is unavailable: platform failure: read"},
      {"read answers absent, delete fails too",
       [&](Tampering& t) {
         // std::in_place fills the outer optional with an empty inner one, meaning "answer
         // absent". Passing a bare nullopt would empty the outer one and let the real value
         // through.
         t.answer = [](std::string_view) { return std::optional<std::optional<std::string>>(std::in_place, std::nullopt); };
         // Both the read check and the delete go wrong here, and the expected reason names the
         // read: a later delete failure must not hide the first cause.
         fail(Op::Remove, "platform failure: delete")(t);
       },
       false, false,
       "a keychain entry is unreadable (probe/startup): the probe value did not read back"},
      {"read answers another value",
       [](Tampering& t) {
         t.answer = [](std::string_view) { return std::optional<std::optional<std::string>>("something else"); };
       },
       false, false, "a keychain entry is unreadable (probe/startup): the probe value did not read back"},
      {"delete fails", fail(Op::Remove, "platform failure: delete"), false, false,
       "the system keychain is unavailable: platform failure: delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto backend = std::make_shared<Tampering>();
    c.arrange(*backend);
    FailingRandom failing;
    // Opened afresh for each case, so the count of one record below belongs to this select call
    // alone.
    logging::ScopedCapture capture;
    SecretStore store = c.random_fails ? SecretStore::select(backend, failing) : SecretStore::select(backend);

    EXPECT_EQ(store.in_use(), c.passes);
    auto records = capture.records();
    // Stops the test here on a wrong count, since the lines below index records[0].
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("backend"), "the system keyring");
    if (c.passes) {
      EXPECT_EQ(records[0].level, logging::Level::Info);
      EXPECT_EQ(records[0].message, "credentials are stored in the system keychain");
      EXPECT_EQ(store.backend_name(), "the system keyring");
    } else {
      EXPECT_EQ(records[0].level, logging::Level::Warn);
      EXPECT_EQ(records[0].message,
                "the system keychain failed its startup check; credentials stay in protected files");
      EXPECT_EQ(records[0].field("reason"), c.reason);
    }
    // The backend notes a call before it asks for a fault, so a delete that was made to fail still
    // counts as attempted.
    bool read = false, removed = false;
    for (const auto& [op, account] : backend->calls()) {
      EXPECT_EQ(account, "probe/startup");
      read |= op == Op::Get;
      removed |= op == Op::Remove;
    }
    EXPECT_EQ(read, c.reads);
    EXPECT_EQ(removed, c.reads) << "the probe item is deleted whatever the read gave";
    // Checked for a passing probe only. In the "delete fails" case the fault returns before the
    // erase, so the item is still there.
    if (c.passes) {
      EXPECT_TRUE(backend->accounts().empty());
    }
  }
}

TEST(SecretStoreProbe, WritesA64CharacterHexValue) {
  auto backend = std::make_shared<Tampering>();
  std::string seen;
  // Looks at the stored value from inside the probe's read, the moment between its write and its
  // delete. MemoryBackend::get has released its lock by then, so peek can take it. Returning
  // nullopt leaves the real answer alone.
  backend->answer = [&](std::string_view account) -> std::optional<std::optional<std::string>> {
    seen = backend->peek(account).value_or("");
    return std::nullopt;
  };
  SecretStore::select(backend);
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(seen.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SecretStoreProbe, NoBackendIsLoggedAndLeavesTheStoreEmpty) {
  logging::ScopedCapture capture;
  // With an error in place of a backend, the error's message becomes the reason field, and the
  // record has a different text from a failed probe.
  SecretStore store = SecretStore::select(std::unexpected(SecretError::unavailable("no bus")));
  EXPECT_FALSE(store.in_use());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "no system keychain; credentials stay in protected files");
  EXPECT_EQ(records[0].field("reason"), "the system keychain is unavailable: no bus");
}

// A headless server has no session bus: boot must fall back to the files
// at once rather than wait on a connection.
TEST(SecretStoreSelectOs, WithoutASessionBusFallsBackAtOnce) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  logging::ScopedCapture capture;
  auto start = std::chrono::steady_clock::now();
  SecretStore store = SecretStore::select_os();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(store.in_use());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "no system keychain; credentials stay in protected files");
  // A substring is enough here, so the rest of the reason may change without breaking the test.
  EXPECT_NE(records[0].field("reason").find("no D-Bus session bus"), std::string::npos);
}

TEST(SecretStoreSetVerified, FailsUnlessTheSameBytesComeBack) {
  auto backend = std::make_shared<Tampering>();
  // No hook is set yet, so the probe passes; the misbehaviour below starts after the store has
  // been chosen.
  SecretStore store = SecretStore::select(backend);
  ASSERT_TRUE(store.in_use());

  ASSERT_TRUE(store.set_verified("api-key/X", "value").has_value());
  EXPECT_EQ(store.get("api-key/X").value()->expose(), "value");

  // The write of "value2" goes through while the read claims "valuE", which has to count as a
  // mismatch.
  backend->answer = [](std::string_view) { return std::optional<std::optional<std::string>>("valuE"); };
  auto mismatch = store.set_verified("api-key/X", "value2");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(),
            "a keychain entry is unreadable (api-key/X): the value read back does not match what was written");
  // peek looks at the items directly and skips the answer hook, so it shows what was really
  // written.
  EXPECT_EQ(backend->peek("api-key/X"), "value2") << "the written item is left in place";

  backend->answer = nullptr;
  // Writes still work, so "v3" is stored and the read then fails. The read's own error must come
  // back, not the mismatch message.
  backend->fail_when([](Op op, std::string_view) -> std::optional<SecretError> {
    if (op == Op::Get) return SecretError::unavailable("platform failure: read");
    return std::nullopt;
  });
  EXPECT_EQ(store.set_verified("api-key/X", "v3").error().message(),
            "the system keychain is unavailable: platform failure: read");
}

}  // namespace
}  // namespace veltrani::store
