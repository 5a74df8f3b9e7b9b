/*
 * Has the model write a one-page cram sheet with drill questions and returns it only when it is
 * usable and within a word budget. generate sends the rules and the student's facts, then passes
 * each reply through parse_answer and measures it with sheet_words. A first reply that is unusable
 * or too long goes back into the conversation with a request to correct it; a second one that is
 * still too long is cut by trim_to_cap. The ids of the requested facts run through the whole path:
 * they label the facts in the message and filter what is accepted from the reply. Token use and
 * cost are summed over the calls and returned with failures too.
 */
#include "agents/cram.h"

#include <algorithm>

#include "agents/one_shot.h"
#include "agents/text.h"
#include "core/json.h"
#include "core/utf8.h"
#include "tools/unicode/unicode.h"

namespace veltrani::agents::cram {
namespace {

namespace utf8 = core::utf8;
using core::Json;

// Equals the upper end of the "6 to 10 drill prompts" asked for in system_prompt; change the two
// together.
constexpr std::size_t kMaxDrill = 10;

// Also sent when the JSON was well formed but no section in it passed read_section.
constexpr std::string_view kCorrection =
    "That answer was not a JSON object in the required shape with at least one section. Answer again with ONLY the "
    "JSON object.";

std::string join(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// "Name [id]" of a fact, "id [id]" when no fact has the id.
std::string reference(const CramRequest& request, const std::string& id) {
  const auto it = std::find_if(request.facts.begin(), request.facts.end(), [&](const CramFact& f) { return f.id == id; });
  return (it == request.facts.end() ? id : it->name) + " [" + id + "]";
}

// An unlisted relation is not an error: it reads as a plain arrow in the message.
std::string_view connective(std::string_view relation) {
  if (relation == "supports") return "supports";
  if (relation == "contradicts") return "contradicts";
  if (relation == "respondsTo") return "responds to";
  return "→";
}

// A string member, trimmed; none when missing, not a string, or blank.
std::optional<std::string> trimmed_text(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto trimmed = utf8::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Serves two checks in read_section: that an id belongs to the request, and that the section does
// not list it already.
bool known(std::span<const std::string> ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Heading and Markdown are required, but ids are not: an unknown, repeated or non-string id is
// dropped and the section stays, even with no ids left.
std::optional<SheetSection> read_section(const Json& element, std::span<const std::string> known_ids) {
  if (!element.is_object()) return std::nullopt;
  auto heading = trimmed_text(element, "heading");
  if (!heading) return std::nullopt;
  // assemble_markdown writes its own "## ", and victim compares the heading with kWatchOut
  // exactly, so hashes from the model must go. "## Cells" becomes "Cells"; "##" has nothing after
  // the hashes, gives an empty view and rejects the section.
  const auto hashes = heading->find_first_not_of('#');
  const auto bare = utf8::trim(std::string_view(*heading).substr(hashes == std::string::npos ? heading->size() : hashes));
  if (bare.empty()) return std::nullopt;
  auto markdown = trimmed_text(element, "markdown");
  if (!markdown) return std::nullopt;
  SheetSection section{std::string(bare), std::move(*markdown), {}};
  const auto ids = element.find("nodeIds");
  if (ids != element.end() && ids->is_array()) {
    for (const auto& id : *ids) {
      if (!id.is_string()) continue;
      const std::string trimmed(utf8::trim(id.get_ref<const std::string&>()));
      if (known(known_ids, trimmed) && !known(section.node_ids, trimmed)) section.node_ids.push_back(trimmed);
    }
  }
  return section;
}

// Stricter than read_section: a question without a prompt, an answer or the id of a requested fact
// is dropped whole.
std::optional<DrillDraft> read_drill(const Json& element, std::span<const std::string> known_ids) {
  if (!element.is_object()) return std::nullopt;
  auto node_id = trimmed_text(element, "nodeId");
  auto prompt = trimmed_text(element, "prompt");
  auto answer = trimmed_text(element, "answer");
  if (!node_id || !known(known_ids, *node_id) || !prompt || !answer) return std::nullopt;
  return DrillDraft{std::move(*node_id), std::move(*prompt), std::move(*answer)};
}

// The section to cut next: the wordiest Markdown among those not headed
// "Watch out" (all of them when one is left), the later one of a tie.
std::size_t victim(std::span<const SheetSection> sections) {
  // The list must not be empty, or the fallback index at the end would wrap round; trim_to_cap
  // checks this before each call.
  std::optional<std::size_t> best;
  std::size_t best_words = 0;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections.size() > 1 && sections[i].heading == kWatchOut) continue;
    const std::size_t words = word_count(sections[i].markdown);
    // With ">=" a later section replaces an equal one: word counts of 40, 55 and 55 select index
    // 2. Headings are not counted here, although sheet_words does count them.
    if (!best || words >= best_words) {
      best = i;
      best_words = words;
    }
  }
  // Reached without a choice when several sections are all headed "Watch out"; the last one is
  // then taken.
  return best.value_or(sections.size() - 1);
}

void add_usage(CramUsage& total, const engine::Usage& usage) {
  // Tokens read from or written to the cache are reported as input.
  total.input_tokens += usage.input_tokens + usage.cache_read_tokens + usage.cache_write_tokens;
  total.output_tokens += usage.output_tokens;
  // The first call sets the cost and later calls add to it: 1200 and then 800 micros give 0.002
  // dollars. If a later call reports no cost, the total is cleared, because a partial sum would
  // look like the full price.
  if (total.calls == 0) {
    if (usage.cost_micros) total.cost_usd = static_cast<double>(*usage.cost_micros) / 1e6;
  } else if (total.cost_usd && usage.cost_micros) {
    *total.cost_usd += static_cast<double>(*usage.cost_micros) / 1e6;
  } else {
    total.cost_usd.reset();
  }
  // Must come last, since the cost branch above uses the count to recognise the first call.
  ++total.calls;
}

engine::Message text_message(engine::Role role, std::string text) {
  return engine::Message{role, {engine::TextPart{std::move(text)}}};
}

}  // namespace

// The limit steps up at six minutes: 5 gives 300 words, 6 gives 550.
std::size_t word_budget(std::uint8_t minutes) { return minutes < 6 ? 300 : 550; }

// The budget is passed in so that the number the model reads is the one generate enforces. The
// JSON keys in the last rules are those parse_answer looks up, and the "Watch out" heading is
// inserted from kWatchOut because victim tests for that exact text; change either side only with
// the other.
std::string system_prompt(std::uint8_t minutes, std::size_t budget) {
  return "You write cram sheets: the single page a student reads in the last few minutes before an exam. You are "
         "given facts from the student's own knowledge map, each with an id, a name, its statement, its discipline "
         "and why it was chosen, and the links between them.\n"
         "\n"
         "Rules:\n"
         "- Use only the facts and links given. You may shorten, merge and rephrase them, but add no new facts: no "
         "claim, number, example, date or name that is not in them. Where a fact is unclear, leave it as stated "
         "instead of filling the gap.\n"
         "- One page, readable in " +
         std::to_string(minutes) + " minutes: at most " + std::to_string(budget) +
         " words across all sections.\n"
         "- Group the facts under 3 to 6 short topic headings. Tight bullets, never paragraphs. Bold each defined "
         "term where it is defined.\n"
         "- Mathematics in LaTeX between dollar signs; chemical formulas and reactions as \\ce{...} inside dollar "
         "signs.\n"
         "- Write must-know chains on one line, as \"A + B → C\".\n"
         "- End with a section headed exactly \"" +
         std::string(kWatchOut) +
         "\" for the facts marked shaky or confusing: state the correct version plainly and never present the "
         "misconception as true. Leave the section out when no fact is marked shaky or confusing.\n"
         "- Add a mnemonic only where it genuinely helps; most sheets need none.\n"
         "- No citations, no introduction, no closing remarks.\n"
         "- Then write 6 to 10 drill prompts (fewer if there are fewer facts) aimed at the weakest and most-flagged "
         "facts: each a quick question answerable in a few words, with its short correct answer.\n"
         "- Answer with only a JSON object, no code fences, in exactly this shape: {\"sections\": [{\"heading\": "
         "\"...\", \"markdown\": \"- ...\\n- ...\", \"nodeIds\": [\"...\"]}], \"drill\": [{\"nodeId\": \"...\", "
         "\"prompt\": \"...\", \"answer\": \"...\"}]}\n"
         "- Each section's nodeIds lists the ids of the facts it covers, and every nodeId must be one of the given "
         "ids. A section's markdown does not repeat its heading.";
}

// Each fact shows its id in square brackets, the form the model needs to fill nodeIds. A fact may
// read "- [f1] Osmosis (discipline: Biology; why: shaky, flagged)", with its statement on the next
// line.
std::string user_message(const CramRequest& request) {
  std::string out;
  if (request.exam) {
    out += "Exam: " + request.exam->name + " (on " + request.exam->date + ").\n";
  } else {
    out += "No particular exam: the student's weakest and flagged facts across their map.\n";
  }
  out += "Sheet length: " + std::to_string(request.minutes) + " minutes.\n\nFacts:\n";
  for (const auto& fact : request.facts) {
    std::vector<std::string> extras;
    if (fact.discipline) extras.push_back("discipline: " + *fact.discipline);
    if (!fact.why.empty()) extras.push_back("why: " + join(fact.why, ", "));
    out += "- [" + fact.id + "] " + fact.name;
    if (!extras.empty()) out += " (" + join(extras, "; ") + ")";
    out += "\n  ";
    out.append(utf8::trim(fact.statement));
    out += "\n";
  }
  // Without links the message ends after the facts, so no empty "Links:" heading is sent.
  if (request.links.empty()) return out;
  out += "\nLinks:\n";
  for (const auto& link : request.links) {
    // Several premises share one line, as in "A [a] + B [b] supports C [c]".
    std::vector<std::string> premises;
    for (const auto& p : link.premises) premises.push_back(reference(request, p));
    out += "- " + join(premises, " + ") + " " + std::string(connective(link.relation)) + " " +
           reference(request, link.conclusion);
    if (link.attribution) out += " (attributed to " + *link.attribution + ")";
    out += "\n";
  }
  return out;
}

std::optional<ParsedSheet> parse_answer(std::string_view answer, std::span<const std::string> known_ids) {
  // Taking the text from the first "{" to the last "}" discards code fences or remarks that the
  // model put around the object.
  const auto open = answer.find('{');
  const auto close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const auto object = core::parse_json(answer.substr(open, close - open + 1));
  if (!object || !object->is_object()) return std::nullopt;
  const auto sections = object->find("sections");
  if (sections == object->end() || !sections->is_array()) return std::nullopt;

  ParsedSheet sheet;
  // Sections are judged one by one: a malformed one is skipped, and the answer fails only when
  // none is left. A missing or malformed drill list never fails it.
  for (const auto& element : *sections) {
    if (auto section = read_section(element, known_ids)) sheet.sections.push_back(std::move(*section));
  }
  if (sheet.sections.empty()) return std::nullopt;
  const auto drill = object->find("drill");
  if (drill != object->end() && drill->is_array()) {
    for (const auto& element : *drill) {
      // The cap counts accepted questions, so rejected ones do not use up places.
      if (sheet.drill.size() == kMaxDrill) break;
      if (auto item = read_drill(element, known_ids)) sheet.drill.push_back(std::move(*item));
    }
  }
  return sheet;
}

// Anything between white space counts, including bullets and signs: "- A + B" is four words.
std::size_t word_count(std::string_view text) { return tools::unicode::split_white_space(text).size(); }

// Headings count towards the budget; the title added by assemble_markdown does not.
std::size_t sheet_words(std::span<const SheetSection> sections) {
  std::size_t total = 0;
  for (const auto& s : sections) total += word_count(s.heading) + word_count(s.markdown);
  return total;
}

// Removes one line at a time from the end of the section that victim picks, and chooses again
// after each cut, so the loss moves between sections as their lengths change. Each round removes a
// line or a whole section, so the loop ends. The result can be empty: a single section of one
// 400-word line against a budget of 300 is removed entirely.
std::vector<SheetSection> trim_to_cap(std::vector<SheetSection> sections, std::size_t budget) {
  while (!sections.empty() && sheet_words(sections) > budget) {
    const std::size_t index = victim(sections);
    auto& section = sections[index];
    const auto lines = split_lines_crlf(section.markdown);
    // Blank lines at the end are skipped first, so that a round removes real text. For "- a", "-
    // b" and a blank line, keep falls from 3 to 2 and the copy below takes only "- a".
    std::size_t keep = lines.size();
    while (keep > 0 && utf8::trim(lines[keep - 1]).empty()) --keep;
    std::string kept;
    for (std::size_t i = 0; i + 1 < keep; ++i) {
      if (i > 0) kept.push_back('\n');
      kept.append(lines[i]);
    }
    // A section with no text left goes together with its heading, whose words count as well.
    if (utf8::trim(kept).empty()) {
      sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
      section.markdown = std::move(kept);
    }
  }
  return sections;
}

std::string assemble_markdown(std::string_view title, std::span<const SheetSection> sections) {
  std::string out = "# " + std::string(title) + "\n";
  for (const auto& s : sections) {
    out += "\n## " + s.heading + "\n\n";
    // Trailing white space is cut so that one blank line separates sections, however the Markdown
    // ended.
    out.append(utf8::trim_end(s.markdown));
    out += "\n";
  }
  return out;
}

// The parameters are taken by value because the coroutine suspends during each call and must not
// depend on the caller's objects still existing.
rt::Task<std::expected<CramSheet, CramFailure>> generate(std::shared_ptr<engine::Engine> engine, std::string sheet_id,
                                                         CramRequest request, rt::CancellationToken cancel) {
  const std::size_t budget = word_budget(request.minutes);
  const std::string system = system_prompt(request.minutes, budget);
  std::vector<std::string> known_ids;
  for (const auto& fact : request.facts) known_ids.push_back(fact.id);
  std::vector<engine::Message> conversation{text_message(engine::Role::User, user_message(request))};
  CramUsage usage;

  constexpr int kCalls = 2;
  for (int call = 1; call <= kCalls; ++call) {
    auto call_task = call_once(engine, system, conversation, sheet_id, cancel);
    auto reply = co_await std::move(call_task);
    // A failed call ends the work at once, without using the second attempt; the usage returned
    // covers only the calls that were answered.
    if (!reply) co_return std::unexpected(CramFailure{std::move(reply.error().message), usage});
    // Counted before the reply is parsed, so an unusable answer still appears in the usage.
    add_usage(usage, reply->usage);
    std::string text = reply->text();
    auto sheet = parse_answer(text, known_ids);
    if (sheet) {
      const std::size_t words = sheet_words(sheet->sections);
      if (words <= budget) co_return CramSheet{std::move(sheet->sections), std::move(sheet->drill), usage, false};
      // No attempt is left to ask for a shorter sheet, so this one is cut here. The final true
      // marks a sheet that was cut; the drill questions are kept as they are, because they do not
      // count towards the budget.
      if (call == kCalls) {
        auto cut = trim_to_cap(std::move(sheet->sections), budget);
        if (cut.empty()) co_return std::unexpected(CramFailure{std::string(kUnusable), usage});
        co_return CramSheet{std::move(cut), std::move(sheet->drill), usage, true};
      }
      // The model's own answer goes in before the request, so that "That sheet" has something to
      // refer to. The text can be moved because the word count is already taken.
      conversation.push_back(text_message(engine::Role::Assistant, std::move(text)));
      conversation.push_back(text_message(engine::Role::User, "That sheet is " + std::to_string(words) +
                                                                  " words; the limit is " + std::to_string(budget) +
                                                                  ". Shorten it to fit, keeping the most important "
                                                                  "facts, and answer again with ONLY the JSON object."));
    } else {
      conversation.push_back(text_message(engine::Role::Assistant, std::move(text)));
      conversation.push_back(text_message(engine::Role::User, std::string(kCorrection)));
    }
  }
  // Reached when the second reply could not be parsed. An overlong first sheet is not kept, so
  // there is none to fall back on.
  co_return std::unexpected(CramFailure{std::string(kUnusable), usage});
}

}  // namespace veltrani::agents::cram
