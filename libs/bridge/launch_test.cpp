/*
 * Pins down what a turn is started with: the private folder and its files, the argument list in
 * exact order, and the cleaned environment. The folder tests share a fixture that points TMPDIR at
 * a fresh scratch folder before launch::prepare runs, then look at what remains there once the
 * result is dropped or a step has failed. The argument tests fill a TurnFiles by hand with made-up
 * paths and compare whole vectors. The environment tests compare whole maps, so an extra variable
 * fails as surely as a missing one. TMPDIR, the umask and the file-size limit belong to the whole
 * process, so these tests must not run side by side in threads.
 */
#include "bridge/launch.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/env.h"
#include "core/json.h"

namespace veltrani::bridge {
namespace {

namespace fs = std::filesystem;
using engine::ThinkingLevel;

// Binary mode keeps the bytes as they are on disk, so contents can be compared exactly. A file
// that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular
// file's 0100600 becomes 0600. Since st starts zeroed, a failed stat gives 0, which matches none
// of the modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Points the temporary folder at a scratch folder of the test's own, so
// that what is left behind can be counted.
class LaunchFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is built before TMPDIR changes, so the scratch folder lies in the usual temporary
    // folder. mkdtemp overwrites the six X's in place, which is why it gets a writable string;
    // afterwards templ holds the real name.
    std::string templ = (fs::temp_directory_path() / "launch-test-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(templ.data()));
    scratch = templ;
    const char* old = ::getenv("TMPDIR");
    // Copied at once, because the pointer from getenv may not survive the setenv that follows.
    if (old) saved = old;
    ::setenv("TMPDIR", scratch.c_str(), 1);
  }
  void TearDown() override {
    // An unset TMPDIR and an empty one are different states, and the optional keeps them apart so
    // that the right one comes back.
    if (saved) {
      ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(scratch);
  }
  // Counts direct entries without going deeper, so a leftover turn folder with three files in it
  // counts as 1.
  std::size_t left_behind() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(scratch), fs::directory_iterator()));
  }

  fs::path scratch;
  std::optional<std::string> saved;
  ClaudeCliConfig config;
  // A fixed token lets the expected mcp.json be written out in full below.
  core::Secret token = core::Secret::from_text(std::string(64, 'a'));
};

TEST_F(LaunchFiles, HoldsTheConfigurationAndPromptInAPrivateFolder) {
  ::umask(022);
  // With the umask fixed first, the modes checked below do not depend on the shell that started
  // the tests.
  auto files = launch::prepare(config, 54321, token, std::string("Be a tutor.\n"));
  ASSERT_TRUE(files) << files.error().message();
  const fs::path dir = files->dir.path();
  EXPECT_EQ(dir.parent_path(), scratch);
  std::string name = dir.filename().string();
  // 14 characters of prefix plus 6 random ones. The character check below starts at index 14
  // because the prefix holds hyphens, which are not in the allowed set.
  ASSERT_EQ(name.size(), 20u);
  EXPECT_EQ(name.substr(0, 14), "veltrani-turn-");
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 14),
            std::string::npos);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(files->mcp_config, dir / "mcp.json");
  EXPECT_EQ(mode_of(files->mcp_config), 0600u);
  // Compared as text, so key order and the absence of spaces count too. The port and the token are
  // the ones passed to prepare.
  EXPECT_EQ(slurp(files->mcp_config),
            "{\"mcpServers\":{\"veltrani\":{\"type\":\"http\",\"url\":\"http://127.0.0.1:54321/mcp\",\"headers\":"
            "{\"Authorization\":\"Bearer " + std::string(64, 'a') + "\"},\"timeout\":1800000}}}");
  ASSERT_TRUE(files->system_prompt);
  EXPECT_EQ(mode_of(*files->system_prompt), 0600u);
  EXPECT_EQ(slurp(*files->system_prompt), "Be a tutor.\n");
  EXPECT_EQ(files->cwd, dir / "cwd");
  EXPECT_TRUE(fs::is_directory(files->cwd));
  EXPECT_EQ(mode_of(files->cwd), 0755u);  // 0777 less the umask

  // Moving the record keeps the folder; dropping it removes everything.
  TurnFiles moved = std::move(*files);
  // Storing an error destroys the moved-from record inside files. The folder must survive that: a
  // record that has given its folder away may no longer remove it.
  files = std::unexpected(core::IoError::custom("gone"));
  EXPECT_TRUE(fs::exists(dir));
  { TurnFiles gone = std::move(moved); }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(left_behind(), 0u);
}

// Absent and empty are different: nullopt writes no prompt file and leaves the path unset, while
// an empty string still gives a file of zero bytes and its path.
TEST_F(LaunchFiles, APromptOnlyWhenTheTurnHasOneEvenEmpty) {
  auto none = launch::prepare(config, 1, token, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->system_prompt);
  EXPECT_FALSE(fs::exists(none->dir.path() / "system-prompt.txt"));
  auto empty = launch::prepare(config, 1, token, std::string());
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->system_prompt);
  EXPECT_EQ(slurp(*empty->system_prompt), "");
  // Quotes in the server name have to be escaped in mcp.json. Parsing the file back proves it,
  // since a raw quote would end the key early.
  config.mcp_server_name = "other \"name\"";
  auto named = launch::prepare(config, 2, token, std::nullopt);
  ASSERT_TRUE(named);
  auto doc = core::parse_json(slurp(named->mcp_config)).value();
  EXPECT_TRUE(doc["mcpServers"].contains("other \"name\""));
}

// Fails at three depths: no folder can be made, the first file cannot be written (limit 10), and
// the second cannot (limit 1000, enough for mcp.json but not for a 5000-byte prompt).
TEST_F(LaunchFiles, AFailingStepLeavesNothingBehind) {
  // The temporary folder is missing: nothing could be made.
  ::setenv("TMPDIR", (scratch / "missing").c_str(), 1);
  auto missing = launch::prepare(config, 1, token, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  ::setenv("TMPDIR", scratch.c_str(), 1);

  // A file-size limit makes a write fail (tests run as root, so modes
  // cannot); the signal it raises is ignored so that write reports EFBIG.
  auto limited = [&](rlim_t limit, const std::optional<std::string>& prompt) {
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    struct rlimit saved_limit{};
    ::getrlimit(RLIMIT_FSIZE, &saved_limit);
    // Copying the old limits keeps the hard one as it was. Lowering just the soft limit is what
    // allows it to be raised again afterwards, even without root.
    struct rlimit small = saved_limit;
    small.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = launch::prepare(config, 1, token, prompt);
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
    ::sigaction(SIGXFSZ, &old, nullptr);
    return result;
  };
  auto mcp = limited(10, std::nullopt);
  ASSERT_FALSE(mcp);
  EXPECT_EQ(mcp.error().code, EFBIG);
  EXPECT_EQ(left_behind(), 0u);
  // "mcp.json" was written; the prompt was not: both go with the folder.
  auto prompt = limited(1000, std::string(5000, 'p'));
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().code, EFBIG);
  EXPECT_EQ(left_behind(), 0u);
}

TEST(LaunchArgs, FollowTheFixedOrder) {
  ClaudeCliConfig config;
  // These paths do not exist; the test needs them just as text to find again in the arguments.
  TurnFiles files{TurnDir({}), "/t/mcp.json", std::nullopt, "/t/cwd"};
  const std::vector<std::string> tail = {"--permission-prompts", "none", "--no-session-persistence", "--model",
                                         "opus"};
  auto bare = launch::build_args(config, files, {}, "opus", std::nullopt);
  std::vector<std::string> want = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                   "--verbose", "--include-partial-messages", "--mcp-config", "/t/mcp.json",
                                   "--strict-mcp-config", "--tools", "", "--setting-sources", "", "--settings",
                                   "{\"disableAllHooks\":true}", "--disable-slash-commands"};
  want.insert(want.end(), tail.begin(), tail.end());
  want.insert(want.end(), {"--effort", "medium"});
  EXPECT_EQ(bare, want);
  // Index 15 is the value after "--settings". Its length guards against stray spaces or escapes in
  // the JSON.
  EXPECT_EQ(bare[15].size(), 24u);
  EXPECT_EQ(std::string("--permission-prompts").size(), 20u);

  files.system_prompt = "/t/system-prompt.txt";
  auto full = launch::build_args(config, files, {"a", "b"}, "opus", ThinkingLevel::High);
  // Index 7 is the place of "--mcp-config", so the prompt pair goes right before it. That makes
  // the fixed part 17 + 2 = 19 long, and index 19 below is the place just before
  // "--permission-prompts".
  want.insert(want.begin() + 7, {"--system-prompt-file", "/t/system-prompt.txt"});
  want.insert(want.begin() + 19, {"--allowedTools", "mcp__veltrani__a,mcp__veltrani__b"});
  // The effort word is the last argument, so replacing the back turns the default "medium" into
  // the word for High.
  want.back() = "high";
  EXPECT_EQ(full, want);
  // Nothing secret on the command line.
  for (const auto& a : full) EXPECT_EQ(a.find("Bearer"), std::string::npos);
}

TEST(LaunchArgs, EffortWordsFollowTheThinkingLevel) {
  // Several levels share a word: Off and Minimal fall to "low", and no level at all counts as
  // Medium. The loop checks the word by itself and again as the last argument.
  struct Case {
    std::optional<ThinkingLevel> level;
    const char* word;
  } cases[] = {{std::nullopt, "medium"},        {ThinkingLevel::Off, "low"},    {ThinkingLevel::Minimal, "low"},
               {ThinkingLevel::Low, "low"},     {ThinkingLevel::Medium, "medium"}, {ThinkingLevel::High, "high"},
               {ThinkingLevel::XHigh, "xhigh"}, {ThinkingLevel::Max, "max"}};
  ClaudeCliConfig config;
  TurnFiles files{TurnDir({}), "/m", std::nullopt, "/c"};
  for (const auto& c : cases) {
    EXPECT_EQ(launch::effort_word(c.level), c.word);
    EXPECT_EQ(launch::build_args(config, files, {"quiz"}, "m", c.level).back(), c.word);
  }
}

TEST(CleanedEnvironment, RemovesOtherCredentialsAndForcesThree) {
  // Near misses are mixed in on purpose. "CLAUDE_CODE_USE_" goes although nothing follows the
  // prefix, while "ANTHROPIC_BEDROCK" stays because it lacks the underscore that
  // "ANTHROPIC_BEDROCK_BASE_URL" has. Case counts, and a name with a 0xff byte before or after it
  // is a different name. HOME appears twice to show that the later value wins.
  env::Vars vars = {
      {"ANTHROPIC_API_KEY", "k"},         {"CLAUDE_CODE_USE_BEDROCK", "1"}, {"ANTHROPIC_VERTEX_PROJECT_ID", "p"},
      {"HOME", "/home/x"},                {"ANTHROPIC_MODEL", "m"},          {"CLAUDE_CODE_USE_", "1"},
      {"ANTHROPIC_BEDROCK", "kept"},      {"ANTHROPIC_BEDROCK_BASE_URL", "u"}, {"anthropic_api_key", "lower"},
      {"ANTHROPIC_API_URL", "u"},         {"ANTHROPIC_BASE_URL", "u"},       {"ANTHROPIC_AUTH_TOKEN", "t"},
      {"ANTHROPIC_CUSTOM_HEADERS", "h"},  {"ANTHROPIC_DEFAULT_HEADERS", "h"}, {"CLAUDE_CODE_OAUTH_TOKEN", "t"},
      {"AWS_BEARER_TOKEN_BEDROCK", "t"},  {"VELTRANI_CUSTOM_API_KEY", "c"},  {"GITHUB_TOKEN", "g"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"MCP_TOOL_TIMEOUT", "5"},          {"DISABLE_AUTOUPDATER", "0"},      {"PATH", "/bin"},
      {"\xff" "ANTHROPIC_API_KEY", "raw"}, {"ANTHROPIC_API_KEY\xff", "raw"}, {"HOME", "/home/later"},
  };
  // Two inherited values are overridden, not kept: the timeout goes from 5 to 1800000, the same
  // number that mcp.json carries, and the updater switch from "0" to "1".
  EnvMap want = {
      {"ANTHROPIC_API_KEY\xff", "raw"},
      {"ANTHROPIC_BEDROCK", "kept"},
      {"ANTHROPIC_MODEL", "m"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"HOME", "/home/later"},
      {"MCP_TOOL_TIMEOUT", "1800000"},
      {"PATH", "/bin"},
      {"anthropic_api_key", "lower"},
      {"\xff" "ANTHROPIC_API_KEY", "raw"},
  };
  EXPECT_EQ(env::sanitized_env(vars, std::nullopt), want);
  // Byte order: the name starting with 0xff comes last.
  EXPECT_EQ(env::sanitized_env(vars, std::nullopt).rbegin()->first, "\xff" "ANTHROPIC_API_KEY");
}

TEST(CleanedEnvironment, TheConfigFolderReplacesAnInheritedOne) {
  env::Vars vars = {{"CLAUDE_CONFIG_DIR", "/inherited"}};
  EXPECT_EQ(env::sanitized_env(vars, std::nullopt).at("CLAUDE_CONFIG_DIR"), "/inherited");
  EXPECT_EQ(env::sanitized_env(vars, fs::path("/data/claude-config")).at("CLAUDE_CONFIG_DIR"), "/data/claude-config");
  // Even an empty environment gains the two forced variables. The outer parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(env::sanitized_env({}, std::nullopt),
            (EnvMap{{"DISABLE_AUTOUPDATER", "1"}, {"MCP_TOOL_TIMEOUT", "1800000"}}));
}

TEST(CleanedEnvironment, ReadsTheProcessEnvironment) {
  ::setenv("VELTRANI_LAUNCH_TEST", "a=b", 1);
  // The value holds an "=" itself, so this passes only if the entry is split at its first "=".
  auto vars = env::process_env();
  EXPECT_NE(std::find(vars.begin(), vars.end(), std::pair<std::string, std::string>{"VELTRANI_LAUNCH_TEST", "a=b"}),
            vars.end());
  ::unsetenv("VELTRANI_LAUNCH_TEST");
}

}  // namespace
}  // namespace veltrani::bridge
