/*
 * Checks how settings JSON is cleaned by sanitize, turned into plain fields by resolve, and read
 * and written on disk by load, save and put_section. The sanitize tests compare compact text, so
 * the order of members counts as much as their values. The resolve tests pass raw JSON, or
 * nothing, and look at single fields. The file tests share a fixture that gives each test its own
 * folder; they write raw text, call the store, then compare the stored bytes or load the file
 * again. The last test runs one writer thread per section against the same file.
 */
#include "store/settings/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "store/settings/resolved.h"

namespace veltrani::store {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A parse failure is recorded but does not stop the test; the caller then gets a null Json, so
// later checks still run. Printing the text shows which literal was bad.
Json parse(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

// Text equality is stricter than comparing values, because a moved member changes the string.
// value() throws if the dump fails, which ends the test as a failure.
std::string compact(const Json& v) { return core::dump_compact(v).value(); }

// Holds a folder that exists and a settings path inside it that does not exist yet, so a test that
// never calls write() starts from a missing file.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps tests within one run apart.
    dir_ = fs::temp_directory_path() / ("veltrani-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run with the same process id may have left. remove_all does not mind a
    // missing folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the test reads it back. Binary mode keeps newlines as given.
  void write(std::string_view text) { std::ofstream(path_, std::ios::binary) << text; }
  // Returns the bytes unparsed, so tests can check layout as well as content. A file that cannot
  // be opened reads as "".
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  fs::path path_;
};

// Each row is a raw input and the exact text expected after one pass. An unusable value is dropped
// with its key, while a number on the wrong side of a limit is moved to that limit.
TEST(SanitizeTest, RebuildsEachSectionByItsRules) {
  struct Case {
    const char* name;
    const char* input;
    const char* sanitized;
  };
  // Two kinds of number rule appear here. Token counts have only a floor: 100 becomes 500, but -1
  // is dropped. Font size and heading weight are clamped both ways, negatives included: -3 becomes
  // 12 and 30 becomes 24. Fractions are dropped under both rules. An emptied section stays as {},
  // as in {"graph":{"extractionChunkTokens":-1}} giving {"graph":{}}.
  const Case cases[] = {
      {"not an object", R"([1,2])", R"({})"},
      {"sections in fixed order, unknown last, chat dropped",
       R"({"zeta":1,"graph":{},"chat":{"x":1},"version":3,"models":{},"alpha":[true]})",
       R"({"version":3,"models":{},"graph":{},"zeta":1,"alpha":[true]})"},
      {"a version that is not a count is dropped", R"({"version":-1,"compaction":{}})", R"({"compaction":{}})"},
      {"a version that is a fraction is dropped", R"({"version":1.5})", R"({})"},
      {"a section that is not an object is dropped", R"({"graph":true,"agent":"x","models":[]})", R"({})"},
      {"floors", R"({"graph":{"extractionChunkTokens":100},"compaction":{"thresholdTokens":20000}})",
       R"({"graph":{"extractionChunkTokens":500},"compaction":{"thresholdTokens":32000}})"},
      {"at the floor and above", R"({"graph":{"extractionChunkTokens":500},"compaction":{"thresholdTokens":32000}})",
       R"({"graph":{"extractionChunkTokens":500},"compaction":{"thresholdTokens":32000}})"},
      {"negative and fractional counts are dropped",
       R"({"graph":{"extractionChunkTokens":-1},"compaction":{"thresholdTokens":50000.5}})",
       R"({"graph":{},"compaction":{}})"},
      {"clamps", R"({"appearance":{"proseFontSize":30,"mdRendering":{"headingWeight":950}}})",
       R"({"appearance":{"proseFontSize":24,"mdRendering":{"headingWeight":900}}})"},
      {"clamps from below, negatives included",
       R"({"appearance":{"proseFontSize":-3,"mdRendering":{"headingWeight":50}}})",
       R"({"appearance":{"proseFontSize":12,"mdRendering":{"headingWeight":100}}})"},
      {"clamped keys drop fractions and 2^63",
       R"({"appearance":{"proseFontSize":14.5,"mdRendering":{"headingWeight":9223372036854775808}}})",
       R"({"appearance":{"mdRendering":{}}})"},
      {"2^63 - 1 still clamps", R"({"appearance":{"proseFontSize":9223372036854775807}})",
       R"({"appearance":{"proseFontSize":24}})"},
      {"mode words are case-sensitive", R"({"appearance":{"mode":"Light"}})", R"({"appearance":{}})"},
      {"colours", R"({"appearance":{"background":null,"mdRendering":{"boldColor":"#abc","italicColor":"#A0B1C2"}}})",
       R"({"appearance":{"background":null,"mdRendering":{"boldColor":"#abc","italicColor":"#A0B1C2"}}})"},
      {"not colours",
       R"({"appearance":{"background":"#abcde","mdRendering":{"boldColor":"#abcdeg","italicColor":"red"}}})",
       R"({"appearance":{"mdRendering":{}}})"},
      {"appearance keeps known keys in order, then its own unknown ones",
       R"({"appearance":{"x":1,"sessionNameSerif":false,"fontFamily":"","mode":"light"}})",
       R"({"appearance":{"mode":"light","fontFamily":"","sessionNameSerif":false,"x":1}})"},
      {"tools keep every boolean, any key, in order",
       R"({"agent":{"tools":{"research":false,"custom":true,"demo":"yes"}}})",
       R"({"agent":{"tools":{"research":false,"custom":true}}})"},
      {"search and prompts are dropped, citation style checked",
       R"({"agent":{"search":{"a":1},"prompts":"p","citationStyle":"Chicago","other":2}})",
       R"({"agent":{"other":2}})"},
      {"switches", R"({"agent":{"remoteReader":{"enabled":"no","x":1},"graphTools":{"enabled":false}}})",
       R"({"agent":{"graphTools":{"enabled":false},"remoteReader":{"x":1}}})"},
      {"role slots and unknown roles",
       R"({"agent":{"models":{"auditor":{"model":{"provider":"p","id":"i"}},"writer":{"a":1},"researcher":3}}})",
       R"({"agent":{"models":{"auditor":{"model":{"provider":"p","id":"i"}},"writer":{"a":1}}}})"},
      {"a slot with only a thinking level survives; a model ref keeps provider and id",
       R"({"models":{"cheap":{"thinkingLevel":"high"},"strong":{"x":1,"model":{"id":"m","provider":"p","extra":true}}}})",
       R"({"models":{"strong":{"model":{"provider":"p","id":"m"},"x":1},"cheap":{"thinkingLevel":"high"}}})"},
      {"a slot that is not an object, or whose model is not a reference",
       R"({"models":{"vision":"x","cheap":{"model":{"provider":"p"}},"studentFallback":0}})",
       R"({"models":{"cheap":{}}})"},
      {"custom provider",
       R"({"customProvider":{"authMode":"bearer","baseUrl":"http://x","models":[{"id":"a"}],"manualModels":{},"overrides":{"a":{"b":1}},"credentialBindingId":7,"z":null}})",
       R"({"customProvider":{"baseUrl":"http://x","models":[{"id":"a"}],"overrides":{"a":{"b":1}},"z":null}})"},
  };
  // The row name is printed on failure, since the compared strings alone do not tell which rule
  // broke.
  for (const auto& c : cases) EXPECT_EQ(compact(settings::sanitize(parse(c.input))), c.sanitized) << c.name;
}

// A second pass must change nothing, or a file would drift each time it is cleaned. The input
// mixes unknown keys, a font size of 2 that needs clamping and a version placed last, so the first
// pass has real work to do.
TEST(SanitizeTest, IsStableWhenRunAgain) {
  const Json once = settings::sanitize(parse(
      R"({"x":1,"agent":{"tools":{"a":true},"models":{"q":1}},"appearance":{"proseFontSize":2,"mdRendering":{"u":1}},"version":0})"));
  EXPECT_EQ(compact(settings::sanitize(once)), compact(once));
}

// Pins every default checked here, so changing one in the resolver has to be matched in this test.
TEST(ResolveTest, DefaultsWithoutSettings) {
  const ResolvedSettings r = settings::resolve(std::nullopt);
  // The optionals are joined with ||, so the check fails as soon as one of the four is set.
  EXPECT_FALSE(r.strong_slot || r.cheap_slot || r.vision_slot || r.custom_provider);
  EXPECT_TRUE(r.student_fallback);
  EXPECT_EQ(r.agent_models, Json::object());
  EXPECT_TRUE(r.tool_research && r.tool_demo && r.tool_visual && r.tool_pdf && r.tool_scholar);
  EXPECT_FALSE(r.tool_explain);
  EXPECT_TRUE(r.graph_tools_enabled);
  EXPECT_FALSE(r.remote_reader_enabled);
  EXPECT_EQ(r.citation_style, "apa");
  EXPECT_EQ(r.appearance_mode, "dark");
  EXPECT_FALSE(r.background_color || r.font_family || r.bold_color || r.italic_color);
  EXPECT_EQ(r.prose_font_size, 16);
  EXPECT_TRUE(r.session_name_serif);
  EXPECT_EQ(r.heading_weight, 900);
  EXPECT_TRUE(r.graph_enabled && r.graph_rendering);
  EXPECT_EQ(r.extraction_chunk_tokens, 4096u);
  EXPECT_EQ(r.compaction_threshold_tokens, 150000u);
  // An empty object must resolve like absent settings; the comparison covers the whole struct, not
  // only the fields listed above.
  EXPECT_EQ(settings::resolve(Json::object()), r);
}

// Each predicate looks only at the fields its rule concerns, so a row does not break when an
// unrelated default changes.
TEST(ResolveTest, FieldsFollowTheirRules) {
  struct Case {
    const char* input;
    std::function<bool(const ResolvedSettings&)> holds;
    const char* what;
  };
  using R = const ResolvedSettings&;
  // The inputs do not pass through sanitize first, so resolve has to apply floors, clamps and type
  // checks on its own. The results can differ: "strong":"raw" is copied here, whereas sanitize
  // drops a slot that is not an object. A threshold of 20000 rises to 32000, but -5 counts as
  // unset and gives the default 150000.
  const Case cases[] = {
      {R"({"compaction":{"thresholdTokens":20000}})", [](R r) { return r.compaction_threshold_tokens == 32000; },
       "threshold raised to its floor"},
      {R"({"compaction":{"thresholdTokens":-5}})", [](R r) { return r.compaction_threshold_tokens == 150000; },
       "negative threshold ignored"},
      {R"({"compaction":{"thresholdTokens":50000.5}})", [](R r) { return r.compaction_threshold_tokens == 150000; },
       "fractional threshold ignored"},
      {R"({"graph":{"extractionChunkTokens":100}})", [](R r) { return r.extraction_chunk_tokens == 500; },
       "chunk raised to its floor"},
      {R"({"appearance":{"proseFontSize":8,"mdRendering":{"headingWeight":50}}})",
       [](R r) { return r.prose_font_size == 12 && r.heading_weight == 100; }, "clamped from below"},
      {R"({"appearance":{"proseFontSize":14.5}})", [](R r) { return r.prose_font_size == 16; }, "fraction ignored"},
      {R"({"appearance":{"background":null,"boldColor":"#fff","mdRendering":{"boldColor":"#fff"}}})",
       [](R r) { return !r.background_color && r.bold_color == "#fff"; }, "null colour resolves to absent"},
      {R"({"agent":{"tools":{"research":false,"custom":true,"demo":"x","explain":1}}})",
       [](R r) { return !r.tool_research && r.tool_demo && !r.tool_explain; }, "only booleans switch tools"},
      {R"({"agent":{"citationStyle":"MLA","models":[1]}})",
       [](R r) { return r.citation_style == "apa" && r.agent_models == Json::object(); }, "style and role map"},
      {R"({"agent":{"citationStyle":"chicago","models":{"auditor":{}}}})",
       [](R r) { return r.citation_style == "chicago" && r.agent_models.contains("auditor"); }, "kept"},
      {R"({"models":{"strong":"raw","studentFallback":false},"customProvider":[1]})",
       [](R r) { return r.strong_slot == Json("raw") && !r.student_fallback && r.custom_provider == parse("[1]"); },
       "slots and custom provider copied whatever their type"},
      {R"({"appearance":"dark","graph":{"enabled":false,"rendering":false}})",
       [](R r) { return r.appearance_mode == "dark" && !r.graph_enabled && !r.graph_rendering; }, "graph switches"},
  };
  // The predicate hides the actual value, so the row's description is the only clue when it fails.
  for (const auto& c : cases) EXPECT_TRUE(c.holds(settings::resolve(parse(c.input)))) << c.what;
}

// Covers a missing file, unusable content and a folder in the file's place. All of them give
// nullopt, the value that resolve turns into defaults.
TEST_F(SettingsFileTest, UnusableFilesReadAsAbsent) {
  EXPECT_EQ(settings::load(path_), std::nullopt);
  // The first and last texts are valid JSON but not objects; the middle two do not parse at all.
  // Callers cannot tell these cases apart.
  for (const char* text : {"[1,2]", "not json", "", "\"text\""}) {
    write(text);
    EXPECT_EQ(settings::load(path_), std::nullopt) << text;
  }
  // The file has to go first, because a directory cannot be created under a name a regular file
  // holds.
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(settings::load(path_), std::nullopt);
}

TEST_F(SettingsFileTest, CorruptFileIsLoggedOnce) {
  // Must be alive before load runs, or the record would not be captured.
  logging::ScopedCapture capture;
  write("{\"graph\": ");
  EXPECT_EQ(settings::load(path_), std::nullopt);
  const auto records = capture.records();
  // ASSERT rather than EXPECT, because the next line indexes the first record and must not run on
  // an empty list.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "corrupt JSON ignored (first-boot semantics)");
}

// A file holding an array counts as having no settings, so put_section starts from nothing instead
// of failing, and the old content is lost.
TEST_F(SettingsFileTest, WriteAfterACorruptFileKeepsOnlyTheNewSectionAndVersionLast) {
  write("[\"not\", \"an object\"]");
  ASSERT_TRUE(settings::put_section(path_, "graph", parse(R"({"enabled":false})")));
  // Compares raw bytes, which pins the two-space indent and the final newline that the compact
  // comparisons elsewhere cannot see.
  EXPECT_EQ(read(), "{\n  \"graph\": {\n    \"enabled\": false\n  },\n  \"version\": 1\n}\n");
}

// The position of "version" depends on whether the file had one: an existing key keeps its leading
// place, a new one goes after everything else, unknown keys included.
TEST_F(SettingsFileTest, VersionIsRewrittenInPlaceOrAddedLast) {
  write(R"({"version": 3, "zzz": true, "compaction": {"thresholdTokens": 40000}})");
  // Loading keeps the stored number 3; only writing sets it to 1.
  EXPECT_EQ(settings::load(path_)->at("version"), 3);
  ASSERT_TRUE(settings::put_section(path_, "graph", Json::object()));
  // The new graph section lands before compaction although it was added later, because sections
  // come out in a fixed order with unknown keys such as "zzz" at the end.
  EXPECT_EQ(compact(parse(read())),
            R"({"version":1,"graph":{},"compaction":{"thresholdTokens":40000},"zzz":true})");

  // Second half: no version this time, and save is called directly, so the stamping is shown not
  // to depend on put_section.
  write(R"({"zzz": true, "compaction": {}})");
  ASSERT_TRUE(settings::save(path_, *settings::load(path_)));
  EXPECT_EQ(compact(parse(read())), R"({"compaction":{},"zzz":true,"version":1})");
}

// Replacement is not a merge: members of the old section that the new one lacks are gone, while
// other sections and unknown keys stay.
TEST_F(SettingsFileTest, PutSectionReplacesOneSectionWhole) {
  write(R"({"graph":{"enabled":false,"rendering":false},"appearance":{"mode":"light"},"chat":1,"keep":{"a":1}})");
  // The chunk size of 10 is below the floor and is stored as 500; put_section repairs such a value
  // rather than refusing it.
  const auto written = settings::put_section(path_, "graph", parse(R"({"rendering":true,"extractionChunkTokens":10})"));
  ASSERT_TRUE(written);
  EXPECT_EQ(compact(*written), compact(parse(read()))) << "the reply is what the file holds";
  // "enabled" is absent because the new section did not carry it, and "chat" is absent because
  // sanitizing drops it. "version" is last since the file had none.
  EXPECT_EQ(compact(parse(read())),
            R"({"appearance":{"mode":"light"},"graph":{"rendering":true,"extractionChunkTokens":500},"keep":{"a":1},"version":1})");
  const ResolvedSettings r = settings::resolve(settings::load(path_));
  EXPECT_TRUE(r.graph_enabled);  // gone with the old section, so the default
  EXPECT_EQ(r.appearance_mode, "light");

  // A value that is not an object removes the section.
  ASSERT_TRUE(settings::put_section(path_, "appearance", Json(5)));
  // "version" now leads: the previous write stored it, so this time it was read from the file
  // rather than appended.
  EXPECT_EQ(compact(parse(read())), R"({"version":1,"graph":{"rendering":true,"extractionChunkTokens":500},"keep":{"a":1}})");
}

TEST_F(SettingsFileTest, UnknownSectionIsRefusedWithoutTouchingTheFile) {
  // Four near misses: a key that sanitize drops, a section in the wrong case, a top-level key that
  // is not a section, and an empty name.
  for (const char* name : {"chat", "Graph", "version", ""}) {
    const auto r = settings::put_section(path_, name, Json::object());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<StoreError::Other>());
    EXPECT_EQ(r.error().message(), fmt::format("unknown settings section \"{}\"; supported: models, agent, "
                                               "appearance, graph, compaction, customProvider",
                                               name));
  }
  // No file was written to begin with, so its absence shows that none of the refusals created one.
  EXPECT_FALSE(fs::exists(path_));
  // The name is quoted with escapes in the message. The first 32 characters run up to and
  // including the semicolon, which leaves out the list of supported sections.
  EXPECT_EQ(settings::put_section(path_, "a\"b", Json::object()).error().message().substr(0, 32),
            "unknown settings section \"a\\\"b\";");
}

TEST_F(SettingsFileTest, FailedWriteReportsTheErrorAndKeepsTheOldFile) {
  write(R"({"graph":{"enabled":false}})");
  // A regular file stands where the parent folder should be, so nothing can be created below it
  // and the write fails whatever the user's permissions.
  const fs::path blocked = dir_ / "blocked";
  std::ofstream(blocked) << "a file where a folder should be";
  // Must come back as an Io error, unlike the Other error that an unknown section name gives.
  const auto r = settings::put_section(blocked / "settings.json", "graph", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StoreError::Io>()) << r.error().message();
  // The rename never happened, so a reader still sees the whole old file.
  fs::create_directory(dir_ / "target");
  // The destination is a directory, which a regular file cannot replace by rename, so this failure
  // comes at a later step than the blocked parent above.
  const auto into_folder = settings::save(dir_ / "target", Json::object());
  EXPECT_FALSE(into_folder.has_value());
  EXPECT_EQ(read(), R"({"graph":{"enabled":false}})");
}

// Each put_section reads the file, changes one section and writes the whole file back. If two of
// these overlapped, the later write would erase the other's section, so the sequence has to be
// exclusive per file.
TEST_F(SettingsFileTest, ConcurrentSectionWritesKeepEverySection) {
  std::vector<std::thread> writers;
  for (const std::string_view section : settings::kSections) {
    // The section is captured by value because the loop variable is gone before the thread
    // finishes. Capturing this is fine as the threads are joined within the test body.
    writers.emplace_back([this, section] {
      // Forty rounds per thread make overlapping writes likely. A failed ASSERT here returns only
      // from the lambda, so it ends this thread's loop and not the test.
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(settings::put_section(path_, section, parse(R"({"x":1})")));
    });
  }
  // Joining comes before the load so that the final state is read, and destroying a thread that is
  // still joinable would terminate the program.
  for (auto& t : writers) t.join();
  const auto loaded = settings::load(path_);
  // Stops here if the file ended up unreadable, because the loop below dereferences the result.
  ASSERT_TRUE(loaded.has_value());
  for (const std::string_view section : settings::kSections) EXPECT_TRUE(loaded->contains(section)) << section;
}

}  // namespace
}  // namespace veltrani::store
