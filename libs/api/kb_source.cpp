/*
 * Turns stored study sessions, the fact graph, notes sources and review state into plain `kb`
 * values. Sessions asked for by id pass through `load`, which reduces every failure to no record,
 * while a failed read of the graph, the notes sources or the session list goes back as an error. A
 * message's position is its index among the rows `transcript` yields; `row_positions` computes the
 * same numbers without the texts, so both must keep the same skipping, grouping and blank rules.
 * `graph` loads the named sessions first, then builds positions, reviews and marks over them, and
 * only then assembles the facts.
 */
#include "api/kb_source.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "documents/markdown/items.h"
#include "documents/markdown/markdown.h"
#include "documents/notebook/notebook.h"
#include "api/review/items.h"
#include "core/data_dir.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "store/graph/derive.h"
#include "store/graph/marks.h"
#include "store/session/locate.h"
#include "store/subjects/subject.h"

namespace veltrani::api::kb_source {
namespace {

constexpr std::string_view kDefaultKind = "teach";
// Used only where a session is listed as a fact's source; `summary` passes an empty title on as it
// is, and provenance entries leave it unset.
constexpr std::string_view kUntitled = "Untitled session";
constexpr std::string_view kNotesTitle = "notes";

// Message id -> the position of its row; a repeated id keeps its later row.
using Positions = std::unordered_map<std::string_view, std::uint64_t>;

// The keys are views of the rows' own id strings, so the rows must stay alive, with their ids not
// moved from, while the map is in use.
Positions positions_of(const std::vector<TranscriptRow>& rows) {
  Positions out;
  for (std::size_t i = 0; i < rows.size(); ++i) out[rows[i].message_id] = i;
  return out;
}

// The positions `transcript` would give the record's rows, without building
// their texts: a row is kept when any of its parts is not blank. Views
// into the record.
Positions row_positions(const store::SessionRecord& record) {
  // Adjacent items with one message id form a single row, so a number is given only when the run
  // ends. For u1 with text, a1 with two text parts, a blank u2 and u3 with text, this gives u1 0,
  // a1 1, nothing for u2, and u3 2.
  Positions out;
  std::optional<std::string_view> current;
  bool kept = false;
  std::uint64_t next = 0;
  // A blank run uses up no number, just as `transcript` removes its row; an id that comes back
  // overwrites its earlier position, as in `positions_of`.
  auto close = [&] {
    if (current && kept) out[*current] = next++;
  };
  for (const auto& item : documents::markdown::located_items(record)) {
    // A skipped item does not end the run, so two parts of a message with a figure between them
    // still share a row.
    if (!item.message_id || item.kind == documents::markdown::ItemKind::Figure) continue;
    if (!current || *current != *item.message_id) {
      close();
      current = item.message_id;
      kept = false;
    }
    kept = kept || !core::utf8::trim(item.text).empty();
  }
  // A run is closed when the next one starts, so the last one has to be closed here.
  close();
  return out;
}

// The YYYY-MM-DD of a stored time; none for no time or an empty one.
std::optional<std::string> date_part(const std::optional<std::string>& time) {
  if (!time || time->empty()) return std::nullopt;
  return std::string(documents::notebook::date_of(*time));
}

// The file name of a notes source: the last component of its path, "." and
// empty parts aside; "notes" when there is none or it climbs ("..").
std::string notes_title(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  // A trailing slash adds an empty last part, which is passed over: "notes/dir/" splits into
  // "notes", "dir" and "", and leaves "dir". An empty path makes one pass and finds nothing.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::string(kNotesTitle);
  return core::utf8::lossy(last);
}

std::optional<std::string> annotation_kind(const store::Annotation& a) {
  if (!a.color) return std::nullopt;
  return std::string(a.color->name());
}

kb::KbAnnotation annotation_of(const store::Annotation& a, std::uint64_t index) {
  return kb::KbAnnotation{.message_index = index,
                          .message_id = a.anchor.message_id,
                          .kind = annotation_kind(a),
                          .quote = a.anchor.quote,
                          .label = a.label,
                          .note = a.note};
}

// The review state as the tools show it, when the review view tracks the
// fact with an integer strength.
std::optional<kb::KbReview> review_of(const core::Json& field) {
  if (!field.is_object()) return std::nullopt;
  auto strength = field.find("strength");
  if (strength == field.end()) return std::nullopt;
  kb::KbReview out;
  // Unsigned values are tested first so that one above the int64 maximum is refused instead of
  // changing its value in the cast.
  if (strength->is_number_unsigned()) {
    auto v = strength->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    out.strength = static_cast<std::int64_t>(v);
  } else if (strength->is_number_integer()) {
    out.strength = strength->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (auto due = field.find("nextDue"); due != field.end() && due->is_string()) out.next_due = due->get<std::string>();
  return out;
}

// The first highlight on the point's message whose quote names the fact and
// can still be found in the message.
std::optional<std::string> quote_for(const store::SessionRecord& record, std::string_view message_id,
                                     const store::MergedNode& node) {
  // Annotations are tried in stored order, the fact's name before its aliases. A highlight whose
  // anchor cannot be located is passed over, so a later one can still supply the quote.
  for (const auto& a : record.annotations) {
    if (a.kind != store::AnnotationKind::Highlight || a.anchor.message_id != message_id || a.anchor.quote.empty()) {
      continue;
    }
    bool names = store::marks::mentions(a.anchor.quote, node.name);
    for (std::size_t i = 0; !names && i < node.aliases.size(); ++i) {
      names = store::marks::mentions(a.anchor.quote, node.aliases[i]);
    }
    if (!names) continue;
    if (!store::annotations::locate_in_record(record, a.anchor)) continue;
    return a.anchor.quote;
  }
  return std::nullopt;
}

}  // namespace

std::vector<TranscriptRow> transcript(const store::SessionRecord& record) {
  std::unordered_map<std::string_view, const std::optional<std::string>*> times;
  for (const auto& m : record.messages) {
    if (const auto* u = m.user()) {
      times[u->id] = &u->timestamp;
    } else if (const auto* a = m.assistant()) {
      times[a->id] = &a->timestamp;
    }
  }
  std::vector<TranscriptRow> rows;
  for (const auto& item : documents::markdown::located_items(record)) {
    if (!item.message_id || item.kind == documents::markdown::ItemKind::Figure) continue;
    // Only the last row is compared, so an id that returns after another message opens a new row
    // instead of joining the earlier one.
    if (!rows.empty() && rows.back().message_id == *item.message_id) {
      rows.back().text += "\n\n";
      rows.back().text += item.text;
      continue;
    }
    TranscriptRow row;
    row.message_id = std::string(*item.message_id);
    row.role = item.kind == documents::markdown::ItemKind::Learner ? "learner" : "tutor";
    row.text = std::string(item.text);
    if (auto t = times.find(*item.message_id); t != times.end()) row.time = *t->second;
    rows.push_back(std::move(row));
  }
  // Blank rows go only after the parts are joined, since a blank first part may be followed by one
  // with text.
  std::erase_if(rows, [](const TranscriptRow& r) { return core::utf8::trim(r.text).empty(); });
  return rows;
}

kb::KbSessionSummary summary(const store::SessionRecord& record, std::uint64_t count) {
  kb::KbSessionSummary out;
  out.id = record.id;
  out.title = record.title;
  out.kind = record.kind ? *record.kind : std::string(kDefaultKind);
  if (record.subject) out.discipline = record.subject->discipline;
  out.created_at = record.created_at;
  out.updated_at = record.updated_at;
  out.message_count = count;
  return out;
}

std::string StoreKnowledge::debug() const {
  return fmt::format("StoreKnowledge {{ graph: GraphStore {{ dir: {:?} }}, chats: ChatStore {{ dir: {:?} }}, "
                     "review: ReviewStore {{ path: {:?}, zone: {} }} }}",
                     graph_->dir().string(), chats_->dir().string(), review_->path().string(), review_->zone().debug());
}

// The id is checked before it reaches the store. A read error and an outcome without a loaded
// record both become none, so callers cannot tell a missing session from a damaged one.
std::optional<store::SessionRecord> StoreKnowledge::load(std::string_view id) const {
  if (!core::datadir::is_safe_file_id(id)) return std::nullopt;
  auto outcome = chats_->load(id);
  if (!outcome) return std::nullopt;
  if (auto* record = outcome->loaded()) return std::move(*record);
  return std::nullopt;
}

std::expected<kb::KbGraph, kb::SourceError> StoreKnowledge::graph() const {
  auto nodes = graph_->read_nodes_merged();
  if (!nodes) return std::unexpected(err(nodes.error()));
  auto chains = graph_->read_chains_merged();
  if (!chains) return std::unexpected(err(chains.error()));
  // The id views in `absent` and `seen` point into this snapshot, so it must stay alive and
  // unchanged while they are used.
  const store::GraphSnapshot view = store::derive::snapshot(std::move(*nodes), std::move(*chains));
  auto notes = graph_->read_sources();
  if (!notes) return std::unexpected(err(notes.error()));

  // Each session the provenance names is read once per call; ids that gave
  // nothing are remembered too, so a notes source is not probed again.
  store::SessionRecords records;
  std::unordered_set<std::string_view> absent;
  for (const auto& node : view.nodes) {
    for (const auto& point : node.provenance) {
      // A point's `chat_id` can also name a notes source, which is told apart only by not loading
      // as a session.
      if (records.contains(point.chat_id) || absent.contains(point.chat_id)) continue;
      if (auto record = load(point.chat_id)) {
        records.emplace(point.chat_id, std::move(*record));
      } else {
        absent.insert(point.chat_id);
      }
    }
  }
  // Only the positions are needed here: no row text is copied.
  std::unordered_map<std::string_view, Positions> tables;
  // The keys and positions are views into `records`, which must not change from here on. Each
  // record gets a table, so `tables[r->first]` below finds one already filled.
  for (const auto& [id, record] : records) tables.emplace(id, row_positions(record));

  // The clock is read once, so all facts are judged at the same moment. The review load has no
  // error branch here, unlike the graph reads above.
  const review::GraphReview reviews(review_->load(), review_->shared_zone(),
                                    static_cast<std::int64_t>(core::timefmt::now_unix_millis(*clock_)));
  store::marks::Marker marker(records);

  kb::KbGraph out;
  out.nodes.reserve(view.nodes.size());
  for (const auto& node : view.nodes) {
    kb::KbNode k;
    k.id = node.id;
    k.name = node.name;
    k.statement = node.statement;
    k.aliases = node.aliases;
    k.discipline = node.discipline;
    k.created_at = node.created_at;
    const store::NodeMarks marks = marker.node_marks(node);
    k.marks = kb::KbMarks{.highlights = {.key = marks.key, .exam = marks.exam, .confusing = marks.confusing},
                          .shaky = marks.shaky};
    k.review = review_of(reviews.field(node, records));

    std::unordered_set<std::string_view> seen;
    for (const auto& point : node.provenance) {
      // The first point naming an id fixes its place in the list. An id is looked up among the
      // notes only when no session was loaded for it.
      if (!seen.insert(point.chat_id).second) continue;
      if (auto r = records.find(point.chat_id); r != records.end()) {
        const auto& record = r->second;
        k.sources.push_back(kb::KbSourceRef{.kind = kb::KbSourceKind::Session,
                                            .session_id = record.id,
                                            .title = record.title.empty() ? std::string(kUntitled) : record.title,
                                            .date = date_part(record.created_at)});
      } else if (auto n = notes->find(point.chat_id); n != notes->end()) {
        k.sources.push_back(kb::KbSourceRef{.kind = kb::KbSourceKind::Notes,
                                            .session_id = std::nullopt,
                                            .title = notes_title(n->second.file_path),
                                            .date = date_part(n->second.imported_at)});
      }
    }

    // This second pass has no duplicate check: two points on the same message give two entries.
    // Points without a message id or a loaded session can add a source above but no entry here.
    for (const auto& point : node.provenance) {
      if (point.message_id.empty()) continue;
      auto r = records.find(point.chat_id);
      if (r == records.end()) continue;
      const auto& record = r->second;
      const auto& positions = tables[r->first];
      kb::KbProvenance p;
      p.session_id = point.chat_id;
      if (!record.title.empty()) p.session_title = record.title;
      p.message_id = point.message_id;
      // Position and quote are looked up separately, so a message that gives no row, such as a
      // tool result, keeps its entry without an index.
      if (auto pos = positions.find(point.message_id); pos != positions.end()) p.message_index = pos->second;
      p.quote = quote_for(record, point.message_id, node);
      k.provenance.push_back(std::move(p));
    }
    out.nodes.push_back(std::move(k));
  }

  out.chains.reserve(view.chains.size());
  for (const auto& chain : view.chains) {
    out.chains.push_back(kb::KbChain{.premises = chain.premises,
                                     .conclusion = chain.conclusion,
                                     .relation = std::string(store::relation_word(chain.relation)),
                                     .topic = chain.topic,
                                     .attribution = chain.attribution});
  }
  return out;
}

std::expected<std::vector<kb::KbSessionSummary>, kb::SourceError> StoreKnowledge::sessions() const {
  auto ids = chats_->list_ids();
  if (!ids) return std::unexpected(err(ids.error()));
  std::vector<kb::KbSessionSummary> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    auto record = load(id);
    if (!record) continue;
    // Counting the transcript's rows makes this number equal to the messages `session` returns for
    // the same record.
    out.push_back(summary(*record, transcript(*record).size()));
  }
  // Times are compared as text, which follows time order for ISO stamps of one format. A session
  // with only a creation time sorts by that: "2024-02-15" falls between updates of "2024-03-01"
  // and "2024-01-01". With neither time the key is empty and sorts last.
  auto key = [](const kb::KbSessionSummary& s) -> std::string_view {
    if (s.updated_at) return *s.updated_at;
    if (s.created_at) return *s.created_at;
    return {};
  };
  std::stable_sort(out.begin(), out.end(), [&](const kb::KbSessionSummary& a, const kb::KbSessionSummary& b) {
    auto ka = key(a), kb = key(b);
    if (ka != kb) return ka > kb;
    // Equal times fall back to ascending id, so the order does not depend on how the folder was
    // listed.
    return a.id < b.id;
  });
  return out;
}

std::expected<std::optional<kb::KbSession>, kb::SourceError> StoreKnowledge::session(std::string_view id) const {
  auto record = load(id);
  // A session that cannot be given is a successful answer holding nothing, not an error.
  if (!record) return std::nullopt;
  auto rows = transcript(*record);
  // All lookups must come before the message loop below, which moves out the id strings these keys
  // view.
  const Positions positions = positions_of(rows);

  kb::KbSession out;
  for (const auto& a : record->annotations) {
    auto pos = positions.find(a.anchor.message_id);
    // An annotation on a message without a row has no index to carry, so it is left out.
    if (pos == positions.end()) continue;
    auto& list = a.kind == store::AnnotationKind::Highlight ? out.highlights : out.bookmarks;
    list.push_back(annotation_of(a, pos->second));
  }
  for (const auto& a : record->attachments) {
    if (!a.sent) continue;
    out.attachments.push_back(a.kind == store::AttachmentKind::Folder ? a.name + "/" : a.name);
  }
  out.summary = summary(*record, rows.size());
  out.messages.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    out.messages.push_back(kb::KbMessage{.index = i,
                                         .id = std::move(row.message_id),
                                         .role = std::move(row.role),
                                         .text = std::move(row.text),
                                         .time = std::move(row.time)});
  }
  return out;
}

std::expected<std::optional<std::string>, kb::SourceError> StoreKnowledge::session_markdown(
    std::string_view id) const {
  auto record = load(id);
  if (!record) return std::nullopt;
  return documents::markdown::render_with(*record, tools::citation::CitationStyle::Apa);
}

std::expected<std::string, kb::SourceError> StoreKnowledge::notebook(
    std::optional<std::string_view> discipline) const {
  // The build works on the stores directly instead of through `load`, and takes its export time
  // from this source's clock.
  auto text = documents::notebook::build(*graph_, *chats_, discipline, core::timefmt::now_iso(*clock_));
  if (!text) return std::unexpected(err(text.error()));
  return std::move(*text);
}

bool StoreKnowledge::is_discipline(std::string_view id) const {
  return id == kb::kUnsorted || store::subject::is_known_discipline(id);
}

}  // namespace veltrani::api::kb_source
