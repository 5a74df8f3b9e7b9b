/*
 * Pins the server-mode command line down to the exact text of its messages, since those are what
 * the user sees. Parsing is tested with one table in which each row holds either the full command
 * expected or the full error message. The data folder test changes the process environment and
 * puts it back afterwards. The last test covers the quoting of the restart command.
 */
#include "shell/serve/command_line.h"

#include <gtest/gtest.h>

namespace veltrani::shell::serve {
namespace {

using Args = std::vector<std::string>;

// For errors that carry the usage text after the message; rows with a plain std::string expect the
// message alone, so the table also fixes which errors show the usage.
std::string usage_error(std::string message) { return message + "\n" + std::string(kUsage); }

TEST(CommandLine, UsageTextIsTwoLinesOf195Bytes) {
  EXPECT_EQ(kUsage.size(), 195u);
  // The first line is 109 bytes long, so the only line break sits at index 109 and 85 bytes follow
  // it.
  EXPECT_EQ(kUsage.find('\n'), 109u);
  EXPECT_FALSE(kUsage.ends_with('\n'));
}

TEST(CommandLine, RecognisesServerModeByItsOptionsOnly) {
  // Near misses must not count: names are compared whole and with their case, and a command line
  // with none of the options is left to the normal program instead of being refused.
  for (const Args& args : {Args{}, Args{"notes.pdf"}, Args{"-psn_0_123"}, Args{"--serv"}, Args{"--SERVE"}}) {
    EXPECT_TRUE(std::holds_alternative<NotServerMode>(parse(args))) << (args.empty() ? "(none)" : args[0]);
  }
}

TEST(CommandLine, ParsesCommandsAndRefusesTheRest) {
  ServeCommand defaults;
  // Starts from the default command and changes just the fields a row is about.
  auto with = [](auto change) {
    ServeCommand c;
    change(c);
    return c;
  };
  // The first group of rows parses, the second is refused. Among the things they fix: a repeated
  // option takes its last value (8701, then 8702), the host is trimmed while the data folder keeps
  // its blanks, and a bare option is needed even beside "--serve=x". The row with two actions and
  // a lone certificate expects the message about actions, which holds the order of the final
  // checks in place.
  struct Case {
    Args args;
    std::variant<ServeCommand, std::string> expected;
  } cases[] = {
      {{"--serve"}, defaults},
      {{"--port", "9000", "--serve"}, with([](ServeCommand& c) { c.port = 9000; })},
      {{"--serve", "--port=+8701", "--port", "8702"}, with([](ServeCommand& c) { c.port = 8702; })},
      {{"--serve", "--port", "08700"}, with([](ServeCommand& c) { c.port = 8700; })},
      {{"--serve=x", "--serve", "--host", "  ::1  "}, with([](ServeCommand& c) { c.host = "::1"; })},
      {{"--serve", "--data-dir", " ~/d "}, with([](ServeCommand& c) { c.data_dir = " ~/d "; })},
      {{"--serve", "--data-dir", "-x"}, with([](ServeCommand& c) { c.data_dir = "-x"; })},
      {{"--serve", "--data-dir", ""}, with([](ServeCommand& c) { c.data_dir = ""; })},
      {{"--serve", "--data-dir", "-"}, with([](ServeCommand& c) { c.data_dir = "-"; })},
      {{"--serve", "--tls-key=k.pem", "--tls-cert", "c.pem"},
       with([](ServeCommand& c) { c.tls = std::make_pair(std::filesystem::path("c.pem"), std::filesystem::path("k.pem")); })},
      {{"--serve", "--add-device", "Phone"}, with([](ServeCommand& c) { c.action = Action{Action::Kind::Add, "Phone"}; })},
      {{"--serve", "--add-device="}, with([](ServeCommand& c) { c.action = Action{Action::Kind::Add, ""}; })},
      {{"--list-devices=yes", "--serve"}, with([](ServeCommand& c) { c.action = Action{Action::Kind::List, ""}; })},
      {{"--serve", "--revoke-device", "a=b"}, with([](ServeCommand& c) { c.action = Action{Action::Kind::Revoke, "a=b"}; })},

      {{"--port", "9000"}, usage_error("these options need --serve")},
      {{"--serve=1"}, usage_error("these options need --serve")},
      {{"--serve", "--port", "0"}, std::string("--port must be a number from 1 to 65535, not \"0\"")},
      {{"--serve", "--port", "65536"}, std::string("--port must be a number from 1 to 65535, not \"65536\"")},
      {{"--serve", "--port", ""}, std::string("--port must be a number from 1 to 65535, not \"\"")},
      {{"--serve", "--port", " 8700"}, std::string("--port must be a number from 1 to 65535, not \" 8700\"")},
      {{"--serve", "--port=-1"}, std::string("--port must be a number from 1 to 65535, not \"-1\"")},
      {{"--serve", "--port", "8700\n"}, std::string("--port must be a number from 1 to 65535, not \"8700\\n\"")},
      {{"--serve", "--host", "   "}, std::string("--host needs a value")},
      {{"--serve", "--host"}, usage_error("--host needs a value")},
      {{"--serve", "--data-dir", "--port", "1"}, usage_error("--data-dir needs a value")},
      {{"--serve", "--tls-cert", "c.pem"}, std::string("--tls-cert and --tls-key go together")},
      {{"--serve", "--tls-key", "k.pem"}, std::string("--tls-cert and --tls-key go together")},
      {{"--serve", "--list-devices", "--list-devices"},
       usage_error("give at most one of --add-device, --list-devices, --revoke-device")},
      {{"--serve", "--add-device", "a", "--revoke-device", "b", "--tls-cert", "c"},
       usage_error("give at most one of --add-device, --list-devices, --revoke-device")},
      {{"--serve", "extra"}, usage_error("unknown option \"extra\" for --serve")},
      {{"--serve", "--Port", "1"}, usage_error("unknown option \"--Port\" for --serve")},
      {{"--serve", "-p"}, usage_error("unknown option \"-p\" for --serve")},
      {{"--serve", "--bogus=1"}, usage_error("unknown option \"--bogus\" for --serve")},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets around each argument keep empty ones and blanks visible in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    auto got = parse(c.args);
    if (auto* command = std::get_if<ServeCommand>(&c.expected)) {
      // An ASSERT, because std::get on the next line would throw if parse had returned another
      // alternative.
      ASSERT_TRUE(std::holds_alternative<ServeCommand>(got)) << shown;
      // Compares the whole command, so a row also fails when a field it does not mention has left
      // its default.
      EXPECT_EQ(std::get<ServeCommand>(got), *command) << shown;
    } else {
      ASSERT_TRUE(std::holds_alternative<UsageError>(got)) << shown;
      EXPECT_EQ(std::get<UsageError>(got).message, std::get<std::string>(c.expected)) << shown;
    }
  }
}

TEST(CommandLine, DataRootIsTheGivenFolderVerbatimOrTheUsersDataFolder) {
  ServeCommand given;
  given.data_dir = "relative/dir";
  // A relative folder comes back as given, not made absolute.
  EXPECT_EQ(data_root(given).value(), std::filesystem::path("relative/dir"));

  // Copied into a string before setenv runs, because the pointer from getenv may no longer be
  // valid once the variable is changed.
  auto saved_xdg = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(data_root(ServeCommand{}).value(), std::filesystem::path("/srv/data/veltrani"));
  // A variable that was not set before is removed again rather than left empty, so tests that run
  // later in this process see the environment they started with.
  if (saved_xdg) {
    ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// The banner's hint must paste as it reads, wherever the program was
// started from.
TEST(CommandLine, ServerCommandNamesTheProgramAsItWasStarted) {
  // argv0 is a plain pointer so that a row can pass null as well as an empty string; both must
  // give the fallback name.
  struct Case {
    const char* argv0;
    std::string_view fallback;
    bool serve_option;
    std::string expected;
  };
  // Paths made of plain characters stay unquoted. The blank and the dollar sign force single
  // quotes, inside which a shell expands nothing, so $HOME stays literal. In "it's" the quote
  // closes the string, follows escaped, and opens it again.
  const std::vector<Case> cases = {
      {"veltrani", "veltrani", true, "veltrani --serve"},
      {"/usr/local/bin/veltrani", "veltrani", true, "/usr/local/bin/veltrani --serve"},
      {"build/release/apps/veltrani-serve/veltrani-serve", "veltrani-serve", false,
       "build/release/apps/veltrani-serve/veltrani-serve"},
      {"/home/ann/my builds/veltrani-serve", "veltrani-serve", false, "'/home/ann/my builds/veltrani-serve'"},
      {"/tmp/it's/veltrani-serve", "veltrani-serve", false, "'/tmp/it'\\''s/veltrani-serve'"},
      {"/tmp/$HOME/veltrani-serve", "veltrani-serve", false, "'/tmp/$HOME/veltrani-serve'"},
      {"", "veltrani-serve", false, "veltrani-serve"},
      {nullptr, "veltrani", true, "veltrani --serve"},
  };
  for (const auto& c : cases) {
    // A null argv0 must not be streamed as a C string, so the failure message shows a placeholder
    // for it.
    EXPECT_EQ(server_command(c.argv0, c.fallback, c.serve_option), c.expected) << (c.argv0 ? c.argv0 : "(none)");
  }
}

}  // namespace
}  // namespace veltrani::shell::serve
