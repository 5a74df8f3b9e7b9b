// CramSheet: one stored cram sheet (a short revision page with drill
// questions) as kept in "cram/{id}.json", and the two views the routes
// answer with.
//
// The file always carries all eleven keys in a fixed order. Reading is
// strict inside one file and lenient across files: `id` is required, every
// other key may be missing (its empty value), unknown keys are dropped, and
// a repeated key in any of the record's objects, a value of the wrong type
// (null for a text included), minutes outside 0..255 or a negative or
// fractional token count refuses the whole file. The error names the record
// that was expected ("a cram sheet", "a cram sheet section", ...).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace veltrani::store {

struct CramSection {
  std::string heading;
  std::vector<std::string> node_ids;
  friend bool operator==(const CramSection&, const CramSection&) = default;
};

struct DrillItem {
  std::string id;  // unique within the sheet: "d1", "d2", ...
  std::string node_id;
  std::string prompt;
  std::string answer;
  friend bool operator==(const DrillItem&, const DrillItem&) = default;
};

struct CramUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
  // The subscription plan that ran the calls, only when no cost is known.
  std::optional<std::string> subscription;
  friend bool operator==(const CramUsage&, const CramUsage&) = default;
};

struct CramSheet {
  std::string id;
  std::optional<std::string> exam_id;
  std::string title;
  std::uint8_t minutes = 0;
  std::string created_at;  // UTC ISO text; sheets are ordered by it
  std::string sheet_markdown;
  std::vector<CramSection> sections;
  std::vector<DrillItem> drill;
  CramUsage usage;
  std::vector<std::string> source_node_ids;
  // Drill id -> got it; the first outcome of each item only. Byte order.
  std::map<std::string, bool, std::less<>> drill_results;

  static std::expected<CramSheet, std::string> from_json(const core::Json& value);

  // id, examId, title, minutes, createdAt, sections, usage, sourceNodeIds.
  core::Json to_summary_value() const;
  // The summary's keys, then sheetMarkdown and drill.
  core::Json to_value() const;

  friend bool operator==(const CramSheet&, const CramSheet&) = default;
};

// The whole file: the summary's keys, sheetMarkdown, drill, drillResults in
// the record's order.
core::Json to_json(const CramSheet& sheet);
core::Json to_json(const CramUsage& usage);

}  // namespace veltrani::store
