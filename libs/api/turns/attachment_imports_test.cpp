/*
 * Runs import_group on a real runtime with real files in a temporary folder, and a recording
 * hand-off in place of the notes import. The checks cover which texts arrive and in what order,
 * and which returned rows are logged.
 */
#include "api/turns/attachment_imports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/testing/test_support.h"
#include "logging/log.h"
#include "platform/rt/runtime.h"

namespace veltrani::api::attach_import {
namespace {

// Records what it is handed and answers the rows it was given.
struct RecordingHandOff {
  std::mutex mu;
  std::vector<std::vector<routes::graph::Note>> calls;
  std::vector<core::Json> rows;

  // A static coroutine with an explicit self, so its frame does not depend on the lambda in fn().
  // The recorder must outlive the task. The lock is never held across a suspension.
  static rt::Task<std::vector<core::Json>> take(RecordingHandOff* self, std::vector<routes::graph::Note> notes) {
    std::lock_guard lock(self->mu);
    self->calls.push_back(std::move(notes));
    co_return self->rows;
  }
  HandOff fn() {
    return [this](std::vector<routes::graph::Note> notes) { return take(this, std::move(notes)); };
  }
};

class ImportGroup : public ::testing::Test {
 protected:
  // Stops the runtime while the temporary folder still exists.
  ~ImportGroup() override { runtime.shutdown(); }
  std::filesystem::path put(const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  rt::Runtime runtime{2, 1};
  testing::TempDir dir;
  // Reads no PDF, so PDFs drop out of a group without a PDF library being needed.
  std::shared_ptr<const tools::PdfEngine> engine = std::make_shared<tools::StubPdfEngine>("no library", "no PDFs");
};

TEST_F(ImportGroup, HandsOverThePairsInGroupOrderAndLogsRowsThatFailed) {
  RecordingHandOff hand_off;
  // The rows are fixed and need not match the notes handed over. The third has no "ok" and must be
  // logged like the failed one.
  hand_off.rows = {core::Json{{"requestIndex", 0}, {"ok", true}},
                   core::Json{{"requestIndex", 1}, {"ok", false}, {"outcome", "busy"}}, core::Json{{"requestIndex", 2}}};
  // Four files give two notes: the blank one and the PDF drop out, and b stays before a because
  // group order counts, not the name.
  Group group = {{"f/b.md", put("b.md", "Beta"), Kind::Text},
                 {"f/blank.md", put("blank.md", " \n"), Kind::Text},
                 {"f/scan.pdf", put("scan.pdf", "%PDF-1.4"), Kind::Pdf},
                 {"f/a.txt", put("a.txt", "Alpha"), Kind::Text}};
  logging::ScopedCapture capture;
  runtime.block_on(import_group(std::move(group), engine, hand_off.fn()));
  ASSERT_EQ(hand_off.calls.size(), 1u);
  EXPECT_EQ(hand_off.calls[0], (std::vector<routes::graph::Note>{{"f/b.md", "Beta"}, {"f/a.txt", "Alpha"}}));
  std::vector<std::string> results;
  bool unavailable_logged = false;
  for (const auto& r : capture.records()) {
    if (r.message == "attachment import to My Notes did not complete") {
      EXPECT_EQ(r.level, logging::Level::Warn);
      results.push_back(r.field("result"));
    }
    if (r.message == "attachment import: unreadable" && r.field("file") == "f/scan.pdf") unavailable_logged = true;
  }
  EXPECT_EQ(results, (std::vector<std::string>{R"({"requestIndex":1,"ok":false,"outcome":"busy"})",
                                               R"({"requestIndex":2})"}));
  EXPECT_TRUE(unavailable_logged) << "an engine that is unavailable leaves the PDF out";
}

TEST_F(ImportGroup, NothingLeftNeverReachesTheImport) {
  RecordingHandOff hand_off;
  // One file is blank and the other was never written, so the list is empty and the hand-off must
  // not be called.
  Group group = {{"blank.md", put("blank.md", "\n\n"), Kind::Text}, {"gone.md", dir.path() / "gone.md", Kind::Text}};
  runtime.block_on(import_group(std::move(group), engine, hand_off.fn()));
  EXPECT_TRUE(hand_off.calls.empty());
}

}  // namespace
}  // namespace veltrani::api::attach_import
