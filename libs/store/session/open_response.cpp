/*
 * Handles the open questions of a session: the rubric a question carries, the grade given to an
 * answer, and what a learner gets to see. parse_rubric turns rubric JSON into criteria,
 * validate_grade measures a grade's arguments against them, and consistent_overall then settles
 * the verdict. awaiting_grade finds the question to grade by walking the transcript backwards and
 * pairing calls with their results. learner_view removes model answers from a record in place, so
 * a record from which awaiting_grade must still take the model answer cannot go through it first.
 */
#include "store/session/open_response.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.h"
#include "store/session/json_util.h"

namespace veltrani::store {
namespace {

using core::Json;
using detail::put;

// Folds A to Z alone; the bytes of other characters pass unchanged, so É and é stay different.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A member's text trimmed; none when missing or not a text.
std::optional<std::string_view> trimmed(const Json& object, std::string_view key) {
  // The result is a view into `object`, which has to outlive it; whatever is kept longer must be
  // copied.
  auto s = detail::string_member(object, key);
  if (!s) return std::nullopt;
  return core::utf8::trim(*s);
}

std::string backticked(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

Json level(std::string_view label, std::string_view descriptor) {
  Json o = Json::object();
  put(o, "label", std::string(label));
  put(o, "descriptor", std::string(descriptor));
  return o;
}

}  // namespace

// Surrounding white space is forgiven but letter case is not: `essay` with blanks around it is
// accepted, `Essay` gives none.
std::optional<ResponseKind> ResponseKind::parse(std::string_view s) {
  s = core::utf8::trim(s);
  if (s == "short") return ResponseKind{Short};
  if (s == "essay") return ResponseKind{Essay};
  return std::nullopt;
}

// Keeps the order of `criteria`, which validate_grade fills in rubric order.
Json Grade::criteria_value() const {
  Json a = Json::array();
  for (const auto& c : criteria) {
    Json o = Json::object();
    put(o, "criterion", c.criterion);
    put(o, "level", c.level);
    put(o, "feedback", c.feedback);
    a.push_back(std::move(o));
  }
  return a;
}

namespace open_response {

// Goes on after a problem wherever it can, so that one call reports as many as possible. Criteria
// come back only when this call added no problem.
std::optional<std::vector<Criterion>> parse_rubric(const Json& value, std::vector<std::string>& problems) {
  const std::size_t before = problems.size();
  const Json rubric = detail::parse_if_json_text(value);
  if (!rubric.is_array()) {
    problems.emplace_back("rubric must be an array of {criterion, levels: [{label, descriptor}]}");
    return std::nullopt;
  }
  constexpr std::size_t kMaxCriteria = 5, kMinLevels = 2;
  if (rubric.empty()) problems.emplace_back("rubric must name at least one criterion (or be omitted for the default)");
  if (rubric.size() > kMaxCriteria) {
    problems.push_back(fmt::format("rubric has {} criteria; the most is {}", rubric.size(), kMaxCriteria));
  }
  std::vector<Criterion> out;
  // Counts from 1 and includes skipped entries, so a message names the entry's place in the input.
  std::size_t number = 0;
  for (const Json& entry : rubric) {
    ++number;
    auto name = trimmed(entry, "criterion");
    if (!name || name->empty()) {
      problems.push_back(fmt::format("rubric criterion {} has no name", number));
      continue;
    }
    // The break ends just this search, so a repeated criterion still has its levels checked. ASCII
    // case is ignored because validate_grade looks names up that way: of `Logic` and `logic` it
    // would only ever find the first.
    for (const auto& c : out) {
      if (ascii_iequal(c.name, *name)) {
        problems.push_back(fmt::format("rubric criterion `{}` appears twice", *name));
        break;
      }
    }
    const Json* raw_levels = detail::find(entry, "levels");
    // A missing `levels` becomes null and so fails the array check below like any other wrong
    // type.
    const Json levels = raw_levels ? detail::parse_if_json_text(*raw_levels) : Json();
    if (!levels.is_array()) {
      problems.push_back(fmt::format("rubric criterion `{}` needs a levels array of {{label, descriptor}}", *name));
      continue;
    }
    if (levels.size() < kMinLevels) {
      problems.push_back(fmt::format("rubric criterion `{}` needs at least {} levels", *name, kMinLevels));
    }
    // Levels keep their given order, which carries meaning: consistent_overall takes the last one
    // as the lowest. Descriptors are checked but not stored.
    Criterion crit{std::string(*name), {}};
    std::size_t level_number = 0;
    for (const Json& lv : levels) {
      ++level_number;
      auto label = trimmed(lv, "label");
      if (!label || label->empty()) {
        problems.push_back(fmt::format("level {} of `{}` has no label", level_number, *name));
        continue;
      }
      for (const auto& kept : crit.levels) {
        if (ascii_iequal(kept, *label)) {
          problems.push_back(fmt::format("level `{}` appears twice in `{}`", *label, *name));
          break;
        }
      }
      auto descriptor = trimmed(lv, "descriptor");
      if (!descriptor || descriptor->empty()) {
        problems.push_back(fmt::format("level `{}` of `{}` has no descriptor", *label, *name));
      }
      // Added even when the descriptor is missing, so a later repeat of the label is still
      // noticed.
      crit.levels.emplace_back(*label);
    }
    out.push_back(std::move(crit));
  }
  // Measured against the count on entry: problems the caller had gathered before do not fail this
  // rubric.
  if (problems.size() != before) return std::nullopt;
  return out;
}

// The levels run from best to worst, since consistent_overall reads the last as the lowest.
Json criterion(std::string_view name, std::string_view strong, std::string_view developing, std::string_view missing) {
  Json o = Json::object();
  put(o, "criterion", std::string(name));
  put(o, "levels", Json::array({level("Strong", strong), level("Developing", developing), level("Missing", missing)}));
  return o;
}

// The rubrics stay within the limits of parse_rubric: three or four criteria where five are
// allowed, with three levels each where two are needed. A style other than the two named gets the
// general rubric.
Json default_rubric(RubricStyle style) {
  switch (style) {
    case RubricStyle::Argument:
      return Json::array({
          criterion("Thesis", "States a clear, arguable position that answers the question asked.",
                    "Takes a position, but it is vague, drifts from the question, or only restates it.",
                    "No position can be identified."),
          criterion("Evidence",
                    "Backs the position with accurate, specific evidence \u2014 sources, examples, data \u2014 used fairly.",
                    "Some evidence, but thin, general, or not clearly tied to the claim.",
                    "No evidence, or evidence that is inaccurate."),
          criterion("Reasoning", "Shows how the evidence supports the position; each step follows from the last.",
                    "Links are asserted rather than shown, or a step is missing.",
                    "Claim and evidence sit side by side with no reasoning between them."),
          criterion("Counter-argument", "Engages the strongest opposing view fairly and answers it.",
                    "Mentions an opposing view but leaves it unanswered, or picks a weak one.",
                    "No opposing view is considered."),
      });
    case RubricStyle::Conceptual:
      return Json::array({
          criterion("Accuracy", "What it states is correct, with no significant errors.",
                    "Mostly correct, with a minor error or an imprecise claim.", "The central claims are wrong or absent."),
          criterion("Explanation", "Explains why or how, not only what, in the learner's own words.",
                    "Partly explained; key links are left out or stated without their reason.",
                    "States facts without explaining them."),
          criterion("Application", "Applies the idea correctly to the situation the question poses.",
                    "Applies it in part, or generically rather than to this situation.",
                    "Does not connect the idea to the situation."),
      });
    default:
      return Json::array({
          criterion("Correctness", "The result or claim is correct.",
                    "The right approach with a slip, or only partly correct.", "Incorrect, or no result."),
          criterion("Reasoning", "Each step is justified from the principles taught.",
                    "Some steps are justified; others are skipped or asserted.",
                    "No reasoning is shown, or it does not support the result."),
          criterion("Clarity", "Organised so a reader can follow it; terms, notation and quantities are precise.",
                    "Followable with effort; some terms or notation are imprecise.", "Too unclear to follow."),
      });
  }
}

// Lowers a verdict that the levels contradict and never raises one. With three graded criteria,
// one at its last level turns `good` into `partial` but leaves `partial` alone, while all three
// there give `miss` whatever was said. With nothing graded the verdict stands.
std::string consistent_overall(std::string_view overall, const std::vector<Criterion>& rubric,
                               const std::vector<GradedCriterion>& graded) {
  std::size_t lowest = 0;
  for (const auto& g : graded) {
    for (const auto& c : rubric) {
      // Exact comparison is enough here because validate_grade stores names and labels in the
      // rubric's own spelling.
      if (c.name == g.criterion && !c.levels.empty() && c.levels.back() == g.level) {
        ++lowest;
        break;
      }
    }
  }
  if (!graded.empty() && lowest == graded.size()) return "miss";
  if (overall == "good" && lowest > 0) return "partial";
  return std::string(overall);
}

// Matches entries to the rubric by name and level without regard to ASCII case, and gathers the
// problems of all entries before refusing. With `dont_know` set, no verdict but `miss` is
// accepted.
std::expected<Grade, std::vector<std::string>> validate_grade(const Json& arguments, const std::vector<Criterion>& rubric,
                                                              bool dont_know) {
  std::vector<std::string> problems;
  const Json* raw = detail::find(arguments, "criteria");
  Json entries = raw ? detail::parse_if_json_text(*raw) : Json();
  if (!entries.is_array()) {
    problems.emplace_back("criteria must be an array of {criterion, level, feedback}");
    // An empty list lets the checks of verdict and summary still run, and keeps a wrong type from
    // being reported a second time as missing criteria.
    entries = Json::array();
  }
  std::vector<std::string_view> rubric_names;
  for (const auto& c : rubric) rubric_names.push_back(c.name);

  // One slot per criterion, at its rubric index: a full slot reveals a repeat and an empty one a
  // gap. Reading the slots in order at the end gives the grade in rubric order, however the
  // entries were arranged.
  std::vector<std::optional<GradedCriterion>> slots(rubric.size());
  for (const Json& entry : entries) {
    std::string_view given = trimmed(entry, "criterion").value_or("");
    // An index equal to the rubric's size stands for no match.
    std::size_t at = rubric.size();
    for (std::size_t i = 0; i < rubric.size(); ++i) {
      if (ascii_iequal(rubric[i].name, given)) {
        at = i;
        break;
      }
    }
    if (at == rubric.size()) {
      problems.push_back(
          fmt::format("criterion `{}` is not in the rubric; its criteria are {}", given, backticked(rubric_names)));
      continue;
    }
    const Criterion& crit = rubric[at];
    if (slots[at]) {
      problems.push_back(fmt::format("criterion `{}` is graded twice \u2014 grade each exactly once", crit.name));
      continue;
    }
    std::string_view level = trimmed(entry, "level").value_or("");
    const std::string* label = nullptr;
    for (const auto& l : crit.levels) {
      if (ascii_iequal(l, level)) {
        label = &l;
        break;
      }
    }
    // The slot stays empty here, so the criterion is also listed as missing unless a later entry
    // fills it.
    if (label == nullptr) {
      std::vector<std::string_view> labels(crit.levels.begin(), crit.levels.end());
      problems.push_back(fmt::format("level `{}` is not a level of `{}`; its levels are {}", level, crit.name,
                                     backticked(labels)));
      continue;
    }
    std::string_view feedback = trimmed(entry, "feedback").value_or("");
    if (feedback.empty()) problems.push_back(fmt::format("criterion `{}` needs feedback", crit.name));
    // Filled even when the feedback is empty, so that problem is not joined by one about a missing
    // criterion.
    slots[at] = GradedCriterion{crit.name, *label, std::string(feedback)};
  }
  if (!entries.empty()) {
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < rubric.size(); ++i) {
      if (!slots[i]) missing.push_back(rubric[i].name);
    }
    if (!missing.empty()) problems.push_back(fmt::format("criteria missing from the grade: {}", backticked(missing)));
  }
  std::string_view overall = trimmed(arguments, "overall").value_or("");
  if (overall != "good" && overall != "partial" && overall != "miss") {
    problems.emplace_back("overall must be one of good, partial or miss");
  } else if (dont_know && overall != "miss") {
    problems.emplace_back("the learner answered 'not sure' or left the answer empty, so overall must be `miss`");
  }
  std::string_view summary = trimmed(arguments, "summary").value_or("");
  if (summary.empty()) problems.emplace_back("summary must not be empty");
  if (!problems.empty()) return std::unexpected(std::move(problems));

  Grade g;
  for (auto& s : slots) {
    if (s) g.criteria.push_back(std::move(*s));
  }
  g.summary = std::string(summary);
  g.overall = consistent_overall(dont_know ? "miss" : overall, rubric, g.criteria);
  return g;
}

// The latest open_response call that has a result decides alone. If it failed, was graded or
// dismissed, or has no rubric that parses, the answer is none, and no older question is tried.
// Failed replies and calls without a result are passed over.
std::optional<AwaitingGrade> awaiting_grade(const SessionRecord& record) {
  std::unordered_map<std::string_view, const ToolResultMessage*> results;  // the last result per call counts
  std::unordered_set<std::string_view> graded;
  for (const auto& m : record.messages) {
    const auto* r = m.tool_result();
    if (r == nullptr) continue;
    // Assigning, unlike inserting, lets a later result replace an earlier one for the same call.
    // The keys are views into `record`, which outlives the map.
    results[r->tool_call_id] = r;
    // A grading result names its question in `forCallId`. One that failed is not counted, so its
    // question stays open.
    if (r->tool_name == "grade_response" && !r->is_error && r->details) {
      if (auto f = detail::string_member(*r->details, "forCallId")) graded.insert(*f);
    }
  }
  for (std::size_t i = record.messages.size(); i-- > 0;) {
    const auto* reply = record.messages[i].assistant();
    if (reply == nullptr || reply->generation_failed()) continue;
    for (std::size_t b = reply->content.size(); b-- > 0;) {
      const auto* call = reply->content[b].as_tool_call();
      if (call == nullptr || call->name != "open_response") continue;
      auto it = results.find(call->id);
      if (it == results.end()) continue;
      const ToolResultMessage& result = *it->second;
      if (result.is_error || graded.contains(call->id)) return std::nullopt;
      const Json* details = result.details ? &*result.details : nullptr;
      if (details != nullptr) {
        const Json* dismissed = detail::find(*details, "dismissed");
        if (dismissed != nullptr && dismissed->is_boolean() && dismissed->get<bool>()) return std::nullopt;
      }
      const Json args = detail::parse_if_json_text(call->arguments);
      const Json* rubric_arg = detail::find(args, "rubric");
      if (rubric_arg == nullptr) return std::nullopt;
      // Only whether the rubric parses matters here; the problem texts are dropped.
      std::vector<std::string> ignored;
      auto criteria = parse_rubric(*rubric_arg, ignored);
      if (!criteria) return std::nullopt;

      AwaitingGrade out;
      out.call_id = call->id;
      out.criteria = std::move(*criteria);
      out.model_answer = std::string(trimmed(args, "modelAnswer").value_or(""));
      if (auto node = trimmed(args, "nodeId"); node && !node->empty()) out.node_id = std::string(*node);
      // The rubric is handed on in both forms, because the parsed criteria lack the descriptors
      // that this JSON still has.
      out.rubric = detail::parse_if_json_text(*rubric_arg);
      bool answered = false;
      if (details != nullptr) {
        const Json* dk = detail::find(*details, "dontKnow");
        auto text = trimmed(*details, "text");
        // An answer needs text beyond white space and no true `dontKnow`. A result without details
        // therefore counts as not knowing.
        answered = !(dk != nullptr && dk->is_boolean() && dk->get<bool>()) && text && !text->empty();
      }
      out.dont_know = !answered;
      return out;
    }
  }
  return std::nullopt;
}

// Counts the places where a run of non-space characters begins: two letters with two blanks
// between them give 2. A sequence that does not decode counts as part of a word. The loop ends
// because decode_next moves `pos` forward.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0, pos = 0;
  bool in_word = false;
  while (pos < text.size()) {
    auto c = core::utf8::decode_next(text, pos);
    const bool space = c && core::utf8::is_white_space(*c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

namespace {

// Removes every `key` member of an object, each time moving the last member
// into the removed one's place (the others keep their order). Repeated keys
// of a parsed object are kept as they are. Whether anything was removed.
bool swap_remove(Json& object, std::string_view key) {
  // get_ref needs `object` to be a JSON object; both callers check that first.
  auto& members = object.get_ref<Json::object_t&>();
  bool removed = false;
  for (;;) {
    // Searched afresh each round, since the member moved into the gap may have the same key.
    const auto at = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    if (at == members.end()) return removed;
    removed = true;
    const auto index = static_cast<std::size_t>(at - members.begin());
    // The members' keys are const: the object is rebuilt in its new order.
    Json::object_t reordered;
    reordered.reserve(members.size() - 1);
    // Stops one short of the end, because the last member either fills the gap or is itself the
    // one removed. Taking `key` out of a, key, b, c gives a, c, b.
    for (std::size_t i = 0; i + 1 < members.size(); ++i) {
      auto& member = i == index ? members.back() : *(members.begin() + static_cast<std::ptrdiff_t>(i));
      reordered.emplace_back(member.first, std::move(member.second));
    }
    members = std::move(reordered);
  }
}

}  // namespace

// Works on replies alone and says whether the message was altered. Arguments may be an object or a
// JSON text holding one, and both forms are handled.
bool redact_message(StoredMessage& message) {
  auto* reply = message.assistant();
  if (reply == nullptr) return false;
  bool changed = false;
  for (Block& b : reply->content) {
    auto* call = b.as_tool_call();
    if (call == nullptr || call->name != "open_response") continue;
    if (call->arguments.is_object()) {
      changed |= swap_remove(call->arguments, "modelAnswer");
    } else if (call->arguments.is_string()) {
      auto parsed = core::parse_json(detail::str(call->arguments));
      if (parsed && parsed->is_object()) {
        swap_remove(*parsed, "modelAnswer");
        // The text gives way to the parsed object even when it held no model answer, so this is a
        // change whatever swap_remove returned.
        call->arguments = std::move(*parsed);
        changed = true;
      }
    }
  }
  return changed;
}

void learner_view(SessionRecord& record) {
  for (auto& m : record.messages) redact_message(m);
}

}  // namespace open_response
}  // namespace veltrani::store
