// Exported documents compiled by pdfLaTeX from TeX Live: one session with
// every construct the export writes, and one of hostile or broken input.
// Each must compile cleanly in a folder of its own, show its words in the
// PDF, and touch no file outside that folder.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "documents/latex_export/latex_export.h"
#include "documents/zip/testing/peers.h"
#include "core/json.h"

namespace veltrani::documents::latex_export {
namespace {

namespace fs = std::filesystem;

// A user's content is a plain string, while tutor writes a list of parts; the tests thus cover
// both forms.
core::Json user(std::string id, std::string text) {
  return {{"role", "user"}, {"id", std::move(id)}, {"content", std::move(text)}};
}

// Each string becomes a text part of its own, in the order given.
core::Json tutor(std::string id, std::vector<std::string> parts) {
  core::Json content = core::Json::array();
  for (auto& p : parts) content.push_back({{"type", "text"}, {"text", std::move(p)}});
  return {{"role", "assistant"}, {"id", std::move(id)}, {"content", std::move(content)}};
}

// The stored range is empty, so a highlight can only be placed by finding its quote in the
// message. The quote must therefore match the Markdown source, markers included.
core::Json highlight(std::string id, std::string color, std::string message, std::string quote) {
  return {{"id", std::move(id)},
          {"kind", "highlight"},
          {"color", std::move(color)},
          {"anchor", {{"messageId", std::move(message)}, {"quote", std::move(quote)}, {"start", 0}, {"end", 0}}}};
}

// Goes through the same JSON parser as a stored session, so the tests cannot build a record that
// the parser would refuse.
store::SessionRecord session(std::string title, core::Json messages, core::Json annotations) {
  core::Json doc = {{"id", "s1"},
                    {"title", std::move(title)},
                    {"messages", std::move(messages)},
                    {"annotations", std::move(annotations)}};
  auto parsed = store::SessionRecord::from_json(std::move(doc));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return std::move(*parsed);
}

struct Compiled {
  // Stays negative until pdflatex has been run, so an unset result cannot pass for success.
  int status = -1;
  std::string log;
  std::string text;  // what pdftotext reads in the PDF, white space joined
  std::string files;  // pdflatex's record of the files it opened
};

// Runs pdflatex once in a temporary folder, then reads the log, the file record and the PDF's
// words into strings, since the folder belongs to this call alone.
Compiled compile(const std::string& document) {
  zip::testing::TempDir dir;
  zip::testing::write_file(dir.path() / "session.tex", document);
  Compiled out;
  // With openout_any=p TeX refuses to write outside the working folder, and -no-shell-escape turns
  // off shell commands. Nonstop mode keeps TeX from waiting for an answer, -halt-on-error turns
  // the first error into a failing status, and -recorder writes the .fls file read below.
  out.status = zip::testing::run_in(dir.path(),
                               "openout_any=p pdflatex -no-shell-escape -interaction=nonstopmode -halt-on-error "
                               "-recorder session.tex")
                   .first;
  out.log = zip::testing::read_file(dir.path() / "session.log");
  out.files = zip::testing::read_file(dir.path() / "session.fls");
  // Line and page breaks become spaces and runs of them shrink to one, so a phrase that the PDF
  // breaks over two lines is still found.
  auto [status, text] = zip::testing::run_in(dir.path(), "pdftotext -enc UTF-8 session.pdf - | tr -s ' \\n\\f' ' '");
  if (status == 0) out.text = text;
  return out;
}

void expect_clean(const Compiled& c) {
  // Only the last 3000 characters are shown on failure: the run halts at the first error, so the
  // cause stands near the end of the log.
  EXPECT_EQ(c.status, 0) << c.log.substr(c.log.size() > 3000 ? c.log.size() - 3000 : 0);
  // A successful status is not enough: TeX merely logs a "Missing character" when a font lacks a
  // glyph, and carries on.
  for (std::string_view bad : {"Undefined control sequence", "Missing", "Unicode character", "Too deeply nested"}) {
    EXPECT_EQ(c.log.find(bad), std::string::npos) << bad;
  }
  // Reads come from TeX Live's tree or the working folder; writes only go
  // to the working folder.
  std::istringstream lines(c.files);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("OUTPUT ")) {
      // The prefix is 7 characters long, so what remains is the file name. A leading slash would
      // mean an absolute path.
      EXPECT_FALSE(line.substr(7).starts_with("/")) << line;
    } else if (line.starts_with("INPUT /")) {
      // TeX Live's trees, and the fonts it makes on first use under $HOME.
      EXPECT_TRUE(line.find("/texmf") != std::string::npos || line.find("/.texlive") != std::string::npos) << line;
    }
  }
}

bool have_tex() {
  // The tools come first because the style files below are looked up with kpsewhich itself.
  if (!zip::testing::have("pdflatex") || !zip::testing::have("pdftotext") || !zip::testing::have("kpsewhich")) return false;
  zip::testing::TempDir dir;
  auto [status, found] = zip::testing::run_in(dir.path(), "kpsewhich soul.sty cancel.sty mhchem.sty siunitx.sty xcolor.sty");
  return status == 0 && found.find("xcolor.sty") != std::string::npos;
}

// Compiles one session that mixes the constructs, then looks for their words in the PDF. The log
// shows that LaTeX accepted the document; the words show that nothing was dropped on the way.
TEST(LatexCompile, EveryConstructCompiles) {
  VELTRANI_REQUIRE_PEER(have_tex(), "pdflatex with soul, cancel, mhchem, siunitx and xcolor");
  core::Json messages = core::Json::array();
  messages.push_back(user("u1", "Why does *osmosis* need a membrane? Caf\u00e9 \u00e9t\u00e9 na\u00efve."));
  messages.push_back(tutor(
      "a1",
      {"# Osmosis\n\n## Gradients\n\n### Water\n\n#### Cells\n\n##### Detail\n\n"
       "Water **moves** toward $c_2 > c_1$, with \\(\\Delta G < 0\\) and ~~not~~ `pressure_x`.  \n"
       "Next line, see [the notes](https://example.org/a b) and <https://example.org/x_y>.\n\n"
       "$$\n\\frac{\\partial c}{\\partial t} = D \\nabla^2 c\n$$\n\n"
       "$$\n\\begin{align}a &= b \\\\ c &= \\cancel{d}\\end{align}\n$$\n\n"
       "| Ion | Charge | Note |\n|---|:-:|---|\n| Na | +1 | \\ce{Na+} |\n| Cl | $-1$ |\n\n"
       "1. first\n2. second\n   - nested *one*\n      1. deeper\n- third\n\n"
       "> A quote with **bold**\n> > and a nested one\n\n"
       "```python\nprint(\"50% & #1\")\n\\end{verbatim}\n```\n\n---\n\n"
       "Chemistry \\ce{2H2 + O2 -> 2H2O}, \\SI{9.81}{\\metre\\per\\second\\squared}, \\qty{3}{\\molar}, "
       "\\num{6.022e23}, \\ang{30}, \\unit{\\kilo\\gram} and \\si{\\atm}. Prices \\$5 and $x^2$.\n\n"
       "Greek \u03b1\u2192\u03b2 \u00b0 \u00c5 \u2212 \u2013 \u201cq\u201d \u20ac \u2026 \u00b5 \u00d7\n\n"
       "![A cell](cell.png)",
       "Key words here, exam words there, confusing words last. Highlight \u00e9l\u00e8ve accent."}));
  // The content is empty, so whatever the export shows for this message comes from its details.
  // The drawing is expected as a line that names its file, not as a picture.
  messages.push_back({{"role", "custom"},
                      {"id", "k1"},
                      {"customType", "subagent-steer"},
                      {"content", ""},
                      {"details", {{"kind", "visual"}, {"result", {{"svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"}}}}}});
  // Gives the reference list its entry. The ampersand and underscore in the title are special in
  // LaTeX and would break the compile if written out bare.
  messages.push_back(core::parse_json(R"({"role":"custom","id":"k2","customType":"subagent-steer","content":"",
      "details":{"kind":"research","result":{"citedSources":[{"kind":"article","title":"Zeta & transport_1",
      "authors":[{"family":"Young","given":"Ann"}],"date":{"year":2020},"container":"Cell Journal"}]}}})")
                         .value());
  core::Json annotations = core::Json::array();
  annotations.push_back(highlight("h1", "key", "a1", "Key words"));
  annotations.push_back(highlight("h2", "exam", "a1", "exam words"));
  annotations.push_back(highlight("h3", "confusing", "a1", "confusing words"));
  // Accented letters inside a highlight are a case of their own, because soul takes the text of a
  // mark apart to set it.
  annotations.push_back(highlight("h4", "key", "a1", "\u00e9l\u00e8ve accent"));
  // Covers strong text and a formula from end to end, so the mark must hold both as whole
  // constructs.
  annotations.push_back(highlight("h5", "exam", "a1", "**moves** toward $c_2 > c_1$"));
  // Must directly follow the line that adds h5, since back() means the latest annotation. The
  // percent sign and ampersand need escaping in the note too.
  annotations.back()["note"] = "Remember 50% & more";
  // These words are not in the message, so the highlight must be listed among the moved passages
  // with its quote.
  annotations.push_back(highlight("h6", "key", "u1", "gone from the text"));
  // An empty quote marks the message as a whole, which the export is expected to say in words.
  annotations.push_back({{"id", "b1"}, {"kind", "bookmark"}, {"anchor", {{"messageId", "u1"}, {"quote", ""}}}});

  auto out = render_with(session("Osmosis & diffusion: 50%", std::move(messages), std::move(annotations)),
                         tools::citation::CitationStyle());
  // Checked in the source, since the PDF's text reads the same with or without the mark. It stops
  // the test, as compiling would prove little without it.
  ASSERT_NE(out.document.find("\\hl{Key words}"), std::string::npos) << out.document;
  const Compiled c = compile(out.document);
  expect_clean(c);
  // pdftotext reads accented letters of the default font as two
  // characters, and an underscore as a space: the words below have neither.
  for (std::string_view word : {"Osmosis & diffusion: 50%", "Gradients", "moves", "osmosis",
                                "the notes", "https://example.org/x_y", "Ion", "Charge", "nested", "deeper",
                                "A quote with", "print(\"50% & #1\")", "Key words", "exam words", "confusing words",
                                "Highlight", "accent.", "Figure 1: see figures/figure-1.svg", "References", "Young",
                                "Zeta & transport", "Notes on highlights", "Remember 50% & more", "Moved passages",
                                "gone from the text", "Bookmarks", "whole message", "Prices $5"}) {
    // The accented word between "Highlight" and "accent." would not be found as typed, so the
    // words around it are looked for one by one.
    EXPECT_NE(c.text.find(word), std::string::npos) << word << "\n" << c.text;
  }
}

// The input tries to read and write files, run a command and redefine macros, and it breaks off
// Markdown constructs halfway. The document must still compile, with the commands shown as plain
// text.
TEST(LatexCompile, HostileInputCompilesAndStaysInItsFolder) {
  VELTRANI_REQUIRE_PEER(have_tex(), "pdflatex with soul, cancel, mhchem, siunitx and xcolor");
  // The same commands appear in running text, in formulas and in chemistry and unit commands,
  // because each of these is written out by different rules and plain escaping does not suit a
  // formula.
  const std::string attacks =
      "\\input{/etc/hostname} \\def\\x{} \\write18{touch /tmp/pwned} \\immediate\\openout1=/tmp/out ^^5c # % & "
      "$\\input{/etc/hostname}$ $\\def\\x{}$ $^^5c$ $#1$ $50%$ \\ce{\\input{/etc/hostname}} \\ce{#} \\ce{%} "
      "\\ce{^^5c} \\SI{1}{\\write18} \\(\\show\\x\\) $\\show\\x$ \\catcode`\\^=7";
  std::string dollars(1000, '$');
  // One line with 2000 quote levels. LaTeX nests lists only a few levels deep, so the export must
  // stop nesting well before that.
  std::string quotes = std::string(2000, '>') + " deep";
  std::string lists;
  // Each item is indented two spaces more than the one before, up to 398, which asks for 200
  // nested lists.
  for (int i = 0; i < 200; ++i) lists += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- level\n";
  core::Json messages = core::Json::array();
  messages.push_back(user("u1", attacks));
  // Adds commands in display math, constructs left open, links with special characters, uneven
  // tables and a code block that holds the end of a verbatim environment.
  messages.push_back(tutor(
      "a1",
      {attacks + "\n\n$$\n\\input{/etc/hostname}\n$$\n\n\\[\\def\\y{}\\]\n\n" + dollars + "\n\n" + quotes + "\n\n" +
           lists + "\nunclosed **bold and ~~strike and `code and [link](\n\n"
           "[a](http://x/a b{c}#d%e\\f) <https://x/{y}#z%w>\n\n"
           "| c`o | d [l](u) |\n|---|---|\n| e | f |\n\n|a|b|c|d|e|f|g|h|\n|-|\n|short|\n|rows\n\n"
           "- item one\n- item two\n\n"
           "Sentinels \u00e9\uE001 inside \uE000 text\uE003.\n\n"
           "Code `mid span` and [link text](http://x/y) across.\n\nsecond paragraph\n\n```\nunclosed fence \\end{verbatim}\n"}));
  core::Json annotations = core::Json::array();
  // The quotes cut across structure: h1 runs from one table row over the delimiter row into the
  // next, h2 over two list items, h3 from inside a code span into a link, and h4 over a paragraph
  // break. A mark that stayed open across any of these would stop the compile.
  annotations.push_back(highlight("h1", "key", "a1", "c`o | d [l](u) |\n|---|---|\n| e"));
  annotations.push_back(highlight("h2", "exam", "a1", "item one\n- item two"));
  annotations.push_back(highlight("h3", "confusing", "a1", "mid span` and [link"));
  annotations.push_back(highlight("h4", "key", "a1", "across.\n\nsecond"));
  // The word has private-use characters on both sides, which must not be confused with the mark
  // around it.
  annotations.push_back(highlight("h5", "exam", "a1", "inside"));

  auto out = render_with(session("?!", std::move(messages), std::move(annotations)), tools::citation::CitationStyle());
  const Compiled c = compile(out.document);
  expect_clean(c);
  // The recorder lists the files TeX opened, so the name would appear here if the command had been
  // carried out.
  EXPECT_EQ(c.files.find("/etc/hostname"), std::string::npos);
  // The touch command in the input would create this file. It lies outside the temporary folder,
  // so one left there by something else fails the test too.
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
  // The command must be printed as text; dropping it silently would also compile, but lose the
  // user's words.
  EXPECT_NE(c.text.find("\\input{/etc/hostname}"), std::string::npos) << c.text;
  // A marker without its partner stays visible as typed.
  EXPECT_NE(c.text.find("unclosed **bold"), std::string::npos) << c.text;
}

bool have_script_fonts() {
  if (!have_tex()) return false;
  zip::testing::TempDir dir;
  // The files stand for the three collections: encodings for Greek and Cyrillic, then the CJK
  // package with font definitions. A definition can be present without its font, so a metric file
  // is asked for as well.
  auto [status, found] =
      zip::testing::run_in(dir.path(), "kpsewhich lgrenc.def t2aenc.def CJKutf8.sty c70gbsn.fd c70mj.fd uwmjcac.tfm");
  return status == 0 && found.find("uwmjcac.tfm") != std::string::npos;
}

// One session per script: its words as the title, in running text, bold,
// a code span, a formula, a link's text and address, a list, a table, a
// code block and a highlight. A script without a font shows each code
// point as a marker.
TEST(LatexCompile, EveryScriptCompiles) {
  VELTRANI_REQUIRE_PEER(have_script_fonts(),
                        "pdflatex with the Greek, Cyrillic and CJK collections (texlive-lang-greek, "
                        "texlive-lang-cyrillic, texlive-lang-cjk with latex-cjk-all and texlive-lang-korean)");
  const struct {
    // Also written at the start of the user message, in plain ASCII, so it can be found whatever
    // becomes of the words.
    std::string_view script;
    std::string words;
    // Either the characters themselves, the markers that replace them, or just the script's name.
    // For Greek, Cyrillic and Korean it is the name, so those cases rest mainly on the clean
    // compile.
    std::string shown;  // what pdftotext must find
  } cases[] = {
      {"Latin", "\u00C9l\u00E8ve \u00F0\u00FE\u0105 \u017F\u0126", "[U+017F][U+0126]"},
      {"Greek", "\u0391\u03B8\u03AE\u03BD\u03B1 \u1F00\u03C1\u03C7\u03AE", "Greek"},
      {"Cyrillic", "\u041F\u0440\u0438\u0432\u0435\u0442 \u0491\u0454", "Cyrillic"},
      {"Chinese", "\u6E17\u900F\u538B\u3002", "\u6E17\u900F\u538B"},
      {"Japanese", "\u6D78\u900F\u5727\u3068\u306F\u30A2", "\u3068\u306F\u30A2"},
      {"Korean", "\uC0BC\uD22C\uC555 \u6E17", "Korean"},
      {"Arabic", "\u0627\u0644\u062D\u0644\u0648\u0644", "[U+0627][U+0644]"},
      {"Emoji", "\U0001F600\U0001F9EC", "[U+1F600][U+1F9EC]"},
      {"Private use", "\uE005\U000F0000", "[U+E005][U+F0000]"},
  };
  for (const auto& c : cases) {
    // Adds the script's name to failures reported further down, including those inside
    // expect_clean.
    SCOPED_TRACE(c.script);
    const std::string& w = c.words;
    core::Json messages = core::Json::array();
    // Puts the words in running text, strong text, a code span, a formula, a link's text and two
    // addresses, as a character that works in one of them may fail in another.
    messages.push_back(user("u1", std::string(c.script) + " " + w + " **" + w + "** `" + w + "` $\\text{" + w + "}$ [" +
                                      w + "](https://example.org/" + w + ") <https://example.org/" + w + ">"));
    messages.push_back(tutor("a1", {"- " + w + "\n\n| " + w + " | b |\n|---|---|\n| c | " + w + " |\n\n```\n" + w +
                                    "\n```\n\nMark " + w + " here."}));
    core::Json annotations = core::Json::array();
    // Ends before the last word of the line, so the mark has to close right after the script's
    // characters.
    annotations.push_back(highlight("h1", "key", "a1", "Mark " + w));
    auto out = render_with(session(w, std::move(messages), std::move(annotations)), tools::citation::CitationStyle());
    // Only the opening of the mark is looked for, since the characters inside may be written as
    // commands.
    ASSERT_NE(out.document.find("\\hl{"), std::string::npos) << out.document;
    const Compiled compiled = compile(out.document);
    expect_clean(compiled);
    EXPECT_NE(compiled.text.find(c.script), std::string::npos) << compiled.text;
    // Markers give the code point in capital hex digits, four or more: the first emoji is expected
    // as [U+1F600].
    EXPECT_NE(compiled.text.find(c.shown), std::string::npos) << compiled.text;
  }
}

}  // namespace
}  // namespace veltrani::documents::latex_export
