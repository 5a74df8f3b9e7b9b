// Binding the library happens once per process, so each case runs this
// test program again as a child: a copy placed in a fresh folder (out of
// reach of the build's own library), with the environment and working
// folder the case chooses. The child runs PdfLoaderChild.Case, which reads
// its case from VELTRANI_PDF_CHILD.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/web_site.h"
#include "logging/log.h"
#include "platform/rt/runtime.h"
#include "tools/pdf/pdf_tools.h"
#include "tools/pdf/pdfium_loader.h"
#include "tools/pdf/testing/test_pdf.h"
#include "tools/pdf/testing/test_support.h"
#include "tools/pdf/web_fetch_pdf.h"

extern char** environ;

namespace veltrani::tools {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// An unset variable and an empty one both read as "", so the tests take either to mean that this
// process is not a child.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Layout under one root: bin/ holds the copied program, work/ is its
// working folder, lib/ the folder VELTRANI_PDFIUM_DIR names.
struct Layout {
  TempDir root;
  fs::path bin() const { return root.path() / "bin"; }
  fs::path work() const { return root.path() / "work"; }
  fs::path lib() const { return root.path() / "lib"; }
};

// Found relative to the running program, so the answer depends on who asks: in a child it would
// name a place under the child's own bin/.
fs::path real_library() { return fs::read_symlink("/proc/self/exe").parent_path() / "pdfium" / kPdfiumLibraryName; }

// Runs the copied program's child case; returns its exit status and output.
std::pair<int, std::string> run_child(const Layout& layout, const std::string& scenario,
                                      const std::optional<std::string>& pdfium_dir) {
  fs::create_directories(layout.bin());
  fs::create_directories(layout.work());
  const fs::path exe = layout.bin() / "pdf_child";
  // A hard link is a copy as far as the loader can tell (the kernel names
  // the program by the path it was started from), without copying a large
  // sanitizer build; across file systems it falls back to a real copy.
  std::error_code ec;
  // The link in /proc is resolved first because hard-linking on Linux does not follow a symbolic
  // link. copy_file does follow it, so the fallback can name /proc/self/exe directly.
  fs::create_hard_link(fs::read_symlink("/proc/self/exe"), exe, ec);
  if (ec) fs::copy_file("/proc/self/exe", exe, fs::copy_options::overwrite_existing);

  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // Drops settings inherited from the parent, so that only the values pushed below decide where
    // the child looks. The first prefix has no "=", so it covers the folder setting and the child
    // variables alike.
    if (!v.starts_with("VELTRANI_PDF") && !v.starts_with("LD_LIBRARY_PATH=")) vars.emplace_back(v);
  }
  vars.push_back("VELTRANI_PDF_CHILD=" + scenario);
  vars.push_back("VELTRANI_PDF_CHILD_ROOT=" + layout.root.path().string());
  vars.push_back("VELTRANI_PDF_CHILD_LIB=" + real_library().string());
  if (pdfium_dir) vars.push_back("VELTRANI_PDFIUM_DIR=" + *pdfium_dir);
  // These pointers refer to the characters inside vars, so every variable must be pushed before
  // this loop. A later push could move the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  // posix_spawn finds the end of both the environment and the argument list by a null pointer.
  envp.push_back(nullptr);
  std::string program = exe.string();
  std::string filter = "--gtest_filter=PdfLoaderChild.Case";
  char* argv[] = {program.data(), filter.data(), nullptr};

  const fs::path log = layout.root.path() / "child.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Applies to the child only, so the parent's own working folder stays as it was. The actions run
  // in the child in the order they are added here.
  posix_spawn_file_actions_addchdir_np(&actions, layout.work().c_str());
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the opening of the log as descriptor 1. The other way round, error output would go
  // to the parent's standard output instead of the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, so zero means that a
  // child exists and has to be waited for.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, "spawn failed"};
  int status = 0;
  // Waiting comes before reading the log, so the child has finished writing when its output is
  // collected.
  waitpid(pid, &status, 0);
  std::ifstream in(log);
  // WEXITSTATUS has a meaning only after a normal exit. A child ended by a signal is reported as
  // 128, which fails the check for 0.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, std::string(std::istreambuf_iterator<char>(in), {})};
}

class PdfLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a child from starting children of its own if these tests are ever selected in it.
    if (!env("VELTRANI_PDF_CHILD").empty()) GTEST_SKIP() << "already a child";
    // A fatal failure in SetUp makes GoogleTest leave out the test body, so no child is started
    // without a library to copy.
    ASSERT_TRUE(fs::is_regular_file(real_library())) << real_library();
  }
  void expect_child_passes(const std::string& scenario, const std::optional<std::string>& pdfium_dir) {
    auto [status, output] = run_child(layout_, scenario, pdfium_dir);
    EXPECT_EQ(status, 0) << output;
    // Status 0 is not enough: a child whose case was skipped, or whose filter matched nothing,
    // also exits with 0 but reports "0 tests" as passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  }
  Layout layout_;
};

TEST_F(PdfLoader, WithoutTheLibraryEveryToolAnswersTheStubsMessage) {
  // A copy planted in the working folder must not be picked up.
  fs::create_directories(layout_.work());
  fs::copy_file(real_library(), layout_.work() / kPdfiumLibraryName);
  // The named folder exists but is empty, so the expected message still lists it among the places
  // searched.
  fs::create_directories(layout_.lib());
  expect_child_passes("absent", layout_.lib().string());
}

TEST_F(PdfLoader, AFileThatIsNoLibraryAddsItsErrorToTheCause) {
  fs::create_directories(layout_.lib());
  // The name is right and the content is not, so the file is found and then fails to load. The
  // child expects that file's own error instead of the list of folders.
  write_file(layout_.lib() / kPdfiumLibraryName, "not a shared object");
  expect_child_passes("bogus", layout_.lib().string());
}

TEST_F(PdfLoader, TheEnvironmentsFolderComesFirst) {
  fs::create_directories(layout_.lib());
  fs::copy_file(real_library(), layout_.lib() / kPdfiumLibraryName);
  fs::create_directories(layout_.bin() / "pdfium");
  // The unusable file sits in the program's own pdfium folder and the good copy in lib/, so a
  // working engine shows that lib/ was used in spite of it.
  write_file(layout_.bin() / "pdfium" / kPdfiumLibraryName, "not a shared object");
  expect_child_passes("env-first", layout_.lib().string());
}

TEST_F(PdfLoader, ARelativeFolderIsNotSearched) {
  // Resolved against the child's working folder, "pdfium" would lead to this good copy. The child
  // expects an unavailable engine, so searching a relative folder would fail the case.
  fs::create_directories(layout_.work() / "pdfium");
  fs::copy_file(real_library(), layout_.work() / "pdfium" / kPdfiumLibraryName);
  expect_child_passes("relative", "pdfium");
}

// --- the child's side ---

std::string text_of(const ToolOutcome& o) {
  // Content of another kind gives a marker that equals no expected message, so the comparison
  // fails readably instead of throwing.
  if (auto* t = std::get_if<ToolContent::Text>(&o.content.value)) return t->text;
  return "<not text>";
}

// Runs all four tools against an engine that could not load. The three inspection tools must
// return the message unchanged, while the fetch tool puts its own words in front of it.
void expect_tools_answer(const std::shared_ptr<PdfEngine>& engine, const std::string& message) {
  TempDir dir;
  write_file(dir.path() / "doc.pdf", testpdf::make({{.lines = {"x"}}}));
  fakes::WebSite site;
  fakes::Page page;
  page.headers = {{"Content-Type", "application/pdf"}};
  page.body = testpdf::make({{.lines = {"x"}}});
  site.set("/a.pdf", page);
  // The create overload without a guard refuses loopback hosts, so a permissive guard is handed
  // in.
  auto ctx = PdfJobContext::create(dir.path(), engine, HostGuard(true));
  rt::Runtime runtime(1, 1);
  auto run = [&](Tool& tool, Json args) {
    return runtime.block_on(tool.execute(std::move(args), ToolContext{rt::CancellationToken()}));
  };
  PdfInfoTool info(ctx);
  PdfExtractTool extract(ctx);
  PdfSearchTool search(ctx);
  WebFetchPdfTool fetch(ctx);
  for (Tool* tool : std::initializer_list<Tool*>{&info, &extract, &search}) {
    // One set of arguments serves all three tools, since info and extract do not read "query".
    auto out = run(*tool, {{"path", "doc.pdf"}, {"query", "x"}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(text_of(out), message) << tool->name();
  }
  auto out = run(fetch, {{"url", site.base_url() + "/a.pdf"}});
  EXPECT_EQ(text_of(out), "the download is not a readable PDF: " + message);
  // Only doc.pdf may remain, so the refused download must leave no file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PdfLoaderChild, Case) {
  const std::string scenario = env("VELTRANI_PDF_CHILD");
  if (scenario.empty()) GTEST_SKIP() << "runs only as a child of PdfLoader";
  const fs::path root = env("VELTRANI_PDF_CHILD_ROOT");
  const fs::path bin = root / "bin";
  auto engine = pdf::default_engine();

  if (scenario == "env-first") {
    // The streamed dereference is evaluated only when the expectation fails, which is exactly when
    // there is a cause to print.
    EXPECT_FALSE(engine->unavailable()) << *engine->unavailable();
    EXPECT_TRUE(engine->probe(write_file(root / "ok.pdf", testpdf::make({{}}))));
    return;
  }
  // Fatal, because the next line dereferences the value.
  ASSERT_TRUE(engine->unavailable());
  const std::string cause = *engine->unavailable();
  // "{env}" is passed as an argument, not written in the format string, so its braces survive
  // formatting. Each case then replaces or removes it. The other six places lie in bin/ or under
  // the folder above it.
  const std::string not_found = fmt::format(
      "libpdfium.so was not found in any of: {}, {}, {}, {}, {}, {}, {}", "{env}", (bin / "pdfium").string(),
      bin.string(), (root / "Frameworks").string(), (root / "Resources" / "pdfium").string(),
      (root / "lib" / "veltrani" / "pdfium").string(), (root / "lib" / "Veltrani" / "pdfium").string());
  if (scenario == "absent") {
    std::string want = not_found;
    want.replace(want.find("{env}"), 5, (root / "lib").string());
    EXPECT_EQ(cause, want);
  } else if (scenario == "bogus") {
    const std::string file = (root / "lib" / kPdfiumLibraryName).string();
    EXPECT_TRUE(cause.starts_with(file + ": ")) << cause;
    EXPECT_EQ(cause.find("not found in any of"), std::string::npos) << cause;
  } else if (scenario == "relative") {
    std::string want = not_found;
    // Removes 7 characters, the marker with its comma and space, because a relative folder must
    // not appear in the list at all.
    want.replace(want.find("{env}, "), 7, "");
    EXPECT_EQ(cause, "VELTRANI_PDFIUM_DIR is not an absolute path (\"pdfium\"), so it was not searched; " + want);
  } else {
    FAIL() << "unknown scenario " << scenario;
  }
  const std::string message = pdf::unavailable_message(cause);
  EXPECT_EQ(message, "PDF support is unavailable: the pdfium library could not be loaded (" + cause +
                         "). Reading this PDF needs the bundled pdfium; report this limitation instead of retrying.");
  expect_tools_answer(engine, message);
  EXPECT_EQ(pdf::user_facing_error(*engine, "a.pdf", "x"), "Veltrani couldn't open PDFs on this computer.");

  // A library that appears later is not picked up before the next start,
  // and every stub handed out logs why.
  fs::create_directories(bin / "pdfium");
  // The source path comes from the parent, because real_library() in the child would name this
  // very destination.
  fs::copy_file(env("VELTRANI_PDF_CHILD_LIB"), bin / "pdfium" / kPdfiumLibraryName,
                fs::copy_options::overwrite_existing);
  logging::ScopedCapture log;
  EXPECT_EQ(pdf::default_engine()->unavailable(), cause);
  const auto records = log.records();
  // The capture starts after the first default_engine() call, so the single record belongs to the
  // second one. The check is fatal because records[0] is read next.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].message, "PDF support unavailable: pdfium could not be loaded");
  EXPECT_EQ(records[0].field("cause"), cause);
}

}  // namespace
}  // namespace veltrani::tools
