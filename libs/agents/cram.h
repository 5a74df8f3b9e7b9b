// Cram sheets: the single page a student reads in the last five or ten
// minutes before an exam, with a few drill questions, written by one model
// from facts of the student's knowledge map. This module owns the model's
// input, the JSON reply it must give and how that is read, the word budget
// (300 words for five minutes, 550 for ten), the retry conversation and
// the sheet's Markdown.
//
// A sheet costs at most two calls: an unusable reply is answered once with
// a correction, a sheet over the budget is sent back once with its word
// count, and a second sheet over the budget is cut down line by line from
// its longest section rather than rejected. Every section of a result has
// a heading and Markdown, every node id is one of the request's facts, and
// there are at most 10 drill items. Everything but `generate` is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "platform/rt/task.h"

namespace veltrani::agents::cram {

// One fact of the knowledge map; the model cites it by `id`.
struct CramFact {
  std::string id;
  std::string name;
  std::string statement;
  std::vector<std::string> why;  // "shaky", "confusing", "weak in review", ...
  std::optional<std::string> discipline;
};

// An argument chain among the facts, by node id.
struct CramLink {
  std::vector<std::string> premises;
  std::string conclusion;
  std::string relation;  // "entails", "supports", "contradicts", "respondsTo", ...
  std::optional<std::string> attribution;
};

struct Exam {
  std::string name;
  std::string date;  // as stored with the exam
};

struct CramRequest {
  std::vector<CramFact> facts;
  std::vector<CramLink> links;
  std::optional<Exam> exam;
  std::uint8_t minutes = 5;  // 5 or 10
};

struct SheetSection {
  std::string heading;                // not empty
  std::string markdown;               // not empty, without its heading
  std::vector<std::string> node_ids;  // fact ids, no repeats
  bool operator==(const SheetSection&) const = default;
};

struct DrillDraft {
  std::string node_id;
  std::string prompt;
  std::string answer;
  bool operator==(const DrillDraft&) const = default;
};

struct ParsedSheet {
  std::vector<SheetSection> sections;  // at least one
  std::vector<DrillDraft> drill;       // at most 10
};

// The usage of all calls that returned a reply.
struct CramUsage {
  std::uint64_t input_tokens = 0;  // input plus cache reads and writes
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;  // only when every reply reported a cost
  std::uint32_t calls = 0;
  bool operator==(const CramUsage&) const = default;
};

struct CramSheet {
  std::vector<SheetSection> sections;
  std::vector<DrillDraft> drill;
  CramUsage usage;
  bool trimmed = false;  // cut down to the budget after the retry
};

struct CramFailure {
  std::string message;
  CramUsage usage;
};

inline constexpr std::string_view kWatchOut = "Watch out";
inline constexpr std::string_view kUnusable = "the model did not return a usable cram sheet";

// 300 words below six minutes, else 550.
std::size_t word_budget(std::uint8_t minutes);

std::string system_prompt(std::uint8_t minutes, std::size_t budget);
std::string user_message(const CramRequest& request);

// The sheet in the reply's outermost braces, or none when no valid section
// is left; invalid sections, node ids and drill items are dropped one by
// one.
std::optional<ParsedSheet> parse_answer(std::string_view answer, std::span<const std::string> known_ids);

// Runs of characters that are not White_Space.
std::size_t word_count(std::string_view text);
// Headings and Markdown of every section.
std::size_t sheet_words(std::span<const SheetSection> sections);

// Drops the last non-blank line of the wordiest section not headed "Watch
// out" (the later one of a tie) until the sheet fits; a section left blank
// goes. May return an empty list.
std::vector<SheetSection> trim_to_cap(std::vector<SheetSection> sections, std::size_t budget);

std::string assemble_markdown(std::string_view title, std::span<const SheetSection> sections);

// The sheet id goes into each request; `cancel` ends the call in flight
// (the engine's aborted failure) and with it the generation.
rt::Task<std::expected<CramSheet, CramFailure>> generate(std::shared_ptr<engine::Engine> engine, std::string sheet_id,
                                                         CramRequest request,
                                                         rt::CancellationToken cancel = rt::CancellationToken());

}  // namespace veltrani::agents::cram
