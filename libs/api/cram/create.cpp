/*
 * Covers the work around generating a cram sheet: reading the request's fields, preparing the
 * model's input, and turning the outcome into a stored record or an error. The parsed exam id and
 * minutes go into the preparation, which loads the map, picks facts and admits an engine. What it
 * returns carries all that the record needs later, so the sheet is built without loading the map
 * again. Failures before generation come back as API errors, and a failed generation becomes a
 * 502.
 */
#include "api/cram/create.h"

#include "api/cram/candidates.h"
#include "api/review/live.h"
#include "api/review/request.h"
#include "api/state.h"
#include "api/turns/admission.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "store/cram/select.h"
#include "store/review/dates.h"

namespace veltrani::api::cram {
namespace {

constexpr std::string_view kTarget = "veltrani_api::cram";

}  // namespace

// A missing or null field succeeds with no exam. " e1 " gives "e1", while a blank string or
// another type falls through to the 400.
std::expected<std::optional<std::string>, ApiError> parse_exam_id(const core::Json& body) {
  const core::Json* value = review::member(body, "examId");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) {
    std::string id(core::utf8::trim(value->get_ref<const std::string&>()));
    if (!id.empty()) return id;
  }
  return std::unexpected(ApiError::message(400, "examId must be a string when given"));
}

std::expected<std::uint8_t, ApiError> parse_minutes(const core::Json& body) {
  const core::Json* value = review::member(body, "minutes");
  if (value == nullptr || value->is_null()) return std::uint8_t{10};
  // A fraction or an exponent makes the number a float ("5.0", "1e1").
  if (value->is_number_integer()) {
    // Just 5 and 10 pass, so the narrowing cast cannot lose anything; 7 or "5" ends in the error
    // below.
    auto n = core::json::as_u64(*value);
    if (n && (*n == 5 || *n == 10)) return static_cast<std::uint8_t>(*n);
  }
  return std::unexpected(ApiError::coded(400, "bad_minutes", "minutes must be 5 or 10"));
}

std::string sheet_title(const store::Exam* exam, std::int64_t now, const store::DayZone& zone) {
  return "Cram sheet \u2014 " + (exam != nullptr ? exam->name : store::review::short_date(zone, now));
}

core::Json spend_json(const agents::cram::CramUsage& tally) {
  core::Json out = core::Json::object();
  out["inputTokens"] = tally.input_tokens;
  out["outputTokens"] = tally.output_tokens;
  // An unknown cost is sent as null, which keeps it distinct from a cost of zero.
  out["costUsd"] = tally.cost_usd ? core::Json(*tally.cost_usd) : core::Json(nullptr);
  return out;
}

std::optional<std::string> subscription_label(std::string_view provider) {
  if (provider == "claude-cli") return "Claude CLI";
  if (provider == "chatgpt-subscription") return "ChatGPT";
  return std::nullopt;
}

// One clock reading serves the sync, the title and the record. The checks run from scope to
// engine, and the first failure ends the call.
std::expected<Prepared, ApiError> prepare(AppState& state, const std::optional<std::string>& exam_id,
                                          std::uint8_t minutes) {
  const std::int64_t now = review::now_ms(state);
  auto live = review::Live::load(state);
  if (!live) return std::unexpected(std::move(live.error()));
  auto doc = review::sync(state, *live, now);
  if (!doc) return std::unexpected(std::move(doc.error()));

  // Points into the exams of the loaded doc, so the doc must stay alive and unchanged until the
  // title is made. Null means the whole map.
  const store::Exam* exam = nullptr;
  if (exam_id) {
    for (const auto& e : doc->exams) {
      if (e.id == *exam_id) {
        exam = &e;
        break;
      }
    }
    if (exam == nullptr) return std::unexpected(ApiError::coded(404, "not_found", "unknown exam"));
  }

  auto found = candidates(*live, *doc, exam);
  auto picks = store::cram::select(found.candidates, found.chains, store::cram::pick_budget(minutes));
  if (picks.empty()) {
    return std::unexpected(ApiError::coded(409, "nothing_to_cram", "there are no facts in this scope to cram yet"));
  }
  // Comes after the check for empty picks, so a scope with no facts gets its 409 without an engine
  // being admitted.
  auto admitted = admit_strong(state, std::nullopt, EnginePurpose::Conversation);
  if (!admitted) return std::unexpected(std::move(admitted.error()));

  Prepared out;
  out.request = request(*live, found.candidates, picks, exam, minutes);
  auto id = review::mint("cram");
  if (!id) return std::unexpected(std::move(id.error()));
  out.sheet_id = std::move(*id);
  out.title = sheet_title(exam, now, state.review->zone());
  out.exam_id = exam_id;
  out.minutes = minutes;
  out.now = now;
  // The ids of all picks in pick order, kept here because the record is made later from this
  // struct alone.
  for (const auto& p : picks) out.source_node_ids.push_back(p.id);
  out.provider = std::move(admitted->provider);
  out.engine = std::move(admitted->engine);
  return out;
}

store::CramSheet record(const Prepared& prepared, const agents::cram::CramSheet& generated) {
  store::CramSheet sheet;
  sheet.id = prepared.sheet_id;
  sheet.exam_id = prepared.exam_id;
  sheet.title = prepared.title;
  sheet.minutes = prepared.minutes;
  // The time taken during preparation, not the moment the model finished.
  sheet.created_at = store::review::iso(prepared.now);
  sheet.sheet_markdown = agents::cram::assemble_markdown(prepared.title, generated.sections);
  for (const auto& s : generated.sections) sheet.sections.push_back({s.heading, s.node_ids});
  std::size_t n = 0;
  for (const auto& d : generated.drill) {
    // Drill ids are numbered in the generated order from "d1", so they are unique only within one
    // sheet.
    sheet.drill.push_back({"d" + std::to_string(++n), d.node_id, d.prompt, d.answer});
  }
  sheet.usage.input_tokens = generated.usage.input_tokens;
  sheet.usage.output_tokens = generated.usage.output_tokens;
  sheet.usage.cost_usd = generated.usage.cost_usd;
  // The label is set only when no cost was reported, and stays empty for a provider outside the
  // two known ones.
  if (!sheet.usage.cost_usd) sheet.usage.subscription = subscription_label(prepared.provider);
  sheet.source_node_ids = prepared.source_node_ids;
  return sheet;
}

ApiError generation_failed(const agents::cram::CramFailure& failure) {
  logging::info(kTarget, "cram sheet generation failed: " + failure.message,
                {{"calls", failure.usage.calls},
                 {"input_tokens", failure.usage.input_tokens},
                 {"output_tokens", failure.usage.output_tokens}});
  ApiError error = ApiError::coded(502, "cram_failed", "the cram sheet could not be written: " + failure.message);
  // Added after the error is built, because the calls made before the failure may already have
  // used tokens and the client should see that spend.
  error.body["usage"] = spend_json(failure.usage);
  return error;
}

}  // namespace veltrani::api::cram
