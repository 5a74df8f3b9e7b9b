// Making a cram sheet, around the one model conversation that writes it:
// reading the request, choosing the facts (in the review document brought
// up to date with the map), admitting the learner's strong model, and
// turning the model's sheet into the stored record. The conversation itself
// is agents::cram::generate; the route runs it between `prepare` and
// `record`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/cram.h"
#include "api/error.h"
#include "core/json.h"
#include "engine/engine.h"
#include "store/cram/sheet.h"
#include "store/review/doc.h"
#include "store/review/zone.h"

namespace veltrani::api {

class AppState;

namespace cram {

// Absent or null: no exam. A text not blank once trimmed: that text,
// trimmed. Anything else: 400 "examId must be a string when given".
std::expected<std::optional<std::string>, ApiError> parse_exam_id(const core::Json& body);
// Absent or null: 10. The plain integers 5 and 10 (no fraction, no
// exponent): themselves. Anything else: 400 "bad_minutes".
std::expected<std::uint8_t, ApiError> parse_minutes(const core::Json& body);

// "Cram sheet — " and the exam's name, or the local short date of `now`.
std::string sheet_title(const store::Exam* exam, std::int64_t now, const store::DayZone& zone);
// {"inputTokens", "outputTokens", "costUsd" (null when unknown)}.
core::Json spend_json(const agents::cram::CramUsage& tally);
// "Claude CLI" and "ChatGPT" for the two subscription providers.
std::optional<std::string> subscription_label(std::string_view provider);

// Everything the conversation needs, and what the record keeps of it.
struct Prepared {
  std::string sheet_id;
  std::string title;
  std::optional<std::string> exam_id;
  std::uint8_t minutes = 10;
  std::int64_t now = 0;
  std::vector<std::string> source_node_ids;  // the picks, in pick order
  std::string provider;                      // of the admitted model
  std::shared_ptr<engine::Engine> engine;
  agents::cram::CramRequest request;
};

// The steps before the model, in order: the live map and the synced review
// document, the exam, the picks (409 "nothing_to_cram" without any), the
// admission, the prompt's input, the sheet's id and title. File work: run it
// on the blocking pool.
std::expected<Prepared, ApiError> prepare(AppState& state, const std::optional<std::string>& exam_id,
                                          std::uint8_t minutes);

// The stored record of a generated sheet.
store::CramSheet record(const Prepared& prepared, const agents::cram::CramSheet& generated);

// 502 "cram_failed" with the spend of the calls that answered; logged.
ApiError generation_failed(const agents::cram::CramFailure& failure);

}  // namespace cram
}  // namespace veltrani::api
