/*
 * Checks planning and reading separately. The planning test feeds an in-memory listing with
 * made-up disk paths, since plan_imports works from names and opens nothing. The reading test
 * writes real files, runs one mixed group through the default PDF engine, and compares both the
 * returned texts and the captured log, so that each file left out is accounted for.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "notes/attach_import/attach_import.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "tools/pdf/testing/test_pdf.h"
#include "tools/pdf/testing/test_support.h"

namespace veltrani::notes::attach_import {
namespace {

using namespace std::string_literals;
namespace as = store::attachstore;

// Builds a session whose attachments use their id as their name too.
store::SessionRecord session_with(std::vector<std::string> ids) {
  store::SessionRecord r;
  r.id = "chat_1";
  for (auto& id : ids) {
    store::Attachment a;
    a.id = std::move(id);
    a.name = a.id;
    r.attachments.push_back(std::move(a));
  }
  return r;
}

std::string compact(const core::Json& v) { return core::dump_compact(v).value(); }

TEST(PlanImports, ReportsPerMarkedAttachment) {
  std::map<std::string, std::vector<as::StoredFile>> stored;
  // Makes 31 files, with the .docx in fourth place, inside the first 25. The queue must still
  // reach 25 Markdown files, which shows that an unsupported file uses up no place.
  for (int i = 1; i <= 30; ++i) {
    const std::string name = "Lecture/week" + std::to_string(i) + ".md";
    stored["att_folder"].push_back({name, "", "/d/" + name});
    if (i == 3) stored["att_folder"].push_back({"Lecture/slides.docx", "", "/d/slides.docx"});
  }
  stored["att_notes"] = {{"NOTES.MD", "", "/d/NOTES.MD"}};
  stored["att_readme"] = {{"README", "", "/d/README"}};
  stored["att_dot"] = {{"notes.", "", "/d/notes."}};
  stored["att_pdf"] = {{"paper.Pdf", "", "/d/paper.Pdf"}};
  // att_gone: its stored copy is missing.
  const auto record = session_with({"att_folder", "att_notes", "att_readme", "att_dot", "att_pdf", "att_gone", "att_off"});
  // The order differs from the record's, so the reports show that the picks decide it. att_off is
  // not marked and att_unknown is not in the record.
  const std::vector<Pick> picks = {{"att_off", false},    {"att_unknown", true}, {"att_folder", true}, {"att_notes", true},
                                   {"att_readme", true},  {"att_dot", true},     {"att_pdf", true},    {"att_gone", true}};
  // For att_gone the map lookup creates an empty list, which stands for an attachment with no
  // files.
  const Plan plan = plan_imports(record, picks, [&](const store::Attachment& a) { return stored[a.id]; });

  // Eight picks less the unmarked and the unknown one.
  ASSERT_EQ(plan.reports.size(), 6u) << compact(plan.reports);
  const core::Json& folder = plan.reports[0];
  EXPECT_EQ(folder["attachmentId"], "att_folder");
  ASSERT_EQ(folder["queued"].size(), 25u);
  EXPECT_EQ(folder["queued"][0], "Lecture/week1.md");
  EXPECT_EQ(folder["queued"][24], "Lecture/week25.md");
  std::string skipped;
  // Joined into one string so that a single comparison checks paths, reasons and order. 1
  // unsupported file and weeks 26 to 30 make the 6 skipped.
  for (const auto& s : folder["skipped"]) skipped += s["path"].get<std::string>() + ":" + s["reason"].get<std::string>() + " ";
  EXPECT_EQ(skipped,
            "Lecture/slides.docx:unsupported_type Lecture/week26.md:import_cap Lecture/week27.md:import_cap "
            "Lecture/week28.md:import_cap Lecture/week29.md:import_cap Lecture/week30.md:import_cap ");
  // The extension matches whatever its case, and the report keeps the name as it was written.
  EXPECT_EQ(compact(plan.reports[1]), R"({"attachmentId":"att_notes","queued":["NOTES.MD"],"skipped":[]})");
  EXPECT_EQ(compact(plan.reports[2]),
            R"({"attachmentId":"att_readme","queued":[],"skipped":[{"path":"README","reason":"unsupported_type"}]})");
  EXPECT_EQ(compact(plan.reports[3]),
            R"({"attachmentId":"att_dot","queued":[],"skipped":[{"path":"notes.","reason":"unsupported_type"}]})");
  EXPECT_EQ(compact(plan.reports[4]), R"({"attachmentId":"att_pdf","queued":["paper.Pdf"],"skipped":[]})");
  EXPECT_EQ(compact(plan.reports[5]), R"({"attachmentId":"att_gone","queued":[],"skipped":[]})");

  // Of the six reports, those of att_readme, att_dot and att_gone queue nothing. That is why
  // att_pdf is report 4 but group 2.
  ASSERT_EQ(plan.groups.size(), 3u) << "no group for attachments with nothing queued";
  EXPECT_EQ(plan.groups[0].size(), 25u);
  EXPECT_EQ(plan.groups[1][0].kind, Kind::Text);
  EXPECT_EQ(plan.groups[2][0].kind, Kind::Pdf);
  EXPECT_EQ(plan.groups[2][0].disk_path, "/d/paper.Pdf");
}

// Keeps only records of the import's own target, so that log lines from elsewhere cannot disturb
// the comparison.
std::vector<std::pair<std::string, std::string>> logged(const logging::ScopedCapture& capture) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : capture.records()) {
    if (r.target == "attach_import") out.emplace_back(r.message, r.field("file"));
  }
  return out;
}

TEST(ReadGroup, TextsInOrderAndWhatIsLeftOut) {
  tools::testing::TempDir dir;
  auto put = [&](const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / name;
    // Binary mode keeps the line ends as given. The stream is a temporary that closes at the end
    // of this statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  auto engine = tools::pdf::default_engine();
  ASSERT_FALSE(engine->unavailable()) << *engine->unavailable();
  std::vector<tools::testpdf::Page> long_pages;
  // 21 pages of 80 lines with 150 letters are 252,000 letters, more than the cap of 200,000 even
  // before any separators.
  for (int i = 0; i < 21; ++i) {
    long_pages.push_back({.lines = std::vector<std::string>(80, std::string(150, 'a' + i)), .font_size = 4});
  }
  // Covers both kinds, with usable and unusable files mixed so that a failure in the middle must
  // not stop the later ones. gone.md is deliberately never written.
  const Group group = {
      {"a.md", put("a.md", "# A\n\nalpha\n"), Kind::Text},
      {"png.txt", put("png.txt", "\x89PNG\r\n\x1a\nrest"), Kind::Text},
      {"pdf.md", put("pdf.md", "%PDF-1.4 not notes"), Kind::Text},
      {"nul.txt", put("nul.txt", "a\0b"s), Kind::Text},
      {"u16.txt", put("u16.txt", "\xFE\xFF\0h\0i\0"s), Kind::Text},
      {"bom.md", put("bom.md", "\xEF\xBB\xBFmarked"), Kind::Text},
      {"blank.md", put("blank.md", "  \n\n "), Kind::Text},
      {"gone.md", dir.path() / "gone.md", Kind::Text},
      {"two.pdf", put("two.pdf", tools::testpdf::make({{.lines = {"One"}}, {.lines = {"Two"}}})), Kind::Pdf},
      {"broken.pdf", put("broken.pdf", "%PDF-1.4 broken"), Kind::Pdf},
      {"long.pdf", put("long.pdf", tools::testpdf::make(long_pages)), Kind::Pdf},
      {"z.tex", put("z.tex", "\\section{Z}\n"), Kind::Text},
  };
  // Must exist before read_group runs, or its log lines would be missed.
  logging::ScopedCapture capture;
  auto pairs = read_group(group, *engine);
  std::vector<std::string> names;
  for (const auto& [name, text] : pairs) names.push_back(name);
  // Six of the twelve files remain, in group order.
  EXPECT_EQ(names, (std::vector<std::string>{"a.md", "u16.txt", "bom.md", "two.pdf", "long.pdf", "z.tex"}));
  // Guards the indexed checks below.
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0].second, "# A\n\nalpha\n") << "whole, not trimmed";
  EXPECT_EQ(pairs[1].second, "hi");
  EXPECT_EQ(pairs[2].second, "marked");
  EXPECT_EQ(pairs[3].second, "One\n\nTwo");
  // Can be below the cap, because the cut moves back to a break and drops trailing white space.
  EXPECT_LE(core::utf8::scalar_count(pairs[4].second), kPdfTextCap);
  EXPECT_EQ(pairs[5].second, "\\section{Z}\n") << "LaTeX converts later, with its batch";

  // One entry for each of the six files left out, in group order, plus long.pdf, which is logged
  // although it is imported.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"attachment import: not a text file, skipped", "png.txt"},
      {"attachment import: not a text file, skipped", "pdf.md"},
      {"attachment import: not a text file, skipped", "nul.txt"},
      {"attachment import: no text to import", "blank.md"},
      {"attachment import: unreadable", "gone.md"},
      {"attachment import: unreadable", "broken.pdf"},
      {"attachment import: long PDF text capped", "long.pdf"},
  };
  EXPECT_EQ(logged(capture), want);
  for (const auto& r : capture.records()) {
    if (r.message != "attachment import: long PDF text capped") continue;
    // Info rather than a warning, since the file still gets in.
    EXPECT_EQ(r.level, logging::Level::Info);
    EXPECT_GT(std::stoul(r.field("total")), kPdfTextCap);
    // The logged count must be that of the text actually returned, after the cut and the trim.
    EXPECT_EQ(std::stoul(r.field("kept")), core::utf8::scalar_count(pairs[4].second));
  }
}

}  // namespace
}  // namespace veltrani::notes::attach_import
