/*
 * Builds the instructions and the tool schema for an extraction turn, then turns the JSON that
 * comes back into findings or into a list of problem texts. Whether passage ids are present steers
 * the prompt tail, the schema and the validation alike, so all three must be given the same value
 * to agree on `messageId`. Validation takes propositions first and chains second, because a chain
 * may only name ids that were accepted before it or that the caller already knows. Structural
 * mistakes are reported, while topics and attributions are cleaned without complaint.
 */
#include "agents/extraction/extractor.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "tools/unicode/unicode.h"

namespace veltrani::agents::extraction::extractor {

namespace {

using core::Json;

// The relation names spelled out here appear again in the enum of `submit_def`, in `read_relation`
// and in the problem text of `validate_submit`; a new or renamed relation has to change in all of
// them.
constexpr std::string_view kShared =
    "# Extraction\n"
    "\n"
    "Uncover the source's core ideas and the links of reasoning and argument between them, and submit them in ONE "
    "`submit` call.\n"
    "\n"
    "- A proposition is one true, self-contained, world-facing idea. It must stand alone without the source's "
    "scaffolding \u2014 never about the learner, the teacher, or the reading itself. A misconception in the source "
    "enters as its true correction.\n"
    "- When the source reports a view rather than asserting it \u2014 a contested thesis, a school's position, one "
    "side of a debate \u2014 state the proposition with its holder: \"Merrin holds that the state of nature is a "
    "state of war\", not \"The state of nature is a state of war\". Two opposed views then both enter as true "
    "propositions. What the source itself asserts as settled stays unattributed.\n"
    "- Extract load-bearing reference knowledge, not discourse: what the subject rests on, not what the "
    "conversation did.\n"
    "\n"
    "## Links\n"
    "\n"
    "Every chain names its premises, its conclusion, and a `relation`:\n"
    "\n"
    "- `entails` (the default) \u2014 the premises, taken together, make the conclusion follow. List only the "
    "premises the step actually needs. Independent reasons for the same conclusion are separate chains, not one "
    "chain with extra premises.\n"
    "- `supports` \u2014 the source offers the premises as a reason or as evidence for the conclusion, without "
    "making it follow.\n"
    "- `contradicts` \u2014 the source sets the premises against the conclusion: an objection, a rebuttal, or a "
    "claim in tension with it.\n"
    "- `respondsTo` \u2014 the source frames the premises as a position answering the conclusion: a reply, a "
    "rejoinder, a counter-proposal.\n"
    "\n"
    "Draw a link only where the source itself presents the reasoning or the argument. One event following another "
    "\u2014 sequence in time or in a story \u2014 earns no link of any kind. When the source names who argues a "
    "link \u2014 a person, a school, a text \u2014 put it in `attribution` (\"Corvane\", \"the Stoics\", \"the "
    "Federalist Papers\"); leave it out when no one is named, and never guess one.\n"
    "\n"
    "- Give each chain a `topic`: one to three words naming what the argument is about (e.g. \"Reaction "
    "equilibrium\", \"Recursion\", \"Causes of the Reformation\", \"Price elasticity\", \"Bread fermentation\"), in "
    "sentence case, no quotes and no closing punctuation.\n"
    "- With a 'graph so far' digest present, build on it: reference its ids verbatim as chain endpoints, and do "
    "not restate or re-derive what it already holds.\n"
    "- Include every field of the submit shape even when it is empty.";

// The label form `TEACHER [message-id]` is also quoted by the `messageId` description and by the
// anchor problem in `validate_submit`, so the wording of the three belongs together.
constexpr std::string_view kChatTail =
    "The source below is teaching-session prose: the teacher's lesson text, one passage per `TEACHER [message-id]` "
    "label. Every proposition you submit must carry `messageId` \u2014 the exact id copied from the passage label it "
    "came from, in this stretch.";

constexpr std::string_view kNotesTail =
    "The source below is the author's personal notes file, shown verbatim under its path. There are no passage "
    "anchors; submit propositions without any message id.";

Json typed(std::string_view type) { return Json{{"type", type}}; }

Json described(std::string_view type, std::string_view description) {
  Json j = typed(type);
  j["description"] = description;
  return j;
}

Json string_array() {
  Json j = typed("array");
  j["items"] = typed("string");
  return j;
}

// The field's text trimmed of White_Space; empty when absent or not a string.
std::string field_text(const Json& element, std::string_view key) {
  if (!element.is_object()) return {};
  auto it = element.find(key);
  // A number, a null or an object reads the same as a missing field, so the caller reports one
  // kind of problem for all of them.
  if (it == element.end() || !it->is_string()) return {};
  return std::string(core::utf8::trim(it->get_ref<const std::string&>()));
}

// The pointer refers into `element` and is good only while that value lives unchanged. A key that
// is present with a JSON null gives a non-null pointer, which is why `read_relation` tests for
// both.
const Json* member(const Json& element, std::string_view key) {
  if (!element.is_object()) return nullptr;
  auto it = element.find(key);
  return it == element.end() ? nullptr : &*it;
}

std::string compact(const Json& value) {
  auto text = core::dump_compact(value);
  // The result only serves to be quoted in a problem text, so a value that cannot be dumped
  // becomes a question mark instead of a second error.
  return text ? *text : std::string("?");
}

// The straight apostrophe is left out on purpose of the caller's rules: `sanitize_topic` keeps it
// inside a word, as in "Newton's", while the curly one listed here is dropped and gives "Newtons".
bool is_quote(char32_t c) {
  switch (c) {
    case U'"': case U'`': case U'\u00AB': case U'\u00BB': case U'\u2018': case U'\u2019': case U'\u201C':
    case U'\u201D':
      return true;
    default:
      return false;
  }
}

// These are the four marks `sanitize_topic` lets through besides letters, digits and white space.
// They count inside a word, as in "supply/demand", but not at its ends.
bool is_word_edge(char c) { return c == '\'' || c == '+' || c == '-' || c == '/'; }

std::string_view trim_word(std::string_view word) {
  while (!word.empty() && is_word_edge(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_word_edge(word.back())) word.remove_suffix(1);
  // A piece made only of such marks, like a lone hyphen between spaces, ends up empty, and the
  // caller skips it without counting it as a word.
  return word;
}

// The first `n` scalar values of `text`.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // `pos` moves by whole scalar values, so the cut cannot split a multi-byte character; a text
  // shorter than `n` is returned whole.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) core::utf8::decode_next(text, pos);
  return text.substr(0, pos);
}

bool is_attribution_edge(char32_t c) {
  if (core::utf8::is_white_space(c)) return true;
  switch (c) {
    case U'"': case U'\'': case U'(': case U')': case U'[': case U']': case U'`': case U'\u2018': case U'\u2019':
    case U'\u201C': case U'\u201D':
      return true;
    default:
      return false;
  }
}

// Works on the two ends only and returns a view into `text`, so nothing is copied and the caller
// must keep the string alive. With brackets and quotes nested, as in ("the Stoics"), each turn
// strips one character until "the Stoics" remains.
std::string_view trim_attribution(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    auto first = tools::unicode::first_char(text);
    if (!is_attribution_edge(first.c)) break;
    text.remove_prefix(first.bytes);
  }
  for (;;) {
    if (text.empty()) return text;
    // Step back to the start of the last scalar value.
    std::size_t start = text.size() - 1;
    while (start > 0 && !core::utf8::is_char_boundary(text, start)) --start;
    // `start` now marks the first byte of the last character. A closing curly quote takes three
    // bytes in UTF-8, so `start` has moved back two from the last byte and all three are removed
    // together.
    auto last = tools::unicode::first_char(text.substr(start));
    if (!is_attribution_edge(last.c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace

std::string extractor_prompt(const PassageIds& passage_ids) {
  std::string out(kShared);
  out += "\n\n---\n\n";
  // The test is whether the optional holds a set, not whether the set has entries: an empty set
  // still selects the chat tail.
  out += passage_ids ? kChatTail : kNotesTail;
  return out;
}

engine::ToolDefinition submit_def(const PassageIds& passage_ids) {
  Json proposition_props = Json::object();
  proposition_props["id"] = described("string", "Local id: p1, p2, \u2026");
  proposition_props["name"] = described("string", "Short established label.");
  proposition_props["statement"] = described("string", "One true, self-contained, world-facing idea.");
  Json aliases = string_array();
  aliases["description"] = "Verbatim source phrasings (may be empty).";
  proposition_props["aliases"] = std::move(aliases);
  // Mirrors what `validate_submit` refuses to do without. Aliases stay out of the list, since a
  // proposition without them is accepted.
  Json required = Json::array({"id", "name", "statement"});
  if (passage_ids) {
    proposition_props["messageId"] = described(
        "string", "The passage anchor: the exact id copied from the TEACHER [message-id] label this idea came from.");
    required.push_back("messageId");
  }
  Json proposition = typed("object");
  proposition["properties"] = std::move(proposition_props);
  proposition["required"] = std::move(required);

  Json chain_props = Json::object();
  Json premises = string_array();
  // The validator enforces the same minimum itself, and it also counts a list of blank or
  // non-string entries as having no premises.
  premises["minItems"] = 1;
  premises["description"] = "Ids used JOINTLY to reach the conclusion.";
  chain_props["premises"] = std::move(premises);
  chain_props["conclusion"] = typed("string");
  Json relation = typed("string");
  // The schema offers the exact spellings only; `read_relation` is more lenient and also takes
  // variants such as "Responds-To".
  relation["enum"] = Json::array({"entails", "supports", "contradicts", "respondsTo"});
  relation["description"] =
      "entails (default): the premises together make the conclusion follow; supports: offered as a reason or "
      "evidence for it; contradicts: set against it; respondsTo: a position framed as a reply to it.";
  chain_props["relation"] = std::move(relation);
  chain_props["attribution"] = described(
      "string",
      "Who argues this link when the source names them \u2014 a person, school or text (e.g. \"Corvane\"). Omit when "
      "unnamed.");
  chain_props["topic"] = described(
      "string",
      "1\u20133 words naming what the argument is about, sentence case (e.g. \"Reaction equilibrium\", "
      "\"Recursion\", \"Causes of the Reformation\", \"Price elasticity\", \"Bread fermentation\").");
  Json chain = typed("object");
  chain["properties"] = std::move(chain_props);
  // The other three fields may be missing: the relation then reads as entails, and topic and
  // attribution stay without a value.
  chain["required"] = Json::array({"premises", "conclusion"});

  Json props = Json::object();
  Json propositions = typed("array");
  propositions["items"] = std::move(proposition);
  props["propositions"] = std::move(propositions);
  Json chains = typed("array");
  chains["items"] = std::move(chain);
  props["chains"] = std::move(chains);
  Json schema = typed("object");
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"propositions", "chains"});
  return {"submit", "Deliver ALL findings in this one call. Include every field even when empty.", std::move(schema)};
}

std::expected<store::Relation, std::string> read_relation(const Json* value) {
  if (value == nullptr || value->is_null()) return store::Relation::Entails;
  if (!value->is_string()) return std::unexpected(compact(*value));
  const std::string& raw = value->get_ref<const std::string&>();
  // "responds to", "Responds-To" and "responds_to" all become "respondsto". Only these three ASCII
  // characters are skipped, so a tab or a long dash stays in and makes the relation unknown.
  std::string kept;
  for (char c : raw) {
    if (c != ' ' && c != '-' && c != '_') kept += c;
  }
  const std::string norm = tools::unicode::to_lower(kept);
  if (norm == "entails") return store::Relation::Entails;
  if (norm == "supports") return store::Relation::Supports;
  if (norm == "contradicts") return store::Relation::Contradicts;
  if (norm == "respondsto") return store::Relation::RespondsTo;
  // An empty string also ends here: only an absent or null value gets the default.
  return std::unexpected(raw);
}

// Runs in two passes: the first reduces the text to word characters and spaces, the second joins
// words for as long as both limits hold.
std::optional<std::string> sanitize_topic(std::string_view text) {
  std::string cleaned;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto c = core::utf8::decode_next(text, pos);
    if (!c) {
      // Undecodable bytes turn into a space, so the words on either side stay apart. The loop
      // counts on `decode_next` having moved `pos` past them.
      cleaned += ' ';
      continue;
    }
    // A quote vanishes without leaving a space, so it cannot split a word. Other punctuation does
    // split: "cause:effect" becomes two words.
    if (is_quote(*c)) continue;
    if (tools::unicode::is_alphanumeric(*c) || core::utf8::is_white_space(*c) || *c == U'\'' || *c == U'+' ||
        *c == U'-' || *c == U'/') {
      cleaned.append(text.substr(start, pos - start));
    } else {
      cleaned += ' ';
    }
  }
  constexpr std::size_t kMaxWords = 3;
  constexpr std::size_t kMaxChars = 24;
  std::string topic;
  std::size_t chars = 0;
  std::size_t words = 0;
  for (std::string_view piece : tools::unicode::split_white_space(cleaned)) {
    std::string_view word = trim_word(piece);
    if (word.empty()) continue;
    // Tested after the empty check, so stray marks use up none of the three words.
    if (words == kMaxWords) break;
    const std::size_t n = core::utf8::scalar_count(word);
    if (words == 0) {
      // Only a first word can be cut, because dropping it would leave no topic. One of 30
      // characters keeps its first 24, and nothing is added after it.
      if (n > kMaxChars) {
        topic = first_chars(word, kMaxChars);
        break;
      }
      topic = word;
      chars = n;
    } else {
      // The 1 is the joining space. For "price elasticity demand" the count goes 5, then 5 + 1 +
      // 10 = 16, then 16 + 1 + 6 = 23, which still fits in 24. A word that does not fit ends the
      // topic, even if a shorter one follows.
      if (chars + 1 + n > kMaxChars) break;
      topic += ' ';
      topic += word;
      chars += 1 + n;
    }
    ++words;
  }
  if (topic.empty()) return std::nullopt;
  // `first.bytes` covers the whole first character, two bytes for "é", so accented letters are
  // raised as well. The rest keeps its case, which preserves names and acronyms.
  auto first = tools::unicode::first_char(topic);
  return tools::unicode::to_upper(std::string_view(topic).substr(0, first.bytes)) + topic.substr(first.bytes);
}

std::optional<std::string> sanitize_attribution(std::string_view text) {
  // The trimmed view points into `collapsed`, so this string has to stay a named local until
  // `clean_attribution` returns.
  const std::string collapsed = tools::unicode::collapse_white_space(text);
  return store::model::clean_attribution(trim_attribution(collapsed));
}

std::expected<ExtractorFindings, std::vector<std::string>> validate_submit(const Json& args,
                                                                          const PassageIds& passage_ids,
                                                                          const std::set<std::string>& known_ids) {
  // Problems are gathered and checking goes on, so one call reports faults from both lists. `out`
  // fills up along the way but is handed over only if this list is still empty at the end.
  std::vector<std::string> problems;
  ExtractorFindings out;
  const Json* propositions = member(args, "propositions");
  if (propositions == nullptr || !propositions->is_array()) {
    problems.emplace_back("the `propositions` field is required (empty array when none)");
    // With the pointer cleared the loop below is skipped while the other field is still checked.
    // Arguments that are not an object at all produce both messages.
    propositions = nullptr;
  }
  const Json* chains = member(args, "chains");
  if (chains == nullptr || !chains->is_array()) {
    problems.emplace_back("the `chains` field is required (empty array when none)");
    chains = nullptr;
  }

  // Holds accepted ids only. A chain that names a rejected proposition therefore gets a problem of
  // its own, unless `known_ids` has that id.
  std::set<std::string> local_ids;
  if (propositions != nullptr) {
    std::size_t n = 0;
    for (const Json& element : *propositions) {
      // Counted before any `continue`, so the number in a message is the one-based position in the
      // submitted array, rejected entries included.
      ++n;
      std::string id = field_text(element, "id");
      std::string name = field_text(element, "name");
      std::string statement = field_text(element, "statement");
      if (id.empty() || name.empty() || statement.empty()) {
        problems.push_back(fmt::format("proposition {} needs id, name and statement", n));
        continue;
      }
      store::Finding finding;
      // Aliases never reject a proposition: a value that is not an array is ignored and entries
      // that are not strings are left out. The strings kept are not trimmed, unlike the other
      // fields.
      if (const Json* aliases = member(element, "aliases"); aliases != nullptr && aliases->is_array()) {
        for (const Json& alias : *aliases) {
          if (alias.is_string()) finding.aliases.push_back(alias.get<std::string>());
        }
      }
      // Without passage ids a `messageId` that was sent anyway is ignored. With them it must match
      // a member of the set exactly once trimmed, so an id from another stretch is refused.
      if (passage_ids) {
        std::string anchor = field_text(element, "messageId");
        if (anchor.empty() || !passage_ids->contains(anchor)) {
          problems.push_back(fmt::format(
              "proposition `{}` must anchor to a passage of THIS stretch \u2014 copy the exact id from one of its "
              "TEACHER [message-id] labels",
              id));
          continue;
        }
        finding.message_id = std::move(anchor);
      }
      // Chains and the auditor's links name propositions by this id, so a
      // second finding under it would make them ambiguous.
      if (local_ids.contains(id)) {
        problems.push_back(fmt::format(
            "proposition {} repeats the id `{}` \u2014 give each proposition its own id", n, id));
        continue;
      }
      // Has to come before the next line, which moves `id` away.
      local_ids.insert(id);
      finding.id = std::move(id);
      finding.name = std::move(name);
      finding.statement = std::move(statement);
      out.propositions.push_back(std::move(finding));
    }
  }

  if (chains != nullptr) {
    std::size_t n = 0;
    for (const Json& element : *chains) {
      ++n;
      std::vector<std::string> premises;
      if (const Json* list = member(element, "premises"); list != nullptr && list->is_array()) {
        // Blank and non-string entries are dropped silently, so a list such as [1, " "] counts as
        // empty and is reported below as having no premises.
        for (const Json& p : *list) {
          if (!p.is_string()) continue;
          std::string_view trimmed = core::utf8::trim(p.get_ref<const std::string&>());
          if (!trimmed.empty()) premises.emplace_back(trimmed);
        }
      }
      std::string conclusion = field_text(element, "conclusion");
      if (conclusion.empty() || premises.empty()) {
        // When both parts are missing only the premises are mentioned, so a chain gets one message
        // here.
        problems.push_back(premises.empty()
                               ? fmt::format("chain {} has no premises \u2014 a bare idea rides the proposition list alone", n)
                               : fmt::format("chain {} has no conclusion", n));
        continue;
      }
      bool bad = false;
      // Records a problem and lets the checks continue, so every unknown id in the chain is named,
      // and one listed twice is named twice.
      auto check_ref = [&](const std::string& ref) {
        if (local_ids.contains(ref) || known_ids.contains(ref)) return;
        problems.push_back(fmt::format(
            "chain {} references `{}`, which is neither a proposition of this submission nor an existing graph id "
            "from the digest",
            n, ref));
        bad = true;
      };
      for (const auto& p : premises) check_ref(p);
      check_ref(conclusion);
      // A conclusion among its own premises would be a circular step. The comparison is exact, on
      // strings already trimmed on both sides.
      if (std::find(premises.begin(), premises.end(), conclusion) != premises.end()) {
        problems.push_back(fmt::format("chain {} lists its conclusion `{}` among its own premises", n, conclusion));
        bad = true;
      }
      // Read even when a reference was bad, so that a chain with both faults has both reported;
      // this is why `bad` is looked at only afterwards.
      auto relation = read_relation(member(element, "relation"));
      if (!relation) {
        problems.push_back(fmt::format(
            "chain {} has relation {} \u2014 use entails, supports, contradicts or respondsTo (or omit it for entails)",
            n, relation.error()));
        continue;
      }
      if (bad) continue;
      store::FindingChain chain;
      chain.premises = std::move(premises);
      chain.conclusion = std::move(conclusion);
      chain.relation = *relation;
      // Topic and attribution cannot reject a chain. A wrong type, or a topic with nothing left
      // after cleaning, just leaves the field without a value.
      if (const Json* topic = member(element, "topic"); topic != nullptr && topic->is_string()) {
        chain.topic = sanitize_topic(topic->get_ref<const std::string&>());
      }
      if (const Json* who = member(element, "attribution"); who != nullptr && who->is_string()) {
        chain.attribution = sanitize_attribution(who->get_ref<const std::string&>());
      }
      out.chains.push_back(std::move(chain));
    }
  }

  // All or nothing: one problem anywhere discards the good findings too. Two empty arrays raise no
  // problem and return empty findings.
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return out;
}

}  // namespace veltrani::agents::extraction::extractor
