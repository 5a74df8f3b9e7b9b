// Plans our parser accepts, run through the real Mermaid parser under node
// (tests/mermaid, installed by scripts/install-deps from its lockfile), so a
// plan the tutor writes in the taught forms also renders as a diagram.
// Skipped with a message where node or the package is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/plan/mermaid.h"
#include "core/json.h"

namespace veltrani::agents {
namespace {

namespace fs = std::filesystem;

struct MermaidVerdict {
  bool ok = false;
  std::string error;
};

// Runs tests/mermaid/check.mjs over `texts`; a skip reason instead when it
// cannot run here.
std::expected<std::vector<MermaidVerdict>, std::string> real_mermaid(const std::vector<std::string>& texts) {
  const fs::path dir = VELTRANI_MERMAID_DIR;
  if (std::system("node --version >/dev/null 2>&1") != 0) return std::unexpected("node is not installed");
  if (!fs::exists(dir / "node_modules" / "mermaid" / "package.json")) {
    return std::unexpected("the mermaid package is not installed (scripts/install-deps runs npm ci in tests/mermaid)");
  }
  core::Json input = core::Json::array();
  for (const auto& t : texts) input.push_back(t);
  const fs::path file = fs::temp_directory_path() / fmt::format("veltrani-mermaid-{}.json", ::getpid());
  std::ofstream(file) << core::dump_compact(input).value();

  std::string output;
  const std::string command = fmt::format("cd '{}' && node check.mjs < '{}'", dir.string(), file.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::unexpected("could not start node");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  fs::remove(file);
  if (status != 0) ADD_FAILURE() << "check.mjs failed (" << status << "): " << output;

  std::vector<MermaidVerdict> out;
  auto doc = core::parse_json(output);
  if (!doc || !doc->is_array() || doc->size() != texts.size()) {
    ADD_FAILURE() << "unexpected output of check.mjs: " << output;
    return out;
  }
  for (const auto& v : *doc) out.push_back({v.value("ok", false), v.value("error", std::string())});
  return out;
}

// The forms the plan tool's description teaches and the dialect documents.
const std::vector<std::string> kTaughtForms = {
    "graph TD\n  limits[Limits]\n  derivative[The derivative]\n  chain-rule[Chain rule]\n"
    "  limits --> derivative --> chain-rule",
    "flowchart LR\n  a(Round title) ==> b(\"Quoted title\")\n  a -.-> c",
    "graph TB\n%% prerequisites first\na_1 --> b2\n\n",
    "graph RL\r\nx[Équilibre chimique] --> y[Le Chatelier's principle]\r\n",
    "graph BT\nsolo",
    "graph TD\nsecond-law[Newton's 2nd law: F = ma] --> work[Work & energy; power]",
    "graph TD\na --> b[Second topic]\nb[Other title, dropped]\nc(\"Quoted, with: punctuation\")",
    "graph TD\nx --> endocrine --> classroom\n",
};

// Accepted by the dialect's rules but refused by Mermaid. Listed so that a
// change on either side shows here; the tutor is taught none of them.
const std::vector<std::string> kDialectOnly = {
    "graph lr\na --> b",                        // directions in lower case
    "graph TD\na[]",                            // an empty title
    "graph TD\nb(\"\")",                        // an empty quoted title
    "graph TD\na[Rates (per second)]",          // brackets inside a title
    "graph TD\na[x|y]",                         // a pipe inside a title
    "graph TD\na[say \"hi\" now]",              // quotes inside a title
    "graph TD\nx --> end",                      // a Mermaid keyword as an id after an arrow
    "graph TD\na\nflowchart LR",                // a later header, ignored here
};

TEST(MermaidCrossCheck, TaughtFormsParseInMermaid) {
  for (const auto& t : kTaughtForms) ASSERT_TRUE(parse_plan(t, 1)) << t;
  auto verdicts = real_mermaid(kTaughtForms);
  if (!verdicts) GTEST_SKIP() << "Mermaid cross-check skipped: " << verdicts.error();
  for (std::size_t i = 0; i < verdicts->size(); ++i) {
    EXPECT_TRUE((*verdicts)[i].ok) << kTaughtForms[i] << "\n" << (*verdicts)[i].error;
  }
}

TEST(MermaidCrossCheck, DialectOnlyFormsAreKnown) {
  for (const auto& t : kDialectOnly) ASSERT_TRUE(parse_plan(t, 1)) << t;
  auto verdicts = real_mermaid(kDialectOnly);
  if (!verdicts) GTEST_SKIP() << "Mermaid cross-check skipped: " << verdicts.error();
  for (std::size_t i = 0; i < verdicts->size(); ++i) {
    EXPECT_FALSE((*verdicts)[i].ok) << "Mermaid now accepts this; move it to the taught forms:\n" << kDialectOnly[i];
  }
}

}  // namespace
}  // namespace veltrani::agents
