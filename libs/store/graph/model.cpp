/*
 * Turns the graph's log records into JSON objects and back: nodes, chains, their provenance
 * points, and the checkpoint and coverage rows. Reading goes through `read_members`, which hands a
 * known key's value to a callback by the key's position in a `kKeys` table; `require` then checks
 * that the mandatory positions were seen. An error is handed up as text and the half-filled record
 * is dropped. Some optional values are read leniently, so that a bad one costs the value and not
 * the line. Members filed in `extra` on reading are appended again on writing.
 */
#include "store/graph/model.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "store/subjects/subject.h"
#include "store/graph/record_json.h"

namespace veltrani::store {
namespace {

using record_json::read_members;
using record_json::require;

// A word's position is the numeric value of its `Relation`: `relation_word` indexes by the enum
// and `lenient_relation` casts the index back, so "contradicts" stands for value 2 both ways.
// Reordering one side alone would change the meaning of stored chains. When kRelationCount grows,
// the new word must be added here, or its slot holds an empty word that an empty string would
// match.
constexpr std::array<std::string_view, kRelationCount> kRelationWords = {"entails", "supports", "contradicts",
                                                                         "respondsTo"};

// Replaces what `out` held. One bad point fails the whole list and leaves the points before it in
// `out`, so a caller must drop its record on error.
std::expected<void, std::string> read_provenance(const core::Json& v, std::vector<ProvenancePoint>& out) {
  if (!v.is_array()) return std::unexpected(core::json::invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    auto point = ProvenancePoint::from_json(item);
    if (!point) return std::unexpected(std::move(point.error()));
    out.push_back(std::move(*point));
  }
  return {};
}

core::Json string_array(const std::vector<std::string>& items) {
  core::Json out = core::Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

core::Json provenance_array(const std::vector<ProvenancePoint>& points) {
  core::Json out = core::Json::array();
  for (const auto& p : points) out.push_back(to_json(p));
  return out;
}

// Tolerated values: anything but a non-empty trimmed string reads as nothing.
std::optional<std::string> lenient_topic(const core::Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view trimmed = core::utf8::trim(v.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A value of another type reads as nothing instead of failing the line; a string gets the same
// trimming and cut as in `clean_attribution`.
std::optional<std::string> lenient_attribution(const core::Json& v) {
  if (!v.is_string()) return std::nullopt;
  return model::clean_attribution(v.get_ref<const std::string&>());
}

}  // namespace

// The index is not checked, so the value must be below kRelationCount. The view shows a string
// literal and stays valid for the whole run.
std::string_view relation_word(Relation relation) { return kRelationWords[static_cast<std::size_t>(relation)]; }

std::expected<ProvenancePoint, std::string> ProvenancePoint::from_json(const core::Json& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"chatId", "messageId"};
  ProvenancePoint out;
  // With `nullptr` in place of an `extra`, a point has nowhere to keep other members, and
  // `to_json` writes back just these two.
  auto seen = read_members(value, "struct ProvenancePoint", kKeys, nullptr,
                           [&](std::size_t i, const core::Json& v) -> std::expected<void, std::string> {
                             return record_json::read_string(v, i == 0 ? out.chat_id : out.message_id);
                           });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Only chatId is mandatory. A point without messageId keeps the member's default, and `to_json`
  // then writes the key all the same.
  if (auto ok = require(*seen, kKeys, {0}); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

core::Json to_json(const ProvenancePoint& point) {
  core::Json out = core::Json::object();
  out["chatId"] = point.chat_id;
  out["messageId"] = point.message_id;
  return out;
}

std::expected<NodeLine, std::string> NodeLine::from_json(const core::Json& value) {
  // The order is a contract: the `case` numbers and the list given to `require` are positions in
  // this table, so a key put in the middle shifts both.
  static constexpr std::array<std::string_view, 7> kKeys = {"id",         "name",       "statement", "aliases",
                                                            "createdAt",  "provenance", "discipline"};
  NodeLine out;
  auto seen = read_members(value, "struct NodeLine", kKeys, &out.extra,
                           [&](std::size_t i, const core::Json& v) -> std::expected<void, std::string> {
                             switch (i) {
                               case 0: return record_json::read_string(v, out.id);
                               case 1: return record_json::read_string(v, out.name);
                               case 2: return record_json::read_string(v, out.statement);
                               case 3: return record_json::read_string_list(v, out.aliases);
                               case 4: return record_json::read_opt_string(v, out.created_at);
                               case 5: return read_provenance(v, out.provenance);
                               // Position 6, discipline. There is no error path here: the value is
                               // taken as `discipline_from_value` gives it, and the line reads on.
                               default: out.discipline = subject::discipline_from_value(v); return {};
                             }
                           });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto ok = require(*seen, kKeys, {0, 1, 2}); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

core::Json to_json(const NodeLine& line) {
  core::Json out = core::Json::object();
  out["id"] = line.id;
  out["name"] = line.name;
  out["statement"] = line.statement;
  // Lists are written even when empty, while an unset optional leaves its key out altogether.
  out["aliases"] = string_array(line.aliases);
  if (line.created_at) out["createdAt"] = *line.created_at;
  out["provenance"] = provenance_array(line.provenance);
  if (line.discipline) out["discipline"] = *line.discipline;
  record_json::append_extra(out, line.extra);
  return out;
}

std::expected<ChainLine, std::string> ChainLine::from_json(const core::Json& value) {
  static constexpr std::array<std::string_view, 8> kKeys = {"id",        "premises", "conclusion", "provenance",
                                                            "createdAt", "topic",    "relation",   "attribution"};
  ChainLine out;
  auto seen = read_members(value, "struct ChainLine", kKeys, &out.extra,
                           [&](std::size_t i, const core::Json& v) -> std::expected<void, std::string> {
                             switch (i) {
                               case 0: return record_json::read_string(v, out.id);
                               case 1: return record_json::read_string_list(v, out.premises);
                               case 2: return record_json::read_string(v, out.conclusion);
                               case 3: return read_provenance(v, out.provenance);
                               case 4: return record_json::read_opt_string(v, out.created_at);
                               case 5: out.topic = lenient_topic(v); return {};
                               // Stricter than topic and attribution: an unknown relation fails
                               // the line, since falling back to Entails would turn, say, a
                               // contradiction into an entailment.
                               case 6: {
                                 auto r = model::lenient_relation(v);
                                 if (!r) return std::unexpected(std::move(r.error()));
                                 out.relation = *r;
                                 return {};
                               }
                               default: out.attribution = lenient_attribution(v); return {};
                             }
                           });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto ok = require(*seen, kKeys, {0, 1, 2}); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

core::Json to_json(const ChainLine& line) {
  core::Json out = core::Json::object();
  out["id"] = line.id;
  out["premises"] = string_array(line.premises);
  out["conclusion"] = line.conclusion;
  out["provenance"] = provenance_array(line.provenance);
  if (line.created_at) out["createdAt"] = *line.created_at;
  if (line.topic) out["topic"] = *line.topic;
  // Entails is left implicit. Reading such a line back relies on `ChainLine` starting out with
  // that same relation.
  if (line.relation != Relation::Entails) out["relation"] = std::string(relation_word(line.relation));
  if (line.attribution) out["attribution"] = *line.attribution;
  record_json::append_extra(out, line.extra);
  return out;
}

std::expected<CheckpointRow, std::string> CheckpointRow::from_json(const core::Json& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"chatId", "foldedAt"};
  CheckpointRow out;
  auto seen = read_members(value, "struct CheckpointRow", kKeys, &out.extra,
                           [&](std::size_t i, const core::Json& v) -> std::expected<void, std::string> {
                             return record_json::read_string(v, i == 0 ? out.chat_id : out.folded_at);
                           });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto ok = require(*seen, kKeys, {0, 1}); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

core::Json to_json(const CheckpointRow& row) {
  core::Json out = core::Json::object();
  out["chatId"] = row.chat_id;
  out["foldedAt"] = row.folded_at;
  record_json::append_extra(out, row.extra);
  return out;
}

std::expected<CoverageRow, std::string> CoverageRow::from_json(const core::Json& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"chatId", "fp", "tokens", "foldedAt"};
  CoverageRow out;
  auto seen = read_members(value, "struct CoverageRow", kKeys, &out.extra,
                           [&](std::size_t i, const core::Json& v) -> std::expected<void, std::string> {
                             switch (i) {
                               case 0: return record_json::read_string(v, out.chat_id);
                               case 1: return record_json::read_string(v, out.fp);
                               case 2: {
                                 auto n = core::json::as_u64(v);
                                 if (!n) return std::unexpected(std::move(n.error()));
                                 out.tokens = *n;
                                 return {};
                               }
                               default: return record_json::read_string(v, out.folded_at);
                             }
                           });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Position 2, tokens, is not mandatory; when the key is there, though, a value that `as_u64`
  // refuses fails the row.
  if (auto ok = require(*seen, kKeys, {0, 1, 3}); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

core::Json to_json(const CoverageRow& row) {
  core::Json out = core::Json::object();
  out["chatId"] = row.chat_id;
  out["fp"] = row.fp;
  out["tokens"] = row.tokens;
  out["foldedAt"] = row.folded_at;
  record_json::append_extra(out, row.extra);
  return out;
}

namespace model {

// Gives the text trimmed and cut to at most 80 characters, or nothing when only blanks were there.
std::optional<std::string> clean_attribution(std::string_view text) {
  std::string_view trimmed = core::utf8::trim(text);
  std::size_t pos = 0;
  // Counts decoded characters while `pos` moves in bytes, so the cut never splits a sequence: 100
  // two-byte letters stop at `pos` 160, after 80 of them.
  for (int kept = 0; kept < 80 && pos < trimmed.size(); ++kept) core::utf8::decode_next(trimmed, pos);
  // The cut may fall just behind a blank inside the text: 79 letters, a space and more letters
  // give `pos` 80, and trimming the end leaves 79.
  std::string_view cut = core::utf8::trim_end(trimmed.substr(0, pos));
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

// Lenient only towards null, which reads as Entails. Words must match exactly, so "Entails" or "
// entails" is an error.
std::expected<Relation, std::string> lenient_relation(const core::Json& value) {
  if (value.is_null()) return Relation::Entails;
  if (value.is_string()) {
    const auto& word = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kRelationWords.size(); ++i)
      if (kRelationWords[i] == word) return static_cast<Relation>(i);
    return std::unexpected("unknown chain relation `" + word + "`");
  }
  // Neither null nor a string: the value itself goes into the message, or "?" when it cannot be
  // dumped.
  auto text = core::dump_compact(value);
  return std::unexpected("unknown chain relation " + (text ? *text : std::string("?")));
}

}  // namespace model
}  // namespace veltrani::store
