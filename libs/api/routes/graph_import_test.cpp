/*
 * Exercises the notes import at three levels: the answer rows and the verdict on a file's bytes as
 * plain calls, the concurrency limit with a scripted import in place of a model, and the route
 * itself over a real connection. The route tests build their multipart bodies by hand, post them
 * to a running server, then compare the rows in the reply with what the graph store and the
 * staging folder hold on disk. Settings and scripted turns are put in place before start_import,
 * and uploads come after it. Where a test sets up no models, the code models_not_configured marks
 * a file that passed its own checks and reached the import.
 */
#include "api/routes/graph_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "api/routes/notes_import.h"
#include "api/state.h"
#include "api/testing/chat_fixture.h"
#include "platform/rt/sleep.h"
#include "store/graph/store.h"
#include "tools/pdf/testing/test_pdf.h"

namespace veltrani::api::testing {
namespace {

namespace graph = routes::graph;
namespace ex = agents::extraction;
using namespace std::string_literals;

// Rows are compared as dumped text, so the order of their keys is part of what the tests hold
// fixed.
std::string compact(const core::Json& v) { return core::dump_compact(v).value(); }

TEST(ImportRows, EveryResultCase) {
  // A different number in each field makes a swapped pair visible. The dropped chains, 7, have no
  // counterpart in the expected stats: the row doesn't report them.
  const ex::ImportTally tally{.batches = 3, .merged = 2, .failed = 1, .nodes_appended = 4, .links_appended = 5,
                              .chains_appended = 6, .chains_dropped = 7};
  const std::string stats =
      R"("stats":{"batches":3,"mergedBatches":2,"failedBatches":1,"nodesAppended":4,"linksAppended":5,"chainsAppended":6})";
  const agents::Refusal refusal{agents::Refusal::ModelsNotConfigured{{agents::slots::Slot::Cheap}}};
  // Collects what the refusal's envelope holds besides error and code, in the envelope's own
  // order. The expected row then follows the refusal type if its further keys change, while error
  // and code are still spelled out by the case.
  std::string envelope_rest;
  {
    core::Json env = refusal.envelope();
    for (auto it = env.begin(); it != env.end(); ++it) {
      if (it.key() != "error" && it.key() != "code") envelope_rest += ",\"" + it.key() + "\":" + compact(it.value());
    }
  }
  struct Case {
    ex::ImportOutcome result;
    std::string row;
  };
  // Only a completed import is ok. Busy has an outcome of its own and no stats, a plain failure
  // reads "failed" with just its error, and an incomplete import takes its outcome word from its
  // third field ("partial") and still reports the stats of what it did.
  const Case cases[] = {
      {{ex::ImportOutcome::Completed{tally}},
       R"({"requestIndex":2,"filePath":"a/b.md","ok":true,"outcome":"completed",)" + stats + "}"},
      {{ex::ImportOutcome::Refused{refusal}},
       R"({"requestIndex":2,"filePath":"a/b.md","ok":false,"outcome":"failed","error":)" + compact(refusal.human()) +
           R"(,"code":"models_not_configured")" + envelope_rest + "}"},
      {{ex::ImportOutcome::Busy{}},
       R"({"requestIndex":2,"filePath":"a/b.md","ok":false,"outcome":"busy","error":"this file is already mid-import"})"},
      {{ex::ImportOutcome::Incomplete{"overloaded", tally, "partial"}},
       R"({"requestIndex":2,"filePath":"a/b.md","ok":false,"outcome":"partial","error":"overloaded",)" + stats + "}"},
      {{ex::ImportOutcome::Failed{"disk full"}},
       R"({"requestIndex":2,"filePath":"a/b.md","ok":false,"outcome":"failed","error":"disk full"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(graph::import_result_json(2, "a/b.md", c.result)), c.row);
  // Without this check an envelope holding only error and code would leave the refused case
  // passing while it proved nothing about passing further keys on.
  EXPECT_FALSE(envelope_rest.empty()) << "the refusal's further keys";
}

TEST(ImportRows, ClassifyJudgesContentFirst) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // "text", "pdf" or the refusal code
  };
  // Emptiness is judged before the name, so an empty Lecture.PDF is empty_file and not
  // pdf_unreadable, and bytes of white space count as empty. The .pdf ending is matched in either
  // case but must be the whole extension: x.pdfx is text. The s suffix keeps the bytes after an
  // embedded NUL, which a plain literal would lose on its way into std::string. UTF-16 text holds
  // NULs too, yet is accepted because of its byte order mark.
  const Case cases[] = {
      {"a.md", "", "empty_file"},
      {"a.md", " \n\t\n", "empty_file"},
      {"notes.md", "%PDF-1.4 whatever", "pdf"},
      {"Lecture.PDF", "plain words", "pdf_unreadable"},
      {"Lecture.PDF", "", "empty_file"},
      {"x.pdfx", "plain words", "text"},
      {"a.md", "\x89PNG\r\n\x1a\n", "unsupported_type"},
      {"a.md", "nul\0inside"s, "unsupported_type"},
      {"table.csv", "a,b\n1,2\n", "text"},
      {"data.json", "{\"a\":1}", "text"},
      {"notes", "no extension", "text"},
      {"chapter1.tex", "\\section{A}", "text"},
      {"u16.txt", "\xFF\xFEh\0i\0"s, "text"},
  };
  for (const auto& c : cases) {
    auto verdict = graph::classify(c.name, c.bytes);
    // With Text and Pdf ruled out only Refused is left, so the last std::get can't throw.
    std::string got = std::holds_alternative<graph::Upload::Text>(verdict.value)  ? "text"
                      : std::holds_alternative<graph::Upload::Pdf>(verdict.value) ? "pdf"
                                                                                   : std::string(std::get<graph::Upload::Refused>(verdict.value).code);
    EXPECT_EQ(got, c.want) << c.name << " " << c.bytes;
  }
  // Expects a refusal: std::get throws on an accepted file, which fails the test instead of
  // comparing a wrong message.
  auto refused = [](std::string name, std::string bytes) {
    auto v = graph::classify(name, std::move(bytes));
    return std::string(std::get<graph::Upload::Refused>(v.value).message);
  };
  EXPECT_EQ(refused("a.md", ""), "This file is empty, so there's nothing to import.");
  EXPECT_EQ(refused("a.pdf", "text"), "This file is not a PDF (its contents don't look like one).");
  // The literal is split because a hex escape takes every hex digit that follows; in one piece,
  // the E of ELF would join the escape.
  EXPECT_EQ(refused("a.md", "\x7F" "ELF"),
            "This isn't a text file, so Veltrani can't import it. Import notes as .md, .markdown, .txt, .tex or .pdf "
            "files.");
  // Text comes out decoded: the two mark bytes go and each remaining pair becomes one letter, so
  // six bytes in give "hi". A PDF, below, keeps its bytes as they came.
  auto u16 = graph::classify("u16.txt", "\xFF\xFEh\0i\0"s);
  EXPECT_EQ(std::get<graph::Upload::Text>(u16.value).text, "hi");
  auto pdf = graph::classify("n.md", "%PDF-1.4 x");
  EXPECT_EQ(std::get<graph::Upload::Pdf>(pdf.value).bytes, "%PDF-1.4 x");
}

// A scripted import: counts the imports running at once, sees the texts.
struct ScriptedImports {
  std::atomic<int> running{0};
  // The highest value running has reached; it only grows, so it can be read after all the imports
  // have ended.
  std::atomic<int> most{0};
  // Guards seen, which imports on several threads append to.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;

  // A static coroutine that takes self as a parameter: parameters are kept in the coroutine's
  // frame, whereas the captures of a coroutine lambda would be lost with the lambda object.
  static rt::Task<ex::ImportOutcome> run(ScriptedImports* self, std::string name, std::string text) {
    const int now = ++self->running;
    int most = self->most.load();
    // Raises the maximum without a lock. A failed exchange reloads most with the current value, so
    // the loop ends either when now is stored or when another import has already recorded as much.
    // With now 2 and most 1 it stores 2; if 3 got there first, it stops.
    while (now > most && !self->most.compare_exchange_weak(most, now)) {
    }
    {
      std::lock_guard lock(self->mu);
      self->seen.emplace_back(name, text);
    }
    // The first ones wait for a third to join them (2 s at most), so that
    // a loaded machine cannot hide a limit that lets more through.
    for (int i = 0; i < 400; ++i) {
      if (self->most.load() >= 3) break;
      co_await rt::sleep_for(std::chrono::milliseconds(5));
    }
    // Holds the place a little longer once three are in, so that a fourth import let through by
    // mistake would overlap and push the maximum past 3.
    co_await rt::sleep_for(std::chrono::milliseconds(20));
    // Counted down before the throw below, or the failing import would stay in the count and make
    // later ones look like too many at once.
    --self->running;
    if (name == "throws.md") throw std::runtime_error("lost");
    // The text's length travels back as the batch count, which lets the test tell from a row which
    // text its import was given.
    co_return ex::ImportOutcome{ex::ImportOutcome::Completed{{.batches = text.size()}}};
  }
  // The returned function holds a bare pointer to this object, which must therefore outlive every
  // import started through it.
  graph::ImportNote fn() {
    return [this](std::string name, std::string text) { return run(this, std::move(name), std::move(text)); };
  }
};

TEST(RunNotesImports, AtMostThreeAtOnceOneRowEachInOrder) {
  rt::Runtime runtime{4, 1};
  ScriptedImports imports;
  // Five notes compete for three permits, so two of them have to wait for an earlier import to
  // end, and one of the five ends by throwing.
  auto permits = std::make_shared<rt::Semaphore>(3);
  std::vector<graph::Note> notes = {{"a.md", "a"},          {"b.md", "bb"},  {"throws.md", "ccc"},
                                    {"ch.tex", "\\section{Cells}\nText."}, {"e.md", "eeeee"}};
  auto rows = runtime.block_on(graph::run_notes_imports_with(runtime.executor(), permits, imports.fn(), notes));
  // Exactly 3: a lower number would mean the imports don't overlap as far as the permits allow, a
  // higher one that the limit leaks.
  EXPECT_EQ(imports.most.load(), 3);
  ASSERT_EQ(rows.size(), 5u);
  // Imports may finish in any order, but the rows must stand in the order of the notes.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["requestIndex"], i);
    EXPECT_EQ(rows[i]["filePath"], notes[i].first);
  }
  // The exception's own text, "lost", stays out of the row; the client gets a general message, and
  // the throw costs only this note its result.
  EXPECT_EQ(compact(rows[2]),
            R"({"requestIndex":2,"filePath":"throws.md","ok":false,"outcome":"failed","error":"internal error"})");
  // "eeeee" has five characters, which the scripted import gave back as its batch count.
  EXPECT_EQ(rows[4]["stats"]["batches"], 5) << "other rows intact";
  // The LaTeX source reaches the import as Markdown, the others unchanged.
  std::lock_guard lock(imports.mu);
  for (const auto& [name, text] : imports.seen) {
    if (name == "ch.tex") {
      EXPECT_EQ(text.find("\\section"), std::string::npos) << text;
      EXPECT_NE(text.find("Cells"), std::string::npos) << text;
    } else {
      // The lengths are those of the inputs "a", "bb", "ccc" and "eeeee", so plain text that was
      // changed in length on the way would show here.
      EXPECT_EQ(text.size(), name == "a.md" ? 1u : name == "b.md" ? 2u : name == "throws.md" ? 3u : 5u);
    }
  }
  // Locals are destroyed in reverse order, imports before runtime, so the runtime is shut down by
  // hand while the object its tasks point at still exists.
  runtime.shutdown();
}

constexpr std::string_view kBoundary = "NoteBoundary7";

struct Part {
  std::string name;
  // Left unset, the part is written with no filename parameter at all, which differs from an empty
  // name.
  std::optional<std::string> filename;
  std::string bytes;
};

// The bytes go in raw, so a part must not contain the delimiter itself. With closed false the
// final delimiter is left out and the body ends as if the sender had broken off; with no parts,
// only the final delimiter is written.
std::string form(const std::vector<Part>& parts, bool closed = true) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\n\r\n" + p.bytes + "\r\n";
  }
  if (closed) out += "--" + std::string(kBoundary) + "--\r\n";
  return out;
}

class NotesImportRoute : public ChatTurnFixture {
 protected:
  // The provider is built on the fixture's engine, so turns queued on that engine are the ones an
  // import plays.
  void start_import() {
    start(std::make_shared<ScriptedProvider>(engine),
          [](ServerConfig& c) { c.pdf_engine = tools::pdf::default_engine(); c.auto_titles = false; c.auto_subjects = false; });
  }
  // Opens a new connection for each call and reads until the server closes it. The type can be
  // replaced to send a body under a wrong or incomplete content type.
  Reply upload(const std::string& body, std::string type = "multipart/form-data; boundary=" + std::string(kBoundary)) {
    RequestSpec spec{"POST", "/api/graph/import", {{"authorization", served->bearer()}, {"content-type", type}}, body};
    // Reading a long PDF under the sanitizers takes a while.
    Connection c(served->port());
    c.send(encode(spec));
    c.read_to_close(std::chrono::seconds(180));
    return parse_reply(c.received());
  }
  std::filesystem::path staging() const { return data.path() / ".import-staging"; }
  // Reads the data folder through a store of its own, so it sees what was really written. A failed
  // read is reported as well as returned as an empty map; otherwise it would pass for "nothing
  // imported".
  store::SourceMap sources() {
    auto read = store::GraphStore(core::DataDir(data.path())).read_sources();
    EXPECT_TRUE(read);
    return read ? *read : store::SourceMap{};
  }
};

TEST_F(NotesImportRoute, RefusedRequests) {
  start_import();
  struct Case {
    std::string body;
    std::string type;
    std::string answer;
  };
  const std::string multipart = "multipart/form-data; boundary=" + std::string(kBoundary);
  // Serves as a marker in the table: such cases are compared by prefix only.
  const std::string broken = "broken";  // the reader's own words follow either prefix
  // A filename doesn't make a part a file: "other" has one and is still ignored. Cutting the form
  // after 60 bytes ends it inside the part's header, right after the word files and before its
  // closing quote, while the case above it loses only the final delimiter.
  const Case cases[] = {
      {form({{"comment", std::nullopt, "x"}, {"other", "a.md", "text"}}), multipart, R"({"error":"no files provided"})"},
      {form({}), multipart, R"({"error":"no files provided"})"},
      {form({{"files", "a.md", "text"}}), "multipart/form-data", "the request body must be multipart/form-data with a boundary"},
      {form({{"files", "a.md", "text"}}), "application/json", "the request body must be multipart/form-data with a boundary"},
      {form({{"files", "a.md", "text"}}, false), multipart, broken},
      {form({{"files", "a.md", "text"}}).substr(0, 60), multipart, broken},
      {"--" + std::string(kBoundary) + "\r\n\r\nno headers\r\n--" + std::string(kBoundary) + "--\r\n", multipart, ""},
  };
  for (const auto& c : cases) {
    auto r = upload(c.body, c.type);
    EXPECT_EQ(r.status, 400) << c.body;
    if (c.answer == broken) {
      EXPECT_TRUE(r.body.starts_with(R"({"error":"bad multipart body: )") ||
                  r.body.starts_with(R"({"error":"unreadable file field: )"))
          << r.body;
    } else {
      EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
    }
  }
  // Checked after the whole table: not one of the refused requests may have left a source behind.
  EXPECT_TRUE(sources().empty());
}

TEST_F(NotesImportRoute, OneRowPerFileInRequestOrder) {
  start_import();
  // 21 pages of 80 lines of 150 characters: 252,000 characters of text.
  std::vector<tools::testpdf::Page> pages;
  // Each page repeats its own letter, from a to u.
  for (int i = 0; i < 21; ++i) pages.push_back({.lines = std::vector<std::string>(80, std::string(150, 'a' + i)), .font_size = 4});
  const std::string long_pdf = tools::testpdf::make(pages);
  auto r = upload(form({
      {"files", "notes/ch1.md", "Cells divide."},                                        // 0
      {"comment", std::nullopt, "x"},                                                    // no index
      {"files", std::nullopt, "No filename."},                                           // 1
      {"files", "empty.md", ""},                                                         // 2
      {"files", "Lecture.PDF", "just words"},                                            // 3
      {"files", "notes.md", "%PDF-1.4 damaged"},                                         // 4
      {"files", "scan.pdf", tools::testpdf::make({{.lines = {}, .images = 1}})},         // 5
      {"files", "text.pdf", tools::testpdf::make({{.lines = {"Mitosis"}}})},             // 6
      {"files", "pic.txt", "\x89PNG\r\n\x1a\nxx"},                                       // 7
      {"files", "odd\x01name\xff.md", "Odd name."},                                      // 8
      {"files", "long.pdf", long_pdf},                                                   // 9
  }));
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = json(r)["results"];
  ASSERT_EQ(rows.size(), 10u) << r.body;
  // Both judgements show here: row 4 is called notes.md but its bytes send it to the PDF reader,
  // which fails, and row 3 is called a PDF but is refused on its bytes. Row 5 is a readable PDF
  // holding only an image.
  const char* outcomes[] = {"models_not_configured", "models_not_configured", "empty_file", "pdf_unreadable",
                            "pdf_unreadable", "pdf_no_text", "models_not_configured", "unsupported_type",
                            "models_not_configured", "models_not_configured"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]["requestIndex"], i);
    EXPECT_EQ(rows[i]["ok"], false);
    EXPECT_EQ(rows[i]["outcome"], "failed");
    EXPECT_EQ(rows[i]["code"], outcomes[i]);
  }
  EXPECT_EQ(rows[1]["filePath"], "notes.txt");
  EXPECT_EQ(rows[4]["error"], "Veltrani couldn't read this PDF. It may be damaged or password-protected.");
  // The delimiter x is needed because the message has a closing parenthesis directly followed by a
  // quote, which would end an ordinary raw string.
  EXPECT_EQ(compact(rows[5]), R"({"requestIndex":5,"filePath":"scan.pdf","ok":false,"outcome":"failed",)"
                              R"x("error":"no extractable text (a scanned or image-only PDF?)","code":"pdf_no_text"})x");
  // The control character is kept, while the byte 0xFF, invalid in UTF-8, becomes the replacement
  // character; the JSON answer couldn't carry it otherwise.
  EXPECT_EQ(rows[8]["filePath"], "odd\x01name\uFFFD.md");
  EXPECT_FALSE(rows[6].contains("truncated"));
  ASSERT_TRUE(rows[9].contains("truncated")) << compact(rows[9]);
  // The row tells both sizes: more than 200,000 characters were found and no more than 200,000
  // kept.
  EXPECT_EQ(rows[9]["truncated"]["totalChars"].get<std::size_t>() > 200'000, true);
  EXPECT_LE(rows[9]["truncated"]["keptChars"].get<std::size_t>(), 200'000u);
  EXPECT_EQ(rows[9].items().begin().key(), "requestIndex");
  EXPECT_EQ(std::prev(rows[9].end()).key(), "truncated") << "after the row's own keys";
  // Models not set up: nothing written; the staged PDFs are gone.
  EXPECT_TRUE(sources().empty());
  // The folder itself stays after the import; only the files in it are removed.
  ASSERT_TRUE(std::filesystem::is_directory(staging()));
  EXPECT_TRUE(std::filesystem::is_empty(staging()));
  struct stat st {};
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// One model turn that calls submit with no propositions and no chains, enough for a note's batch
// to be merged without adding anything to the map.
fakes::ScriptedTurn submit_nothing() {
  engine::message::AssistantMessage m;
  m.usage = engine::Usage{std::nullopt, 10, 5, 0, 0};
  m.content.emplace_back(engine::ToolCall{"call_submit", "submit",
                                          core::Json{{"propositions", core::Json::array()}, {"chains", core::Json::array()}}});
  m.stop_reason = engine::StopReason::ToolUse;
  return fakes::ScriptedTurn{{engine::event::Done{std::move(m)}}};
}

TEST_F(NotesImportRoute, ImportedNotesBecomeSourcesWithTheirRuns) {
  const std::string scripted = R"({"model":{"provider":"scripted","id":"scripted-model"}})";
  settings(R"({"models":{"cheap":)" + scripted + R"(,"strong":)" + scripted + "}}");
  start_import();
  // One turn for each of the two notes; bad.bin is refused on its bytes and uses up none.
  engine->enqueue(submit_nothing());
  engine->enqueue(submit_nothing());
  auto r = upload(form({{"files", "bad.bin", "\x7F" "ELF"}, {"files", "notes/a.md", "Alpha."}, {"files", "b.txt", "Beta."}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = json(r)["results"];
  ASSERT_EQ(rows.size(), 3u) << r.body;
  EXPECT_EQ(rows[0]["code"], "unsupported_type");
  // The refused file in front keeps index 0, so the imported ones are still 1 and 2.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(rows[i]["requestIndex"], i);
    EXPECT_EQ(rows[i]["outcome"], "completed") << compact(rows[i]);
    EXPECT_EQ(rows[i]["stats"]["mergedBatches"], 1);
  }
  // Two sources for three files, each found under the id derived from its file path.
  auto s = sources();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.at(ex::notes_source_id("notes/a.md")).file_path, "notes/a.md");
  EXPECT_EQ(s.at(ex::notes_source_id("b.txt")).extractions.size(), 1u);
}

TEST_F(NotesImportRoute, ABodyOverTheLimitIsRefusedWhileItIsRead) {
  start_import();
  Connection c(served->port());
  const std::string head = "--" + std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"huge.md\"\r\n\r\n";
  // The declared length is 67,112,960 bytes, 4,096 over the limit of 67,108,864.
  const std::size_t body_size = 64u * 1024 * 1024 + 4096;
  std::string request = "POST /api/graph/import HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nauthorization: " +
                        served->bearer() + "\r\ncontent-type: multipart/form-data; boundary=" + std::string(kBoundary) +
                        "\r\ncontent-length: " + std::to_string(body_size) + "\r\n\r\n" + head;
  ASSERT_TRUE(c.send(request));
  const std::string chunk(1 << 20, 'n');
  std::size_t sent = head.size();
  // Only whole chunks are sent. The head takes 85 bytes, so 64 chunks bring the total to
  // 67,108,949: past the limit by 85 bytes, but 4,011 short of the declared length. The body never
  // completes, so the answer can't depend on having read it to its end.
  while (sent + chunk.size() <= body_size) {
    if (!c.send(chunk)) break;  // the core may stop reading once refused
    sent += chunk.size();
  }
  c.read_to_close(std::chrono::seconds(30));
  auto reply = parse_reply(c.received());
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_TRUE(sources().empty());
  // Not even the staging folder has been created, so no PDF work started before the body was
  // accepted.
  EXPECT_FALSE(std::filesystem::exists(staging()));
}

}  // namespace
}  // namespace veltrani::api::testing
