// Real LaTeX: TeX Live's sample documents and the project's fixtures (which
// pdflatex compiles), with the notes they become parsed by markdown-it and
// their formulas by KaTeX. Outside CI a missing tool skips the case; in CI
// (CI=true) it fails, so the check cannot quietly stop running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "notes/latex_import/latex_import.h"

namespace veltrani::notes::latex_import {
namespace {

namespace fs = std::filesystem;

// Just the exact value "true" counts; an unset variable or "1" is treated as a local run.
bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, so in a
// helper they would leave the helper and let the test run on. The do-while makes it one statement.
#define REQUIRE_PEER(ok, what)                                            \
  do {                                                                    \
    if (!(ok)) {                                                          \
      if (in_ci()) FAIL() << what << " (needed in CI)";                   \
      GTEST_SKIP() << what << " (scripts/install-deps installs it)";     \
    }                                                                     \
  } while (0)

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of the statement, so the content is on disk before a
// child process opens the file.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
  // The process id keeps test programs running side by side apart. Calls within one process share
  // the name, which works because each removes its file before returning.
  const fs::path out = fs::temp_directory_path() / ("latex-import-out-" + std::to_string(::getpid()));
  // This is the status as std::system gives it, not a decoded exit code; the callers compare it
  // with 0 and nothing else.
  const int status = std::system((command + " > " + out.string() + " 2>&1").c_str());
  std::string text = read_file(out);
  fs::remove(out);
  return {status, text};
}

bool have(const std::string& program) { return run("command -v " + program).first == 0; }

// Every instance in one process has the same path, so two must not be alive at once. The
// destructor also clears the directory when an ASSERT leaves the test early.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("latex-import-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

const fs::path kThesis = fs::path(VELTRANI_TESTDATA_DIR) / "thesis";

// Names are relative to the thesis directory, as includes are resolved against member names.
// main.tex comes first, and since `prepare` keeps the order, its note is element 0.
Batch thesis_batch() {
  Batch batch;
  for (const char* name : {"main.tex", "chapters/intro.tex", "chapters/results.tex"}) {
    batch.push_back({name, read_file(kThesis / name)});
  }
  return batch;
}

// Control words left in the text outside code and mathematics.
std::vector<std::string> stray_commands(const std::string& md) {
  std::vector<std::string> found;
  bool fence = false;
  bool display = false;
  std::istringstream lines(md);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```") || line.starts_with("~~~~")) {
      fence = !fence;
      continue;
    }
    if (line == "$$") {
      display = !display;
      continue;
    }
    if (fence || display) continue;
    // Both states start afresh on each line, so an unpaired "$" or backtick cannot hide commands
    // on later lines.
    bool math = false;
    bool code = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '`' && !math) code = !code;
      // Tested before the backslash, which is an ordinary character inside a code span.
      if (code) continue;
      // The character after a backslash is skipped too, so "\$" does not open mathematics. A
      // letter there marks a command, and the whole line is recorded once per command found.
      if (c == '\\' && i + 1 < line.size()) {
        if (!math && std::isalpha(static_cast<unsigned char>(line[i + 1]))) found.push_back(line);
        ++i;
        continue;
      }
      if (c == '$') math = !math;
    }
  }
  return found;
}

// Every formula between "$" or "$$" of a note, one a line.
std::vector<std::string> formulas(const std::string& md) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while ((i = md.find('$', i)) != std::string::npos) {
    // An escaped dollar is text, not a delimiter.
    if (i > 0 && md[i - 1] == '\\') {
      ++i;
      continue;
    }
    const bool display = md.compare(i, 2, "$$") == 0;
    const std::size_t from = i + (display ? 2 : 1);
    std::size_t end = md.find(display ? "$$" : "$", from);
    while (!display && end != std::string::npos && md[end - 1] == '\\') end = md.find('$', end + 1);
    // An opening without a close ends the scan; the formulas found before it are kept.
    if (end == std::string::npos) break;
    std::string formula = md.substr(from, end - from);
    // The checker's input holds one formula a line, so a display formula has to be flattened.
    for (char& c : formula) {
      if (c == '\n') c = ' ';
    }
    out.push_back(formula);
    // Going on after the closing delimiter keeps it from being taken as the next opening one.
    i = end + (display ? 2 : 1);
  }
  return out;
}

TEST(LatexReal, TexLiveSamplesLeaveNoCommands) {
  REQUIRE_PEER(have("kpsewhich"), "kpsewhich (texlive-latex-base) is not installed");
  for (const char* sample : {"sample2e.tex", "small2e.tex"}) {
    const auto [status, where] = run(std::string("kpsewhich ") + sample);
    REQUIRE_PEER(status == 0 && !where.empty(), std::string(sample) + " is not installed");
    // kpsewhich ends the path with a line feed, which is not part of the file name.
    const fs::path path = where.substr(0, where.find('\n'));
    const std::string md = prepare({{sample, read_file(path)}})[0].second;
    // An empty note would have no stray commands either, so a minimum size is asked for first.
    EXPECT_GT(md.size(), 200u) << sample;
    EXPECT_EQ(stray_commands(md), std::vector<std::string>{}) << sample << ":\n" << md;
  }
}

TEST(LatexReal, FixturesCompileWithPdflatex) {
  REQUIRE_PEER(have("pdflatex"), "pdflatex (texlive-latex-base) is not installed");
  TempDir work;
  // pdflatex writes its output into the working directory, so it runs on a copy and leaves the
  // fixtures as they are.
  fs::copy(kThesis, work.path, fs::copy_options::recursive);
  const auto [status, log] =
      run("cd " + work.path.string() + " && openout_any=p pdflatex -no-shell-escape -interaction=nonstopmode "
          "-halt-on-error main.tex");
  EXPECT_EQ(status, 0) << log;
  EXPECT_TRUE(fs::exists(work.path / "main.pdf"));
}

TEST(LatexReal, MarkdownItFindsTheStructure) {
  const fs::path dir = VELTRANI_MARKDOWN_IT_DIR;
  REQUIRE_PEER(have("node"), "node is not installed");
  REQUIRE_PEER(fs::exists(dir / "node_modules" / "markdown-it"), "markdown-it is not installed in " + dir.string());
  const Batch out = prepare(thesis_batch());
  TempDir work;
  write_file(work.path / "main.md", out[0].second);
  const auto [status, stream] = run("node " + (dir / "check.js").string() + " " + (work.path / "main.md").string());
  ASSERT_EQ(status, 0) << stream;

  // "type tag content" a line, from the JSON lines, enough to look tokens up.
  std::vector<std::string> tokens;
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) tokens.push_back(line);
  // A plain substring search: the fragments must match the checker's JSON to the byte, key order
  // and missing spaces included.
  const auto has = [&](const std::string& fragment) {
    for (const std::string& t : tokens) {
      if (t.find(fragment) != std::string::npos) return true;
    }
    return false;
  };
  const auto count = [&](const std::string& fragment) {
    // Counts lines that contain the fragment, not occurrences within a line.
    return std::count_if(tokens.begin(), tokens.end(),
                         [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
  };
  EXPECT_TRUE(has(R"({"type":"inline","tag":"","content":"Heat Flow on Thin Plates"})")) << stream;
  EXPECT_TRUE(has(R"({"type":"heading_open","tag":"h2","content":""})"));
  EXPECT_TRUE(has(R"("content":"Introduction")"));
  EXPECT_TRUE(has(R"({"type":"heading_open","tag":"h3","content":""})"));
  EXPECT_TRUE(has(R"("content":"Definitions")"));
  EXPECT_TRUE(has(R"("content":"References")"));
  EXPECT_EQ(count(R"({"type":"bullet_list_open")"), 2);  // the goals and the references
  EXPECT_EQ(count(R"({"type":"ordered_list_open")"), 1);
  EXPECT_TRUE(has(R"("content":"explicit Euler,")"));
  EXPECT_EQ(count(R"({"type":"table_open")"), 2);
  // The rows of both tables, each with its header row.
  EXPECT_EQ(count(R"({"type":"tr_open")"), 4 + 3);
  EXPECT_TRUE(has(R"({"type":"inline","tag":"","content":"Crank–Nicolson"})"));
  // The longer delimiter is needed because the text itself contains `)"`, which would end a plain
  // raw string.
  EXPECT_TRUE(has(R"j({"type":"inline","tag":"","content":"Time (s)"})j"));
  EXPECT_EQ(count(R"({"type":"blockquote_open")"), 1);
  EXPECT_EQ(count(R"({"type":"fence")"), 1);
  EXPECT_TRUE(has("% no comment here"));
  EXPECT_TRUE(has("**Theorem (Maximum principle).**"));
}

TEST(LatexReal, KatexParsesEveryFormula) {
  const fs::path dir = VELTRANI_KATEX_DIR;
  REQUIRE_PEER(have("node"), "node is not installed");
  REQUIRE_PEER(fs::exists(dir / "node_modules" / "katex"), "KaTeX is not installed in " + dir.string());
  std::string lines;
  std::size_t n = 0;
  for (const auto& [name, md] : prepare(thesis_batch())) {
    for (const std::string& f : formulas(md)) {
      lines += f + "\n";
      ++n;
    }
  }
  // Guards against a pass on an empty list when extraction finds nothing.
  ASSERT_GT(n, 10u);
  TempDir work;
  write_file(work.path / "formulas.txt", lines);
  const auto [status, report] =
      run("node " + (dir / "check.js").string() + " " + (work.path / "formulas.txt").string());
  EXPECT_EQ(status, 0) << report;
}

}  // namespace
}  // namespace veltrani::notes::latex_import
