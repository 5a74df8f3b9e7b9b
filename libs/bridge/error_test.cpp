/*
 * Pins the texts and kinds of bridge errors, the texts of violations, and the configuration
 * derived from a data folder. The first two tests run tables of cases through message() and
 * kind(), so a reworded text has to be changed here too. The last one compares the configuration
 * field by field.
 */
#include "bridge/error.h"

#include <gtest/gtest.h>

#include "bridge/config.h"

namespace veltrani::bridge {
namespace {

using K = Violation::Kind;

// Holds one row for each alternative of BridgeError::Value. A new alternative does not make this
// test fail, so its row must be added by hand.
TEST(BridgeError, EachFailureHasItsTextAndKind) {
  using engine::FailureKind;
  struct Case {
    BridgeError error;
    std::string text;
    FailureKind kind;
  } cases[] = {
      {BridgeError::NotFound{"/data/cli/claude"}, "CLI not found at /data/cli/claude", FailureKind::Other},
      {BridgeError::SpawnFailed{"no stdout pipe"}, "CLI failed to start: no stdout pipe", FailureKind::Other},
      {BridgeError::UpdateRequired{"2.1.0", "2.1.348"}, "Claude CLI update required: found 2.1.0, Veltrani pins 2.1.348",
       FailureKind::Other},
      {BridgeError::VersionUnchecked{"version check timed out"},
       "Claude CLI version could not be checked \xE2\x80\x94 check the installation (version check timed out)",
       FailureKind::Other},
      {BridgeError::NotSignedIn{}, "not signed in to Claude \xE2\x80\x94 connect Claude in Veltrani's settings",
       FailureKind::Auth},
      {BridgeError::MalformedStream{}, "malformed stream output", FailureKind::Other},
      {BridgeError::Exited{"1"}, "CLI exited unexpectedly (exit 1)", FailureKind::Other},
      {BridgeError::Aborted{}, "request was aborted", FailureKind::Aborted},
      {BridgeError::AdmissionViolation{Violation{K::InvalidBatch, {}}}, "invalid tool batch", FailureKind::Other},
      {BridgeError::Cli{"model refused"}, "CLI failed: model refused", FailureKind::Other},
      {BridgeError::IncompleteBatch{3, 1},
       "the Claude CLI did not deliver all 3 tool calls of its batch (1 arrived) \xE2\x80\x94 retry the turn",
       FailureKind::Other},
      {BridgeError::Setup{"bridge bind failed: x"}, "turn setup failed: bridge bind failed: x", FailureKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // Prints the text on failure, since the kind alone would not tell which row broke.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
}

// Rows with empty braces carry no detail; the two built by factory functions put the given name
// into the text.
TEST(BridgeError, ViolationsCarryTheirOwnTexts) {
  struct Case {
    Violation v;
    const char* text;
  } cases[] = {
      {{K::MissingToolUseId, {}}, "tool call carried no usable tool-use id (CLI compatibility error)"},
      {{K::ReusedToolUseId, {}}, "tool call reused a tool-use id already seen this turn (CLI compatibility error)"},
      {Violation::undeclared_tool("quiz"), "undeclared tool: quiz"},
      {Violation::native_tool_call("Bash"), "unsupported native tool call: Bash"},
      {{K::InvalidBatch, {}}, "invalid tool batch"},
      {{K::IntentMismatch, {}}, "MCP call does not match its streamed tool intent"},
      {{K::MovedOnWhileWaiting, {}}, "CLI moved on while harness tool calls were waiting"},
      {{K::MovedOnWithoutAdmitting, {}}, "CLI moved on without admitting its tool calls"},
      {{K::RefusedBeforeAdmission, {}}, "CLI refused a harness tool call before MCP admission"},
      {{K::IntentArgsNotJson, {}}, "tool intent arguments did not parse as JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.message(), c.text);
}

// The paths hang off the folder, so /d gives /d/cli/claude, and the version is passed through. The
// server name also ends up in the tool names that launch::build_args allows.
TEST(BridgeConfig, ADataFolderGivesTheFixedValues) {
  auto c = config::bridge_config(core::DataDir("/d"), "2.1.348");
  EXPECT_EQ(c.cli_path, "/d/cli/claude");
  EXPECT_EQ(c.pinned_version, "2.1.348");
  EXPECT_EQ(c.config_dir, std::filesystem::path("/d/claude-config"));
  EXPECT_EQ(c.mcp_server_name, "veltrani");
  EXPECT_EQ(c.batch_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.init_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c.max_parked, 4u);
  EXPECT_EQ(c.park_idle_timeout, std::chrono::seconds(600));
  EXPECT_EQ(c.registry, nullptr);
}

}  // namespace
}  // namespace veltrani::bridge
