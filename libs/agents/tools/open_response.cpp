/*
 * Poses open questions to the learner and grades the answers, with the turn's scope as the link
 * between the two tools. The posing tool first asks the scope whether a question is allowed at
 * all, then gathers every argument problem into one reply, and only then tells the scope that a
 * question is posed. The grading tool takes the awaiting answer from the scope, has the store
 * check the grade against that answer's rubric, and clears it once the grade holds. Defaults for
 * rubric and length are filled in by a separate function that edits the arguments in place, so the
 * tools themselves accept calls that leave both out.
 */
#include "agents/tools/open_response.h"

#include <fmt/format.h>

#include "agents/tools/question.h"
#include "core/utf8.h"
#include "store/session/open_response.h"

namespace veltrani::agents {
namespace {

using core::Json;

// An explicit null counts as left out, so a model that sends "rubric": null is treated like one
// that omits the key.
bool present(const Json* v) { return v != nullptr && !v->is_null(); }

// A value of another type counts as blank too, so a prompt of 3 is reported as empty. The type
// test must come before get_ref, which throws on a value that is not a string.
bool blank_text(const Json* v) {
  return v == nullptr || !v->is_string() || core::utf8::trim(v->get_ref<const std::string&>()).empty();
}

std::optional<store::ResponseKind> kind_of(const Json& args) {
  const Json* kind = find_member(args, "kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  return store::ResponseKind::parse(kind->get_ref<const std::string&>());
}

// A non-negative JSON integer (no fraction part, not negative).
std::optional<std::uint64_t> whole_number(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  if (v == nullptr) return std::nullopt;
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // one above the signed 64-bit range must not go through int64. The second branch takes
  // non-negative numbers stored as signed. 50.0 is a floating-point value and yields nothing.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Both bounds must be given. With a cap of 400, {50, 150} fits, while {0, 150}, {200, 100} and
// {50, 401} do not.
bool word_guide_fits(const Json& guide, std::uint64_t cap) {
  auto min = whole_number(guide, "min");
  auto max = whole_number(guide, "max");
  return min && max && *min >= 1 && *min <= *max && *max <= cap;
}

Json word_guide(std::uint64_t min, std::uint64_t max) {
  Json g = Json::object();
  g["min"] = min;
  g["max"] = max;
  return g;
}

using json_schema::described;
using json_schema::typed;

// For "short" and "essay" the result is a string schema whose "enum" array holds the two values in
// the order given.
Json enum_of(std::initializer_list<std::string_view> values) {
  Json e = Json::array();
  for (auto v : values) e.push_back(v);
  Json s = typed("string");
  s["enum"] = std::move(e);
  return s;
}

// Built from the inside out, a level first and the rubric list last, because each part is moved
// into the next and cannot be used afterwards. The limits here tell the model what to send; what a
// call really contains is checked in run through parse_rubric.
Json rubric_schema() {
  Json level_properties = Json::object();
  level_properties["label"] = typed("string");
  level_properties["descriptor"] = described(typed("string"), "What an answer at this level does.");
  Json levels = typed("array");
  levels["minItems"] = 2;
  levels["items"] = json_schema::object(std::move(level_properties), {"label", "descriptor"});
  levels["description"] = "Best level first.";

  Json criterion_properties = Json::object();
  criterion_properties["criterion"] = typed("string");
  criterion_properties["levels"] = std::move(levels);
  Json rubric = typed("array");
  rubric["maxItems"] = 5;
  rubric["items"] = json_schema::object(std::move(criterion_properties), {"criterion", "levels"});
  rubric["description"] =
      "What the answer is graded on. Omit for the session's default rubric; tailor with at most 5 criteria.";
  return rubric;
}

// The lengths and caps stated here appear again in the "kind" schema text, in the default guides
// of fill_defaults and in the cap test of run, so a change to one of them has to be made in each
// place.
constexpr std::string_view kIntro =
    "Pose one question the learner answers in their own words, graded against a rubric: `kind: \"short\"` for a "
    "short answer (about 50–150 words; hard cap 400) or `kind: \"essay\"` (about 300–1000 words; hard cap 2,000). Use "
    "it when the question is interpretive (a position to take and defend, a reading to argue, an explanation to "
    "build), and choose an essay when the learner asks for one or the topic is argumentative. ";

constexpr std::string_view kTeachSentence =
    "`nodeId` (optional) is the plan node the question is about, and `type` (optional, default `check`) its role: "
    "`predict` before a card's lecture, `check` after it.";

// Takes the place of the teach sentence and leaves out `type`, which the review form neither lists
// in its schema nor checks.
constexpr std::string_view kReviewSentence =
    "`nodeId` (optional) is the proposition id from the session context the answer exercises — in a review session, "
    "the item's id exactly.";

// Starts with a space because it is joined straight onto the teach or review sentence, and ends
// with a newline because the rendered example follows.
constexpr std::string_view kRubricParagraph =
    " `rubric` lists the criteria the answer is graded on, each with its levels from best to worst; omit it to use "
    "the session's default rubric, or tailor one with at most 5 criteria. `modelAnswer` is your PRIVATE reference: "
    "one defensible answer plus what any sound answer must include. The learner never sees it before the grade; "
    "after the grade it is revealed as what a strong answer would look like. `wordGuide` ({min, max}) overrides the "
    "default length to aim for. The learner's text, their confidence (how sure they are of their argument, 0–100) "
    "and their thinking come back as this call's result, to be graded in your next turn with `grade_response`. "
    "Posing ends the turn; one question per turn.\n\nExample call (ids here are illustrative — copy real ones):\n";

// Shows a minimal call: the required arguments plus a node id, with rubric and wordGuide left to
// their defaults. Only the teach form carries "type", and the id is shaped like a plan node there
// and like a proposition id in review.
Json example(bool review) {
  Json e = Json::object();
  if (!review) e["type"] = "check";
  e["nodeId"] = review ? "prop_8f2c" : "causes-of-the-revolution";
  e["kind"] = "short";
  e["prompt"] =
      "Historians still argue over whether the French Revolution was driven more by economic crisis or by new "
      "political ideas. Take a position and defend it with one piece of evidence.";
  e["modelAnswer"] =
      "One defensible answer: the fiscal crisis made reform unavoidable, but it was the new idea of popular "
      "sovereignty that turned reform into revolution: the Third Estate's claim in June 1789 to be the National "
      "Assembly was a political act that no bread price explains. A sound answer on either side must state a "
      "position, back it with accurate evidence (the debt and the 1788 harvest, or the Assembly's oath and the "
      "Declaration of the Rights of Man), explain how that evidence supports it, and answer the rival reading.";
  return e;
}

}  // namespace

namespace open_response {

bool fill_defaults(core::Json& arguments, std::uint8_t style) {
  // Indexing an array or a string by key would throw, so arguments that are not an object are left
  // as they are and reported as unchanged.
  if (!arguments.is_object()) return false;
  bool changed = false;
  const Json* rubric = find_member(arguments, "rubric");
  // Only an absent, null or empty-list rubric is replaced. One of the wrong type, such as a
  // string, stays in place so that run can report it to the model.
  if (rubric == nullptr || rubric->is_null() || (rubric->is_array() && rubric->empty())) {
    // The style is capped before the cast, so 7 becomes 2 and the enum gets a value from 0 to 2.
    // The assignment can replace the value that `rubric` points to, so the pointer must not be
    // read after this line.
    arguments["rubric"] = store::open_response::default_rubric(static_cast<store::RubricStyle>(std::min<int>(style, 2)));
    changed = true;
  }
  auto kind = kind_of(arguments);
  // The default length depends on the kind, so without a valid one no guide is added. A call with
  // the kind "poem" and no rubric still gets its rubric and returns true. A malformed wordGuide
  // counts as present and is left for run to reject.
  if (!kind || present(find_member(arguments, "wordGuide"))) return changed;
  arguments["wordGuide"] = kind->value == store::ResponseKind::Short ? word_guide(50, 150) : word_guide(300, 1000);
  return true;
}

}  // namespace open_response

// The one review flag picks the sentence and the example here and is then stored to steer the
// schema and the checks in run, so what the model reads and what the tool accepts stay in step.
std::shared_ptr<OpenResponseTool> OpenResponseTool::build(bool review, std::shared_ptr<TurnScope> scope,
                                                          std::shared_ptr<const TargetResolver> resolver) {
  std::string description = std::string(kIntro) + std::string(review ? kReviewSentence : kTeachSentence) +
                            std::string(kRubricParagraph) + render_example(example(review));
  return std::make_shared<OpenResponseTool>(std::move(description), std::move(scope), std::move(resolver), review);
}

// The flag at the end of each entry marks it as required, which holds for "kind", "prompt" and
// "modelAnswer". The rest may be omitted, and run accepts a call without them.
core::Json OpenResponseTool::input_schema() const {
  std::vector<SchemaEntry> entries;
  if (!review_) {
    entries.push_back({"type",
                       described(enum_of({"predict", "check"}),
                                 "The question's role: `predict` before a card's lecture (arrives open), `check` after "
                                 "it (arrives behind a 'Check your understanding' invitation). Default `check`."),
                       false});
  }
  entries.push_back({"nodeId",
                     described(typed("string"), review_ ? "The proposition id the answer exercises (optional; a review "
                                                          "item's id exactly)."
                                                        : "The plan node the question is about (optional)."),
                     false});
  entries.push_back({"kind",
                     described(enum_of({"short", "essay"}),
                               "short: about 50–150 words (cap 400). essay: about 300–1000 words (cap 2,000)."),
                     true});
  entries.push_back(
      {"prompt", described(typed("string"), "The question exactly as the learner sees it (markdown + LaTeX)."), true});
  entries.push_back({"rubric", rubric_schema(), false});
  entries.push_back({"modelAnswer",
                     described(typed("string"),
                               "PRIVATE: one defensible answer plus what any sound answer must include. Never shown "
                               "before grading; revealed after it."),
                     true});
  Json bounds = Json::object();
  bounds["min"] = typed("integer");
  bounds["max"] = typed("integer");
  entries.push_back({"wordGuide",
                     described(json_schema::object(std::move(bounds), {"min", "max"}),
                               "The length to aim for, in words (defaults by kind)."),
                     false});
  return object_schema_lenient(std::move(entries));
}

tools::ToolOutcome OpenResponseTool::run(const core::Json& args) {
  // The two refusals that depend on the state of the turn come before any look at the arguments,
  // since correcting the arguments would not help. The ungraded answer has to be settled first
  // because grading works on the single answer the scope holds.
  if (scope_->problem_active()) {
    return tools::ToolOutcome::error("A practice problem is active — conclude it before posing an open response.");
  }
  if (scope_->awaiting_grade()) {
    return tools::ToolOutcome::error(
        "The learner's last open response is still ungraded — grade it with grade_response first, then pose the next "
        "one.");
  }
  // Problems are collected instead of returned one by one, so the model can mend the whole call in
  // one retry.
  std::vector<std::string> errors;
  auto kind = kind_of(args);
  if (!kind) errors.emplace_back("kind must be \"short\" or \"essay\"");
  if (blank_text(find_member(args, "prompt"))) errors.emplace_back("prompt must not be empty");
  if (blank_text(find_member(args, "modelAnswer"))) {
    errors.emplace_back(
        "modelAnswer is required: commit one defensible answer and what a sound answer must include before the learner "
        "sees the question");
  }
  // Only the messages that parse_rubric adds to errors matter here; what it returns is not used.
  if (const Json* rubric = find_member(args, "rubric"); present(rubric)) {
    store::open_response::parse_rubric(*rubric, errors);
  }
  // Skipped when the kind is invalid, because the cap depends on it; the model then sees the kind
  // error alone. For an essay, {300, 2000} passes and {300, 2500} is refused.
  if (const Json* guide = find_member(args, "wordGuide"); present(guide) && kind) {
    const bool is_short = kind->value == store::ResponseKind::Short;
    const std::uint64_t cap = is_short ? 400 : 2000;
    if (!word_guide_fits(*guide, cap)) {
      // The doubled braces are fmt's escape and print as single ones, so the model reads {min,
      // max}.
      errors.push_back(fmt::format("wordGuide must be {{min, max}} with 1 ≤ min ≤ max ≤ {} (the {} cap), or omitted",
                                   cap, is_short ? "short" : "essay"));
    }
  }
  if (!review_) {
    const Json* type = find_member(args, "type");
    if (present(type) && !(type->is_string() && (*type == "predict" || *type == "check"))) {
      errors.emplace_back("type must be \"predict\" or \"check\" when given");
    }
  }
  // A nodeId that is not a string, or is blank after trimming, is treated as not given. The id is
  // a view into args and is valid only as long as they are.
  const Json* node = find_member(args, "nodeId");
  std::string_view id = node != nullptr && node->is_string() ? core::utf8::trim(node->get_ref<const std::string&>())
                                                             : std::string_view();
  // In review an id is checked only when there is a resolver; without one it passes unchecked,
  // because the branch below is for the teach form alone.
  if (!id.empty() && review_ && resolver_) {
    auto resolved = resolver_->resolve(id);
    if (!resolved) {
      errors.push_back(
          fmt::format("unknown nodeId `{}` — use a proposition id from the session context, or omit nodeId", id));
    } else if (*resolved != id) {
      // The resolver can answer with a different id than the one asked for. The arguments are
      // const here, so the call is not corrected in place; the message names the exact id for the
      // model to send again.
      errors.push_back(fmt::format("nodeId must be the proposition id exactly — use `{}`", *resolved));
    }
  } else if (!id.empty() && !review_) {
    auto tree = scope_->tree();
    if (!tree) {
      errors.emplace_back("no plan map exists yet — omit nodeId, or author the plan first");
    } else if (!tree->has_node(id)) {
      // At most five ids are listed, to keep the message short: a plan of twelve nodes shows the
      // first five.
      auto ids = tree->node_ids();
      if (ids.size() > 5) ids.resize(5);
      errors.push_back(fmt::format(
          "nodeId `{}` matches no node of the current plan; valid ids include {} — copy one exactly, or omit nodeId", id,
          fmt::join(ids, ", ")));
    }
  }
  if (!errors.empty()) return invalid(name(), errors);

  // Comes after every check, so a call turned down for its arguments does not count as the turn's
  // question and can be sent again. Any verdict other than Posed means that the model gets the
  // already-asked reply.
  if (scope_->pose_question(false) != PoseVerdict::Posed) return already_asked();
  Json details = Json::object();
  details["posed"] = true;
  return tools::ToolOutcome::text(std::string(kQuestionPosedText)).with_details(std::move(details));
}

// The verdict rules told to the model here matter in run: the store's check settles the final
// verdict, and the model is told when it differs from its own.
std::string GradeResponseTool::description() const {
  return "Grade the learner's most recent open response against its rubric. Give every rubric criterion exactly "
         "once, with a level label copied from that criterion. Grade the reasoning the answer actually gives, not "
         "agreement with your model answer: a different position that is accurate, supported and reasoned meets the "
         "criteria. Feedback is specific: quote or point to the learner's own words, and say what earned the level "
         "and what the next level up needs. Rate each criterion by its level descriptors, not by your overall "
         "impression: a level cannot be the top one when your feedback says something is missing that the top "
         "descriptor requires. `overall` is `good` when the answer does what the question asks with at most minor "
         "gaps, `partial` when its core is sound but a criterion has a real gap, and `miss` when the core is wrong, "
         "unsupported or off the question. 'Not sure' or an empty answer is a miss, and then Repair. A criterion at "
         "its lowest level rules out `good`, and every criterion there is a miss. `summary` is the one or two "
         "sentences the learner reads first. Grade what they wrote; never round up.";
}

// Rubrics vary from question to question, so criterion names and level labels are plain strings in
// the schema, and the match with the real rubric is checked in run.
core::Json GradeResponseTool::input_schema() const {
  Json properties = Json::object();
  properties["criterion"] = described(typed("string"), "A rubric criterion, copied exactly.");
  properties["level"] = described(typed("string"), "One of that criterion's level labels, copied exactly.");
  properties["feedback"] = described(typed("string"), "Specific feedback that quotes or points to the learner's words.");
  Json criteria = typed("array");
  criteria["items"] = json_schema::object(std::move(properties), {"criterion", "level", "feedback"});
  criteria["description"] = "One entry per rubric criterion, each exactly once.";
  return object_schema_lenient({
      {"criteria", std::move(criteria), true},
      {"summary", described(typed("string"), "One or two sentences the learner reads first."), true},
      {"overall",
       described(enum_of({"good", "partial", "miss"}),
                 "good, partial or miss — it sets when this idea comes back in review."),
       true},
  });
}

tools::ToolOutcome GradeResponseTool::run(const core::Json& args) {
  auto awaiting = scope_->awaiting_grade();
  if (!awaiting) {
    return tools::ToolOutcome::error(
        "No answered open response is waiting for a grade — grade_response follows the learner's answer to "
        "open_response.");
  }
  // The outcome is kept and not acted on yet, because an empty criteria list has to be refused
  // even when this check passes, and its errors are merged into that refusal when it fails.
  auto grade = store::open_response::validate_grade(args, awaiting->criteria, awaiting->dont_know);

  // The store's check lets an empty list through as a grade without
  // criteria; the learner would see no table, so it is refused here like
  // any list that leaves criteria out (no entry texts can precede it).
  const Json* given = find_member(args, "criteria");
  Json entries = given != nullptr ? *given : Json();
  // The list may also arrive as JSON text inside a string, so "[]" counts as an empty list as
  // well. Text that does not parse becomes null, skips the test below and is left to the store's
  // verdict.
  if (entries.is_string()) entries = core::parse_json(core::utf8::trim(entries.get_ref<const std::string&>())).value_or(Json());
  // A rubric without criteria has nothing to leave out, so an empty list is not refused for it
  // here.
  if (entries.is_array() && entries.empty() && !awaiting->criteria.empty()) {
    std::string names;
    // Criteria named A and B give `A`, `B`: the first name gets only an opening backtick, later
    // ones a comma and a space before it.
    for (const auto& c : awaiting->criteria) names += (names.empty() ? "`" : ", `") + c.name + "`";
    std::vector<std::string> errors = grade ? std::vector<std::string>() : grade.error();
    // The missing criteria go first, ahead of whatever else the store found, such as problems with
    // the other arguments.
    errors.insert(errors.begin(), "criteria missing from the grade: " + names);
    return invalid(name(), errors);
  }
  if (!grade) return invalid(name(), grade.error());

  // Runs only once the grade has passed, so after a refused one the answer is still waiting and
  // the model can try again. The details below still read `awaiting`, so it must not refer to data
  // that this call removes.
  scope_->clear_awaiting_grade();
  std::string text =
      "Graded. The learner now sees each criterion's level and feedback, your summary, and — behind a disclosure — "
      "your model answer. Do not restate the table in prose. After a miss, Repair: name where the reasoning broke and "
      "rebuild that step from what the learner already holds; otherwise continue.";
  // Compares the verdict as sent, trimmed, with the one the store settled on. If the model sent
  // "good" and the result is "partial", the added sentence tells it so, and it does not go on from
  // a verdict the learner will not see.
  if (trimmed_text(args, "overall") != grade->overall) {
    text += fmt::format(" The overall verdict was set to `{}` to match the levels you gave.", grade->overall);
  }
  Json details = Json::object();
  details["ok"] = true;
  // Ties the grade to the call that posed the question, since the two happen in different turns.
  // The rubric and model answer also come from the awaiting entry, not from this call's arguments.
  details["forCallId"] = awaiting->call_id;
  details["criteria"] = grade->criteria_value();
  details["overall"] = grade->overall;
  details["summary"] = grade->summary;
  details["rubric"] = awaiting->rubric;
  details["modelAnswer"] = awaiting->model_answer;
  // The key is left out, not set to null, when the question named no node.
  if (awaiting->node_id) details["nodeId"] = *awaiting->node_id;
  return tools::ToolOutcome::text(std::move(text)).with_details(std::move(details));
}

}  // namespace veltrani::agents
