// What the user types into the remote-server settings, and where the
// connection and the device token are kept.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/fsio.h"
#include "logging/log.h"
#include "shell/desktop/remote_config.h"
#include "shell/desktop/testing/fakes.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::shell::remote {
namespace {

namespace fs = std::filesystem;

// The sentences are written out here instead of being taken from the code under test, so a change
// of wording fails the tests. The bytes \xE2\x80\x94 are the UTF-8 form of the long dash.
const std::string kNotAnAddress = "That isn't a web address \xE2\x80\x94 it should look like https://host:port.";
const std::string kScheme = "The address must start with http:// or https://.";
const std::string kCredentials =
    "Leave names and passwords out of the address \xE2\x80\x94 the device token is the credential.";
const std::string kParts = "The address can't contain ? or # parts.";
const std::string kBadToken = "That doesn't look like a device token \xE2\x80\x94 paste the whole token, with no spaces.";
const std::string kNoName = "Enter the device name the token was issued for.";
const std::string kBadName = "The device name must be 64 characters or fewer, on one line.";

// Saving compares addresses to decide whether a token still belongs to them, so different
// spellings of one address have to come out as the same text.
TEST(ParseServerUrl, NormalisesGoodAddresses) {
  struct Case {
    std::string typed;
    ServerUrl want;
  } cases[] = {
      {"  http://192.168.1.20:8700/ ", {"http://192.168.1.20:8700", "192.168.1.20", false}},
      {"\xE2\x80\x83https://10.0.0.5:8700/\n", {"https://10.0.0.5:8700", "10.0.0.5", true}},
      {"https://10.0.0.5:443", {"https://10.0.0.5", "10.0.0.5", true}},
      {"https://10.0.0.5/srv/", {"https://10.0.0.5/srv", "10.0.0.5", true}},
      {"http://10.0.0.5///", {"http://10.0.0.5", "10.0.0.5", false}},
      {"http://[FE80::1]:8700", {"http://[fe80::1]:8700", "fe80::1", false}},
      {"http://[::ffff:8.8.8.8]", {"http://[::ffff:808:808]", "::ffff:808:808", false}},
      {"HTTPS://Server.Example:8443/", {"https://server.example:8443", "server.example", true}},
      {"http://LOCALHOST.:8700", {"http://localhost.:8700", "localhost.", false}},
      {"https://b\xC3\xBC" "cher.example", {"https://xn--bcher-kva.example", "xn--bcher-kva.example", true}},
      {"https://xn--bcher-kva.example", {"https://xn--bcher-kva.example", "xn--bcher-kva.example", true}},
  };
  for (const auto& c : cases) {
    auto got = parse_server_url(c.typed);
    ASSERT_TRUE(got) << c.typed << ": " << got.error();
    // Compares address, host and https flag together, so a correct address with a wrong host still
    // fails.
    EXPECT_EQ(*got, c.want) << c.typed;
  }
}

TEST(ParseServerUrl, RefusesWithTheFirstFailingCheck) {
  struct Case {
    std::string typed;
    std::string sentence;
  } cases[] = {
      {"", "Enter the server's address."},
      {" \t\n", "Enter the server's address."},
      {"10.0.0.5:8700", kNotAnAddress},  // a scheme never starts with a digit
      {"localhost:8700", kScheme},       // the scheme "localhost"
      {"not an address", kNotAnAddress},
      {"http://10.0. 0.5", kNotAnAddress},
      {"http://10.0.\t0.5:8700", kNotAnAddress},
      {"http://10.0.0.5:87\n00", kNotAnAddress},
      {"http://10.0.0.5:99999", kNotAnAddress},
      {"ftp:", kNotAnAddress},
      {"ftp://10.0.0.5", kScheme},
      {"file:///etc/passwd", kScheme},
      {"javascript:alert(1)", kScheme},
      {"http://user@10.0.0.5", kCredentials},
      {"http://:secret@10.0.0.5", kCredentials},
      {"https://10.0.0.5/?", kParts},
      {"https://10.0.0.5/#", kParts},
      {"https://10.0.0.5/?a=1", kParts},
      {"#", kNotAnAddress},
  };
  for (const auto& c : cases) {
    auto got = parse_server_url(c.typed);
    ASSERT_FALSE(got) << c.typed;
    // Several rows could be refused for more than one reason, so the sentence matters as much as
    // the refusal.
    EXPECT_EQ(got.error(), c.sentence) << c.typed;
  }
}

TEST(ClassifyHost, PrivateAddressesNamesAndEverythingElse) {
  // Taken from the constant, which has no leading dot, so the rows still fit if the suffix
  // changes.
  const std::string suffix(kPrivateNameSuffix);
  struct Case {
    std::string host;
    HostClass want;
  } cases[] = {
      {"192.168.1.20", HostClass::Private},   {"100.64.0.1", HostClass::Private},
      {"100.127.255.255", HostClass::Private}, {"172.31.255.255", HostClass::Private},
      {"169.254.1.1", HostClass::Private},    {"10.1.2.3", HostClass::Private},
      {"127.0.0.1", HostClass::Private},      {"fe80::1", HostClass::Private},
      {"::1", HostClass::Private},            {"fd12::1", HostClass::Private},
      {"::ffff:192.168.0.1", HostClass::Private},
      {"100.63.255.255", HostClass::PublicIp}, {"100.128.0.1", HostClass::PublicIp},
      {"172.32.0.1", HostClass::PublicIp},    {"192.169.0.1", HostClass::PublicIp},
      {"0.0.0.0", HostClass::PublicIp},       {"::", HostClass::PublicIp},
      {"::ffff:8.8.8.8", HostClass::PublicIp}, {"::ffff:808:808", HostClass::PublicIp},
      {"ff02::1", HostClass::PublicIp},       {"203.0.113.5", HostClass::PublicIp},
      {"localhost", HostClass::Private},      {"LOCALHOST.", HostClass::Private},
      {"localhost..", HostClass::Private},    {"my.localhost", HostClass::PublicName},
      {"." + suffix, HostClass::PublicName},  {"a." + suffix, HostClass::Private},
      {"Box.Tail." + suffix + ".", HostClass::Private}, {"a" + suffix, HostClass::PublicName},
      {suffix, HostClass::PublicName},        {"", HostClass::PublicName},
      {"example.com", HostClass::PublicName}, {"xn--bcher-kva.example", HostClass::PublicName},
      {"1.2.3", HostClass::PublicName},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_host(c.host), c.want) << c.host;
}

TEST(PlainHttpRule, OnlyPrivateHostsOrHttps) {
  // Built from the same suffix constant, so the sentence names the very suffix that classify_host
  // accepts.
  const std::string refusal =
      "Plain http:// is only allowed to a private IP address (home or office LAN, Tailscale), localhost, or a *." +
      std::string(kPrivateNameSuffix) + " name. Use https:// for this server.";
  EXPECT_EQ(plain_http_refusal(), refusal);
  // With https the host does not matter. With plain http it must be private, and the mapped form
  // of a public address does not get round that.
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"http://192.168.1.20:8700", true}, {"http://[fe80::1]:8700", true}, {"https://203.0.113.5", true},
      {"http://203.0.113.5:8700", false}, {"http://[::ffff:8.8.8.8]", false}, {"http://example.com", false},
      {"https://example.com", true},      {"http://localhost.:1", true},
  };
  for (const auto& c : cases) {
    auto url = parse_server_url(c.address);
    ASSERT_TRUE(url) << c.address;
    auto check = plain_http_check(*url);
    // The check returns the refusal, so an empty result means allowed; hence the negation.
    EXPECT_EQ(!check.has_value(), c.allowed) << c.address;
    if (check) {
      EXPECT_EQ(*check, refusal);
    }
  }
}

TEST(ValidateToken, LengthWhitespaceAndControls) {
  // The shortest and the longest token allowed, used as they are and with white space around them.
  const std::string t16(16, 'a'), t512(512, 'b');
  // The length counts after trimming: 15 letters with two spaces on each side are 19 bytes as
  // typed and still too short. The rows with something in the middle have a fitting length, so it
  // is the inner character that gets them refused. The NUL row passes its length, 8 + 1 + 9 = 18,
  // because the string would otherwise end at the NUL and be refused for being too short. A lone
  // \xFF is not valid UTF-8.
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  } cases[] = {
      {t16, t16},
      {t512, t512},
      {"  " + t16 + "\n", t16},
      {"\xE2\x80\x83" + t16 + "\xC2\x85", t16},  // Unicode white space around it
      {std::string(15, 'a'), std::nullopt},
      {std::string(513, 'a'), std::nullopt},
      {"  " + std::string(15, 'a') + "  ", std::nullopt},
      {"abcdefgh ijklmnopq", std::nullopt},
      {"abcdefgh\tijklmnopq", std::nullopt},
      {std::string("abcdefgh\0ijklmnopq", 18), std::nullopt},
      {"abcdefgh\x7Fijklmnopq", std::nullopt},
      {"abcdefgh\xC2\x85ijklmnopq", std::nullopt},   // U+0085
      {"abcdefgh\xE2\x80\x83ijklmnopq", std::nullopt},  // an inner em space
      {"abcdefgh\xFFijklmnopq", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = validate_token(c.typed);
    if (c.want) {
      ASSERT_TRUE(got) << c.typed;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.typed;
      // Every refusal gives the same sentence, whatever the reason was.
      EXPECT_EQ(got.error(), kBadToken);
    }
  }
  // 512 bytes of multi-byte characters pass; one more byte does not.
  std::string euros;
  // 170 signs of 3 bytes are 510 bytes; "ab" makes 512 and "abc" 513. In characters that is just
  // 172 and 173, so the limit must be counting bytes.
  for (int i = 0; i < 170; ++i) euros += "\xE2\x82\xAC";
  EXPECT_TRUE(validate_token(euros + "ab"));
  EXPECT_FALSE(validate_token(euros + "abc"));
}

TEST(ValidateDeviceName, ScalarValuesNotBytes) {
  // 64 characters in 128 bytes: allowed here, where a limit in bytes would refuse it.
  std::string alpha64;
  for (int i = 0; i < 64; ++i) alpha64 += "\xCE\xB1";  // α, two bytes each
  // One more letter makes 65 characters and is refused, in either alphabet. Control characters
  // inside the name are refused too, including those from U+0080 to U+009F that take two bytes in
  // UTF-8. A name of white space alone counts as missing and gets the other sentence.
  struct Case {
    std::string typed;
    std::optional<std::string> want;
    std::string sentence;
  } cases[] = {
      {"  laptop \n", "laptop", ""},
      {alpha64, alpha64, ""},
      {alpha64 + "\xCE\xB1", std::nullopt, kBadName},
      {std::string(65, 'a'), std::nullopt, kBadName},
      {"lap\ttop", std::nullopt, kBadName},
      {"lap\ntop", std::nullopt, kBadName},
      {"lap\xC2\x85top", std::nullopt, kBadName},  // U+0085
      {"lap\xC2\x9Ftop", std::nullopt, kBadName},
      {"lap\x7Ftop", std::nullopt, kBadName},
      {"", std::nullopt, kNoName},
      {" \t\xE2\x80\x83 ", std::nullopt, kNoName},
  };
  for (const auto& c : cases) {
    auto got = validate_device_name(c.typed);
    if (c.want) {
      ASSERT_TRUE(got) << c.typed;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error(), c.sentence) << c.typed;
    }
  }
}

TEST(TransportSentence, TimeOutConnectionAndTheRest) {
  using K = http::ClientError::Kind;
  // The second field is the client's own error text. It does not appear in any of the sentences,
  // so the user sees the fixed wording.
  EXPECT_EQ(transport_sentence({K::Timeout, "t"}), "The server didn't answer in time.");
  EXPECT_EQ(transport_sentence({K::Connect, "c"}),
            "Couldn't connect \xE2\x80\x94 the server may be off, or the address or port is wrong.");
  // These three kinds share one sentence; a time-out and a failed connection have their own
  // because they point to different causes.
  for (K k : {K::Other, K::Setup, K::Aborted}) {
    EXPECT_EQ(transport_sentence({k, "x"}), "The connection failed (check https certificates and the address).");
  }
}

// Gives each test a scratch data folder and raw access to its files, so the stored bytes can be
// checked without the reader under test, and damaged files can be put in place.
class Storage : public ::testing::Test {
 protected:
  testing::ScratchHome home;
  fs::path dir() const { return home.data_dir(); }
  void SetUp() override { fs::create_directories(dir()); }
  // Replaces the whole file. Binary mode keeps \r\n as written, and the temporary stream is closed
  // when the statement ends, so a read right after it sees all the bytes.
  void write(const std::string& name, const std::string& bytes) { std::ofstream(dir() / name, std::ios::binary) << bytes; }
  // A missing file reads as an empty string.
  std::string read(const std::string& name) {
    std::ifstream in(dir() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Storage, TheConnectionFileIsExactAndReadsBack) {
  RemoteConfig config{"https://10.0.0.5:8700", "laptop \xCE\xB1", true};
  ASSERT_TRUE(write_config(dir(), config));
  EXPECT_EQ(read("remote-server.json"),
            "{\n  \"url\": \"https://10.0.0.5:8700\",\n  \"deviceName\": \"laptop \xCE\xB1\",\n  \"active\": true\n}");
  EXPECT_EQ(read_config(dir()), config);
}

TEST_F(Storage, ReadsWhatItCanAndWarnsAboutTheRest) {
  // A missing or null "active" means false, and unknown keys are ignored. A missing name, a
  // repeated key, a wrong type or something other than an object makes the whole file unreadable.
  // The address "u" is accepted: reading checks the shape of the file, and whether the address is
  // usable is checked elsewhere.
  struct Case {
    std::string bytes;
    std::optional<RemoteConfig> want;
    bool warned;
  } cases[] = {
      {R"({"url":"http://10.0.0.5","deviceName":"a"})", RemoteConfig{"http://10.0.0.5", "a", false}, false},
      {R"({"url":"u","deviceName":"a","active":false,"extra":[1]})", RemoteConfig{"u", "a", false}, false},
      {R"({"url":"u","deviceName":"a","active":null})", RemoteConfig{"u", "a", false}, false},
      {R"({"url":"u"})", std::nullopt, true},
      {R"({"url":"u","deviceName":"a","url":"v"})", std::nullopt, true},
      {R"({"url":"u","deviceName":"a","active":"yes"})", std::nullopt, true},
      {R"({"url":1,"deviceName":"a"})", std::nullopt, true},
      {R"(["u","a"])", std::nullopt, true},
      {"not json", std::nullopt, true},
      {"", std::nullopt, true},
  };
  for (const auto& c : cases) {
    write("remote-server.json", c.bytes);
    // A new capture for each row, so the count below covers this one read.
    logging::ScopedCapture capture;
    EXPECT_EQ(read_config(dir()), c.want) << c.bytes;
    auto records = capture.records();
    if (c.warned) {
      // One warning per read, neither none nor several; the reason goes into the "error" field
      // while the message stays fixed.
      ASSERT_EQ(records.size(), 1u) << c.bytes;
      EXPECT_EQ(records[0].message, "remote-server.json is unreadable; running locally");
      EXPECT_EQ(records[0].target, "veltrani_shell::remote");
      EXPECT_FALSE(records[0].field("error").empty());
    } else {
      EXPECT_TRUE(records.empty()) << c.bytes;
    }
  }
  // Missing, or a folder where the file would be: nothing, silently.
  fs::remove(dir() / "remote-server.json");
  // Having no connection is the normal state of a program that runs locally, so it must not fill
  // the log.
  logging::ScopedCapture capture;
  EXPECT_EQ(read_config(dir()), std::nullopt);
  fs::create_directory(dir() / "remote-server.json");
  EXPECT_EQ(read_config(dir()), std::nullopt);
  // Checked before the failing write below, which could add records of its own.
  EXPECT_TRUE(capture.records().empty());
  // A folder in the way: the write fails and says so.
  EXPECT_FALSE(write_config(dir(), RemoteConfig{"u", "a", false}));
}

TEST_F(Storage, TheTokenFileIsOwnerOnlyAndHoldsTheTokenAlone) {
  // A default SecretStore offers no keyring, so this store falls back to the file.
  TokenStore tokens(dir(), store::SecretStore());
  EXPECT_FALSE(tokens.keychain());
  EXPECT_EQ(tokens.get(), std::nullopt);
  const std::string token = "vlt_" + std::string(40, 'f');
  ASSERT_TRUE(tokens.set(token));
  // No newline and no JSON around it: the file content is the token itself.
  EXPECT_EQ(read("remote-device-token"), token);
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "remote-device-token").c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions. 0600 lets the owner read and
  // write and gives the group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tokens.get(), token);

  // Edited by hand: white space around it is not part of it.
  for (std::string content : {token + "\n", "  " + token + "\r\n"}) {
    write("remote-device-token", content);
    EXPECT_EQ(tokens.get(), token);
  }
  // A file with nothing but white space counts as no token, not as an empty one. The failure
  // message prints the size because the content would be invisible.
  for (std::string content : {"", "\n", " \t\n"}) {
    write("remote-device-token", content);
    EXPECT_EQ(tokens.get(), std::nullopt) << content.size();
  }
  tokens.remove();
  EXPECT_FALSE(fs::exists(dir() / "remote-device-token"));
  tokens.remove();  // nothing to remove: no complaint

  // A folder in the way of the file.
  logging::ScopedCapture capture;
  // The path is free after the removals above, so a directory can take it and make the write fail.
  fs::create_directory(dir() / "remote-device-token");
  auto failed = tokens.set(token);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The token couldn't be saved.");
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  // Looks at the last record, since lower layers may have logged the failure before this one.
  EXPECT_EQ(records.back().message, "the device token file could not be written");
  for (const auto& r : records) {
    // The token must not reach the log, not even as part of another text, so each field of each
    // record is searched for it.
    for (const auto& [name, value] : r.fields) EXPECT_EQ(value.find(token), std::string::npos);
  }
}

// The backend is shared with the store under test, so a test can look at entries, place them or
// make operations fail behind the TokenStore's back.
class KeyringStorage : public Storage {
 protected:
  std::shared_ptr<store::MemoryBackend> backend = std::make_shared<store::MemoryBackend>();
  // Selecting with a working backend gives a store that reports a keychain; the tests rely on this
  // to leave the file path.
  store::SecretStore secrets() { return store::SecretStore::select(std::shared_ptr<store::SecretBackend>(backend)); }
};

TEST_F(KeyringStorage, TheKeyringHoldsTheTokenAndTheFileIsNeitherWrittenNorRead) {
  TokenStore tokens(dir(), secrets());
  ASSERT_TRUE(tokens.keychain());
  const std::string token = "  vlt_" + std::string(40, 'e');  // stored as given, not trimmed
  // Trimming is the task of validate_token, before the token gets here. The file variant trims
  // what it reads because people edit files; the keyring returns exactly what was put in.
  ASSERT_TRUE(tokens.set(token));
  EXPECT_EQ(backend->peek("remote-client/device-token"), token);
  EXPECT_FALSE(fs::exists(dir() / "remote-device-token"));
  EXPECT_EQ(tokens.get(), token);

  // A token file from a start without a keyring is not looked at.
  write("remote-device-token", "vlt_file_token_000000");
  // An empty entry counts as no token. The file beside it holds one, so this also shows that there
  // is no fall-back from the keyring to the file.
  backend->put("remote-client/device-token", "");
  EXPECT_EQ(tokens.get(), std::nullopt);

  // Remove clears both places.
  backend->put("remote-client/device-token", token);
  // The file written above is still there. Removing just the keyring entry would leave a token on
  // disk after the user asked to forget it.
  tokens.remove();
  EXPECT_EQ(backend->peek("remote-client/device-token"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir() / "remote-device-token"));
}

TEST_F(KeyringStorage, KeyringFailuresGiveTheirSentencesAndWarnings) {
  TokenStore tokens(dir(), secrets());
  const std::string token = "vlt_" + std::string(40, 'd');
  // A token that is too large gets its own sentence, because unlocking the keychain would not
  // help. The other two errors share one.
  struct Case {
    store::SecretError error;
    std::string sentence;
  } cases[] = {
      {store::SecretError::too_large("remote-client/device-token", 9000, 2560),
       "That token is too long for the system keychain."},
      {store::SecretError::unavailable("locked"),
       "The system keychain refused the token \xE2\x80\x94 unlock it and try again."},
      {store::SecretError::unreadable("remote-client/device-token", "mismatch"),
       "The system keychain refused the token \xE2\x80\x94 unlock it and try again."},
  };
  for (const auto& c : cases) {
    // Only writes fail here. Setting a new rule replaces the one from the previous row, and the
    // captured row stays alive for as long as the rule is in use.
    backend->fail_when([&](store::MemoryBackend::Op op, std::string_view) -> std::optional<store::SecretError> {
      if (op == store::MemoryBackend::Op::Set) return c.error;
      return std::nullopt;
    });
    logging::ScopedCapture capture;
    auto got = tokens.set(token);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.sentence);
    auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message, "the device token could not be saved to the keychain");
    // A refused write must not end up in the file instead: that would put the token on disk
    // without telling the user.
    EXPECT_FALSE(fs::exists(dir() / "remote-device-token"));
  }

  // Reading and removing fail: warned; the file is still removed.
  backend->fail_when([](store::MemoryBackend::Op, std::string_view) -> std::optional<store::SecretError> {
    return store::SecretError::unavailable("locked");
  });
  write("remote-device-token", token);
  logging::ScopedCapture capture;
  // A failed read looks like having no token, even though a file with one exists.
  EXPECT_EQ(tokens.get(), std::nullopt);
  tokens.remove();
  // The failed keyring removal does not stop the method before it reaches the file.
  EXPECT_FALSE(fs::exists(dir() / "remote-device-token"));
  auto records = capture.records();
  // One warning for the read and one for the removal, in the order of the calls. Removing the file
  // adds none.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "the device token could not be read from the keychain");
  EXPECT_EQ(records[1].message, "the device token could not be removed from the keychain");
}

}  // namespace
}  // namespace veltrani::shell::remote
