// The folded map: node lines folded by id, chain lines by chain key. Every
// line of the two largest logs passes through here, and a person waits on
// the read, so it goes in four steps, three of them on a few threads:
//   1. the whole log is read into memory (LogText), part by part;
//   2. each part's lines become records of views into that text, with
//      their key's hash;
//   3. one pass in log order gives each line its entry, numbered by first
//      occurrence (the only step that must see every line in order);
//   4. the entries are built from their lines, a share of entries per
//      thread, each list sized once and no text copied but into the result.
#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/graph/format.h"
#include "store/graph/hash_slots.h"
#include "store/graph/line_reader.h"
#include "store/graph/log_text.h"
#include "core/parallel.h"
#include "store/graph/store.h"

namespace veltrani::store {
namespace {

using PointView = std::pair<std::string_view, std::string_view>;  // chat id, message id

std::uint64_t point_hash(const PointView& point) { return hash_combine(text_hash(point.first), text_hash(point.second)); }
std::uint64_t item_hash(std::string_view text) { return text_hash(text); }
std::uint64_t item_hash(const PointView& point) { return point_hash(point); }

// An entry's alias or point list: the first line's items as they are
// (repeats kept), then each later item not yet in the list. A linear scan
// while the list is short, an index once it grows (hub nodes gather
// thousands of points), so the many short lists cost nothing.
template <typename T>
class UniqueTail {
 public:
  explicit UniqueTail(std::vector<T>& list) : list_(list) {}

  void add(const T& item) {
    if (list_.size() < kIndexFrom) {
      if (std::ranges::find(list_, item) == list_.end()) list_.push_back(item);
      return;
    }
    // A list may hold repeats (the first line's own are kept): each is filed.
    for (; indexed_ < list_.size(); ++indexed_)
      index_.emplace(item_hash(list_[indexed_]), indexed_, [](std::uint32_t) { return false; });
    const auto same = [&](std::uint32_t at) { return list_[at] == item; };
    if (index_.emplace(item_hash(item), indexed_, same).second) {
      list_.push_back(item);
      ++indexed_;
    }
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  std::vector<T>& list_;
  HashSlots index_;
  std::uint32_t indexed_ = 0;
};

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::vector<ProvenancePoint> owned(std::span<const PointView> points) {
  std::vector<ProvenancePoint> out;
  out.reserve(points.size());
  for (const auto& [chat, message] : points) out.push_back({std::string(chat), std::string(message)});
  return out;
}

// Each entry's records, in log order: entry i has lines[starts[i]] up to
// lines[starts[i + 1]].
template <typename Record>
struct Grouped {
  std::vector<const Record*> lines;
  std::vector<std::uint32_t> starts;

  std::size_t size() const { return starts.size() - 1; }
  std::span<const Record* const> operator[](std::size_t i) const {
    return std::span(lines).subspan(starts[i], starts[i + 1] - starts[i]);
  }
};

// What an entry is known by, fetched ahead of its comparison.
void prefetch_key(std::string_view key) { __builtin_prefetch(key.data()); }
void prefetch_key(const auto* record) { __builtin_prefetch(record); }

// Step 3 over the records of every part, in log order: numbers each
// record's entry by first occurrence and groups the records by entry.
// `key(record)` is what an entry is known by (kept side by side, so that a
// look up touches no record but the line's own) and `same(key, record)`
// whether the record is of that entry.
template <typename Record, typename Part>
Grouped<Record> group_by_entry(const std::vector<Part>& parts, auto&& key, auto&& same) {
  std::size_t lines = 0;
  for (const Part& part : parts) lines += part.records.size();
  HashSlots slots;
  slots.reserve(lines / 2);
  std::vector<decltype(key(parts.front().records.front()))> keys;  // per entry, of the line that opened it
  std::vector<std::uint32_t> entry(lines);
  std::size_t line = 0;
  // The look ups miss the cache: the slot of a line some lines ahead is
  // fetched, and a few lines ahead the line's key and that of the entry
  // its slot likely holds.
  constexpr std::size_t kSlotAhead = 16, kKeyAhead = 8;
  for (const Part& part : parts) {
    const std::size_t count = part.records.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kSlotAhead < count) slots.prefetch(part.records[i + kSlotAhead].hash);
      if (i + kKeyAhead < count) {
        const Record& ahead = part.records[i + kKeyAhead];
        prefetch_key(key(ahead));
        if (const std::uint32_t* at = slots.guess(ahead.hash); at && *at < keys.size()) prefetch_key(keys[*at]);
      }
      const Record& record = part.records[i];
      const auto check = [&](std::uint32_t at) { return same(keys[at], record); };
      const auto [at, added] = slots.emplace(record.hash, static_cast<std::uint32_t>(keys.size()), check);
      if (added) keys.push_back(key(record));
      entry[line++] = at;
    }
  }
  Grouped<Record> out;
  out.starts.assign(keys.size() + 1, 0);
  for (const std::uint32_t at : entry) ++out.starts[at + 1];
  for (std::size_t i = 1; i < out.starts.size(); ++i) out.starts[i] += out.starts[i - 1];
  out.lines.resize(lines);
  std::vector<std::uint32_t> next(out.starts.begin(), out.starts.end() - 1);
  line = 0;
  for (const Part& part : parts)
    for (const Record& record : part.records) out.lines[next[entry[line++]]++] = &record;
  return out;
}

// Step 4: `build(lines, entry, scratch)` for every entry, a share of them
// on each thread; the shares hold about as many lines each.
template <typename Entry, typename Record, typename Scratch>
std::vector<Entry> build_entries(const Grouped<Record>& grouped, std::size_t parts, auto&& build) {
  std::vector<Entry> entries(grouped.size());
  const std::size_t lines = grouped.lines.size();
  std::vector<std::size_t> cuts{0};
  for (std::size_t i = 0; i < grouped.size() && cuts.size() < parts; ++i)
    if (grouped.starts[i + 1] * parts >= lines * cuts.size()) cuts.push_back(i + 1);
  while (cuts.size() <= parts) cuts.push_back(grouped.size());
  core::run_parts(parts, [&](std::size_t p) {
    Scratch scratch;
    // An entry's lines lie anywhere in the log: their records are fetched
    // some entries ahead, and what the records point to a few entries ahead.
    constexpr std::size_t kRecordsAhead = 8, kListsAhead = 4;
    const std::size_t end = cuts[p + 1];
    for (std::size_t i = cuts[p]; i < end; ++i) {
      if (i + kRecordsAhead < end)
        for (const Record* line : grouped[i + kRecordsAhead]) __builtin_prefetch(line);
      if (i + kListsAhead < end)
        for (const Record* line : grouped[i + kListsAhead]) prefetch_lists(*line);
      build(grouped[i], entries[i], scratch);
    }
  });
  return entries;
}

// A part's lists live in one array each, which may move while it grows:
// a record's list is filed by offsets, and seen as a span once all is read.
template <typename T>
std::span<const T> slice(const std::vector<T>& all, std::size_t from, std::size_t to) {
  return std::span(all).subspan(from, to - from);
}

// Room for the lines `lines` holds when they are of the usual length or
// longer. Only speed depends on it: records and lists are filed by
// position and seen as spans once the part is read, so a part of shorter
// lines just grows its arrays.
std::size_t room_for_lines(std::string_view lines) { return lines.size() / 128 + 16; }

// ---- nodes

struct NodeRecord {
  std::string_view id, name, statement;
  std::optional<std::string_view> created_at, discipline;
  std::span<const std::string_view> aliases;
  std::span<const PointView> provenance;
  std::uint64_t hash = 0;
};

void prefetch_lists(const NodeRecord& line) {
  __builtin_prefetch(line.aliases.data());
  __builtin_prefetch(line.provenance.data());
}

struct NodePart {
  std::vector<NodeRecord> records;
  // What the records' lists show.
  std::vector<std::string_view> aliases;
  std::vector<PointView> points;
  std::deque<NodeLine> kept;
};

void read_node_part(std::string_view lines, NodePart& part) {
  struct Offsets {
    std::size_t aliases, points;
  };
  std::vector<Offsets> offsets;
  // Room ahead, so that the arrays rarely move as they grow (room never
  // touched costs no memory).
  const std::size_t room = room_for_lines(lines);
  offsets.reserve(room + 1);
  part.records.reserve(room);
  part.aliases.reserve(2 * room);
  part.points.reserve(2 * room);
  line_reader::each_node_view(lines, part.kept, [&](const line_reader::NodeLineView& line) {
    offsets.push_back({part.aliases.size(), part.points.size()});
    part.aliases.insert(part.aliases.end(), line.aliases.begin(), line.aliases.end());
    part.points.insert(part.points.end(), line.provenance.begin(), line.provenance.end());
    part.records.push_back({.id = line.id,
                            .name = line.name,
                            .statement = line.statement,
                            .created_at = line.created_at,
                            .discipline = line.discipline,
                            .hash = text_hash(line.id)});
  });
  offsets.push_back({part.aliases.size(), part.points.size()});
  for (std::size_t i = 0; i < part.records.size(); ++i) {
    part.records[i].aliases = slice(part.aliases, offsets[i].aliases, offsets[i + 1].aliases);
    part.records[i].provenance = slice(part.points, offsets[i].points, offsets[i + 1].points);
  }
}

struct ListScratch {
  std::vector<std::string_view> texts;
  std::vector<PointView> points;
};

// The points of an entry's lines, the first line's as they are.
void fold_points(std::span<const PointView> first, auto&& later_lines, std::vector<PointView>& out) {
  out.assign(first.begin(), first.end());
  UniqueTail<PointView> points(out);
  for (const auto* line : later_lines)
    for (const PointView& point : line->provenance) points.add(point);
}

void build_node(std::span<const NodeRecord* const> lines, MergedNode& node, ListScratch& scratch) {
  const NodeRecord& first = *lines.front();
  const auto later = lines.subspan(1);
  node.id = first.id;
  node.name = first.name;
  node.statement = first.statement;
  node.created_at = owned(first.created_at);
  for (const NodeRecord* line : lines) {
    if (line->discipline) {
      node.discipline.emplace(*line->discipline);
      break;
    }
  }

  scratch.texts.assign(first.aliases.begin(), first.aliases.end());
  UniqueTail<std::string_view> aliases(scratch.texts);
  for (const NodeRecord* line : later) {
    if (!line->statement.empty() && line->statement != first.statement) aliases.add(line->statement);
    for (const std::string_view alias : line->aliases) aliases.add(alias);
  }
  node.aliases.assign(scratch.texts.begin(), scratch.texts.end());

  fold_points(first.provenance, later, scratch.points);
  node.provenance = owned(scratch.points);
  if (!first.provenance.empty()) node.birth_chat = first.provenance.front().first;
}

// ---- chains

struct ChainRecord {
  std::string_view id, conclusion;
  std::span<const std::string_view> premises;  // as the line has them
  std::span<const std::string_view> key;       // sorted byte-wise, no repeats
  std::span<const PointView> provenance;
  std::optional<std::string_view> created_at, topic, attribution;
  Relation relation = Relation::Entails;
  std::uint64_t hash = 0;
};

void prefetch_lists(const ChainRecord& line) {
  __builtin_prefetch(line.premises.data());
  __builtin_prefetch(line.provenance.data());
}

struct ChainPart {
  std::vector<ChainRecord> records;
  std::vector<std::string_view> texts;
  std::vector<PointView> points;
  std::deque<ChainLine> kept;
  std::deque<std::string> attributions;
};

void read_chain_part(std::string_view lines, ChainPart& part) {
  struct Offsets {
    std::size_t premises, key, points;
  };
  std::vector<Offsets> offsets;
  const std::size_t room = room_for_lines(lines);
  offsets.reserve(room + 1);
  part.records.reserve(room);
  part.texts.reserve(4 * room);
  part.points.reserve(room);
  line_reader::each_chain_view(lines, part.kept, [&](const line_reader::ChainLineView& line) {
    if (line.premises.empty()) return;  // no chain
    const std::size_t premises = part.texts.size();
    part.texts.insert(part.texts.end(), line.premises.begin(), line.premises.end());
    const std::size_t key = part.texts.size();
    // The premises again, sorted without repeats (an insertion: a chain has
    // a few premises).
    for (const std::string_view premise : line.premises) {
      auto at = part.texts.end();
      while (at != part.texts.begin() + static_cast<std::ptrdiff_t>(key) && premise < *(at - 1)) --at;
      if (at == part.texts.begin() + static_cast<std::ptrdiff_t>(key) || *(at - 1) != premise) part.texts.insert(at, premise);
    }
    offsets.push_back({premises, key, part.points.size()});
    part.points.insert(part.points.end(), line.provenance.begin(), line.provenance.end());

    std::uint64_t hash = hash_combine(text_hash(line.conclusion), static_cast<std::uint64_t>(line.relation));
    for (std::size_t i = key; i < part.texts.size(); ++i) hash = hash_combine(hash, text_hash(part.texts[i]));
    std::optional<std::string_view> attribution;
    if (line.attribution) attribution = part.attributions.emplace_back(*line.attribution);
    part.records.push_back({.id = line.id,
                            .conclusion = line.conclusion,
                            .created_at = line.created_at,
                            .topic = line.topic,
                            .attribution = attribution,
                            .relation = line.relation,
                            .hash = hash});
  });
  offsets.push_back({part.texts.size(), part.texts.size(), part.points.size()});
  for (std::size_t i = 0; i < part.records.size(); ++i) {
    part.records[i].premises = slice(part.texts, offsets[i].premises, offsets[i].key);
    part.records[i].key = slice(part.texts, offsets[i].key, offsets[i + 1].premises);
    part.records[i].provenance = slice(part.points, offsets[i].points, offsets[i + 1].points);
  }
}

bool same_chain(const ChainRecord& a, const ChainRecord& b) {
  return a.relation == b.relation && a.conclusion == b.conclusion && std::ranges::equal(a.key, b.key);
}

void build_chain(std::span<const ChainRecord* const> lines, MergedChain& chain, ListScratch& scratch) {
  const ChainRecord& first = *lines.front();
  chain.id = first.id;
  chain.premises.assign(first.premises.begin(), first.premises.end());
  chain.conclusion = first.conclusion;
  chain.created_at = owned(first.created_at);
  chain.relation = first.relation;
  for (const ChainRecord* line : lines) {
    if (!chain.topic && line->topic) chain.topic.emplace(*line->topic);
    if (!chain.attribution && line->attribution) chain.attribution.emplace(*line->attribution);
  }
  fold_points(first.provenance, lines.subspan(1), scratch.points);
  chain.provenance = owned(scratch.points);
}

// Steps 1 and 2: the log read and its parts' lines read into records.
template <typename Part>
std::expected<std::pair<LogText, std::vector<Part>>, StoreError> read_parts(const std::filesystem::path& path,
                                                                            void (*read_part)(std::string_view, Part&)) {
  auto log = LogText::read(path);
  if (!log) return std::unexpected(std::move(log.error()));
  const auto texts = log->parts(LogText::part_count(log->text().size()));
  std::vector<Part> parts(texts.size());
  core::run_parts(texts.size(), [&](std::size_t i) { read_part(texts[i], parts[i]); });
  return std::pair{std::move(*log), std::move(parts)};
}

}  // namespace

std::expected<std::vector<MergedNode>, StoreError> GraphStore::read_nodes_merged() const {
  if (auto ok = format::check_readable(dir_); !ok) return std::unexpected(std::move(ok.error()));
  auto read = read_parts<NodePart>(nodes_path(), read_node_part);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto& parts = read->second;
  const auto grouped = group_by_entry<NodeRecord>(
      parts, [](const NodeRecord& line) { return line.id; },
      [](std::string_view id, const NodeRecord& line) { return id == line.id; });
  return build_entries<MergedNode, NodeRecord, ListScratch>(grouped, parts.size(), build_node);
}

std::expected<std::vector<MergedChain>, StoreError> GraphStore::read_chains_merged() const {
  if (auto ok = format::check_readable(dir_); !ok) return std::unexpected(std::move(ok.error()));
  auto read = read_parts<ChainPart>(chains_path(), read_chain_part);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto& parts = read->second;
  const auto grouped = group_by_entry<ChainRecord>(
      parts, [](const ChainRecord& line) { return &line; },
      [](const ChainRecord* chain, const ChainRecord& line) { return same_chain(*chain, line); });
  return build_entries<MergedChain, ChainRecord, ListScratch>(grouped, parts.size(), build_chain);
}

}  // namespace veltrani::store
