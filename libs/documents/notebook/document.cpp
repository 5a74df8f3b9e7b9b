/*
 * Builds the notebook document from a graph snapshot and its sessions, and writes it as JSON.
 * build reads the map, loads the cited sessions and hands both to render, where a Renderer splits
 * every record into pieces and then walks disciplines, clusters and nodes. The order of that walk
 * matters: passage numbers, the passage limit and the figure budget are shared by the whole
 * document, so the first node to cite a message makes its passage and later nodes refer back to
 * it. The walk works on views into the snapshot and records, while the finished document owns its
 * strings.
 */
#include "documents/notebook/document.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "documents/markdown/items.h"
#include "core/utf8.h"

namespace veltrani::documents::notebook::document {
namespace {

using PassageKey = std::pair<std::string_view, std::string_view>;  // (session id, message id)

// Reduces a time to its date: "2024-05-06T07:08:09.010Z" gives "2024-05-06", and no time gives
// none.
std::optional<std::string> text_or_none(const std::optional<std::string>& time) {
  if (!time) return std::nullopt;
  return std::string(date_of(*time));
}

// The ends of the non-overlapping occurrences of `needle`, left to right.
std::vector<std::size_t> occurrence_ends(std::string_view text, std::string_view needle) {
  // The needle must not be empty, or the search would find the same place forever. "$$$$" holds
  // two "$$", with ends 2 and 4.
  std::vector<std::size_t> ends;
  for (std::size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size())) {
    ends.push_back(p + needle.size());
  }
  return ends;
}

// Counts the occurrences that lie wholly in the first `length` bytes; `ends` must be ascending.
// With ends {2, 10}, length 9 gives 1 and length 10 gives 2.
std::size_t count_within(const std::vector<std::size_t>& ends, std::size_t length) {
  return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), length) - ends.begin());
}

// The state of a single render. run moves doc out and nothing resets the counters, so each render
// needs a new instance.
struct Renderer {
  Renderer(const store::GraphSnapshot& snapshot, const SourceMap& sources, const Records& records)
      : snapshot(snapshot), sources(sources), records(records) {}

  // These references must stay declared before names and chains, which are initialized from
  // snapshot in declaration order.
  const store::GraphSnapshot& snapshot;
  const SourceMap& sources;
  const Records& records;
  NameLookup names{snapshot.nodes};
  ChainsByConclusion chains{snapshot};
  // Session id -> message id -> pieces. Keys and texts are views into records, which must stay
  // unchanged during the render.
  std::unordered_map<std::string_view, std::unordered_map<std::string_view, std::vector<Piece>>> pieces;
  // Holds only messages that got a passage, with its number, so that a later citation reuses it.
  std::map<PassageKey, std::uint64_t> passage_of;
  // Bytes of the figures placed so far in the whole document; passage_parts checks and raises it.
  std::size_t figure_bytes = 0;
  NotebookDocument doc;

  // Passage and embed are left out on purpose: two sessions with the same label and date count as
  // one place.
  static bool same_place(const NodeSource& a, const NodeSource& b) {
    return a.kind == b.kind && a.label == b.label && a.date == b.date;
  }

  // Compares with placed sources too, so an unplaced source that follows a placed one of the same
  // place is never added. The reverse order is handled at the end of node_sources.
  static void add_unplaced(std::vector<NodeSource>& list, NodeSource source) {
    if (std::any_of(list.begin(), list.end(), [&](const NodeSource& s) { return same_place(s, source); })) return;
    list.push_back(std::move(source));
  }

  // Turns provenance points into sources in their order. A point ends up placed, with a passage
  // number, or unplaced, with only label and date; placing one may add a passage to doc.
  std::vector<NodeSource> node_sources(const store::MergedNode& node) {
    std::vector<NodeSource> list;
    std::set<PassageKey> seen;
    // Counts placed references, both new passages and repeated ones, against the limit per node.
    std::size_t refs = 0;
    for (const auto& point : node.provenance) {
      if (!seen.emplace(point.chat_id, point.message_id).second) continue;
      // Notes must be recognized before the records lookup: build loads no record for them, so
      // they would otherwise be listed as removed.
      if (auto s = sources.find(point.chat_id); s != sources.end() && s->second.is_notes()) {
        add_unplaced(list, {SourceKind::Notes, s->second.label(), text_or_none(s->second.time()), std::nullopt, false});
        continue;
      }
      auto r = records.find(point.chat_id);
      // A session that failed to load has no record either and is shown the same way as one that
      // is gone.
      if (r == records.end()) {
        add_unplaced(list, {SourceKind::Removed, "Removed session", std::nullopt, std::nullopt, false});
        continue;
      }
      const auto& record = r->second;
      NodeSource source{SourceKind::Session, ClusterSource{ClusterSource::Session{record.title, {}}}.label(),
                        text_or_none(record.created_at), std::nullopt, false};
      const std::vector<Piece>* list_of_pieces = nullptr;
      if (auto p = pieces.find(r->first); p != pieces.end()) {
        if (auto m = p->second.find(point.message_id); m != p->second.end()) list_of_pieces = &m->second;
      }
      // Without pieces there is nothing to quote, as for a learner's message. The reference limit
      // is tested before passage_of, so a fourth citation stays unplaced even if its passage
      // exists.
      if (list_of_pieces == nullptr || list_of_pieces->empty() || refs >= kMaxPassageRefsPerNode) {
        add_unplaced(list, std::move(source));
        continue;
      }
      const PassageKey key(r->first, point.message_id);
      // Must come before the passage limit, so that existing passages can still be cited once the
      // document is full.
      if (auto known = passage_of.find(key); known != passage_of.end()) {
        source.passage = known->second;
        ++refs;
        list.push_back(std::move(source));
        continue;
      }
      // The message is not entered in passage_of, so this counts citations, not distinct messages:
      // two nodes citing the same unplaced message add 2.
      if (doc.passages.size() >= kMaxPassages) {
        ++doc.passages_omitted;
        add_unplaced(list, std::move(source));
        continue;
      }
      bool truncated = false;
      auto parts = passage_parts(*list_of_pieces, figure_bytes, truncated);
      // Happens when the message holds only figures that are over a limit. No number is used up
      // and figure_bytes is unchanged.
      if (parts.empty()) {
        add_unplaced(list, std::move(source));
        continue;
      }
      // Numbers start at 1 and have no gaps, so passage n is at index n - 1.
      const std::uint64_t n = doc.passages.size() + 1;
      doc.passages.push_back({n, source.label, source.date, std::string(core::utf8::trim(node.name)), std::move(parts),
                              truncated});
      // The key's views point into the records' map and the snapshot,
      // which outlive the render.
      passage_of.emplace(key, n);
      source.passage = n;
      source.embed = true;
      ++refs;
      list.push_back(std::move(source));
    }
    // An unplaced source that repeats a placed one says nothing more.
    std::erase_if(list, [&](const NodeSource& s) {
      return !s.passage && std::any_of(list.begin(), list.end(), [&](const NodeSource& o) { return o.passage && same_place(o, s); });
    });
    return list;
  }

  Node node_entry(const store::MergedNode& node) {
    Node out{std::string(core::utf8::trim(node.name)), std::string(core::utf8::trim(node.statement)), {}, {}};
    for (std::size_t c : chains.of(node.id)) {
      const auto& chain = snapshot.chains[c];
      std::optional<std::string> topic;
      // A blank topic becomes none, so that the JSON has null rather than an empty string.
      if (chain.topic) {
        auto t = core::utf8::trim(*chain.topic);
        if (!t.empty()) topic = std::string(t);
      }
      out.chains.push_back({std::move(topic), chain_line(chain, names)});
    }
    out.sources = node_sources(node);
    return out;
  }

  NotebookDocument run(std::string_view export_time) {
    // The pieces must be complete before the walk, since node_sources only looks them up.
    for (const auto& [id, record] : records) pieces.emplace(id, tutor_pieces(record));
    for (const auto& group : discipline_groups(snapshot.nodes)) {
      Discipline d{std::string(group.label.value_or("Unsorted")), {}};
      for (const auto& cluster : group.clusters) {
        Cluster c{cluster_label(cluster.key, sources), {}};
        for (std::size_t pos : cluster.nodes) c.nodes.push_back(node_entry(snapshot.nodes[pos]));
        d.clusters.push_back(std::move(c));
      }
      doc.disciplines.push_back(std::move(d));
    }
    auto idx = index(snapshot.nodes, sources);
    auto entries = [](std::vector<IndexLine>& lines) {
      std::vector<IndexEntry> out;
      out.reserve(lines.size());
      for (auto& l : lines) {
        // The index marks a missing date with an empty string; the document marks it with none.
        out.push_back({std::move(l.label), l.date.empty() ? std::nullopt : std::optional<std::string>(std::move(l.date))});
      }
      return out;
    };
    doc.sessions = entries(idx.sessions);
    doc.notes = entries(idx.files);
    doc.exported_at = std::string(date_of(export_time));
    // doc is a member, so without the explicit move it would be copied.
    return std::move(doc);
  }
};

void write_text_or_null(core::JsonWriter& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

std::string_view kind_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::Session: return "session";
    case SourceKind::Notes: return "notes";
    case SourceKind::Removed: return "removed";
  }
  // Reached only by a value outside the enum.
  return "";
}

}  // namespace

std::unordered_map<std::string_view, std::vector<Piece>> tutor_pieces(const store::SessionRecord& record) {
  std::unordered_map<std::string_view, std::vector<Piece>> out;
  std::vector<Piece> pending;
  // Points into `out`. It stays valid as ids are added, because an unordered_map does not move its
  // elements when it rehashes.
  std::vector<Piece>* last = nullptr;
  for (const auto& item : markdown::located_items(record)) {
    if (item.kind == markdown::ItemKind::Figure) {
      pending.push_back({true, item.text});
    } else if (item.kind == markdown::ItemKind::Tutor && item.message_id) {
      // A message with several text parts comes here once per part and keeps appending to the same
      // list.
      last = &out[*item.message_id];
      last->insert(last->end(), pending.begin(), pending.end());
      pending.clear();
      last->push_back({false, item.text});
    }
  }
  if (last != nullptr) last->insert(last->end(), pending.begin(), pending.end());
  return out;
}

// `truncated` is only ever set to true here, so the caller must start it as false.
std::vector<PassagePart> passage_parts(std::span<const Piece> pieces, std::size_t& figure_bytes, bool& truncated) {
  std::vector<PassagePart> parts;
  std::size_t prose = 0, figures = 0;
  for (std::size_t i = 0; i < pieces.size();) {
    const Piece& piece = pieces[i];
    if (piece.figure) {
      // Skips the whole run of figures but not the prose after it. Figures skipped for their size
      // do not count towards the four.
      if (figures == kMaxFigures) {
        truncated = true;
        while (i < pieces.size() && pieces[i].figure) ++i;
        continue;
      }
      ++i;
      // Both limits are inclusive: a figure of exactly 524,288 bytes fits, as does one that brings
      // the total to exactly 8,388,608.
      if (piece.text.size() > kMaxFigureBytes || figure_bytes + piece.text.size() > kMaxFigureBytesTotal) {
        truncated = true;
        continue;
      }
      parts.push_back({PassagePart::Kind::Figure, std::string(piece.text)});
      ++figures;
      figure_bytes += piece.text.size();
      continue;
    }
    ++i;
    const std::string_view text = core::utf8::trim(piece.text);
    // What earlier prose of this passage left over: after 4,000 bytes, 2,000 remain. The guard
    // keeps the unsigned subtraction from wrapping.
    const std::size_t budget = prose < kProseBytes ? kProseBytes - prose : 0;
    if (text.size() <= budget) {
      parts.push_back({PassagePart::Kind::Prose, std::string(text)});
      prose += text.size();
      continue;
    }
    truncated = true;
    // With no budget left the cut is empty and adds no part.
    if (auto cut = cut_prose(text, budget); !cut.empty()) parts.push_back({PassagePart::Kind::Prose, std::string(cut)});
    break;
  }
  return parts;
}

std::string_view cut_prose(std::string_view text, std::size_t budget) {
  // Steps back over a split character; offset 0 is a boundary, so the loop ends.
  std::size_t c = std::min(budget, text.size());
  while (!core::utf8::is_char_boundary(text, c)) --c;
  const std::string_view head = text.substr(0, c);
  const auto dollars = occurrence_ends(head, "$$");
  const auto fences = occurrence_ends(head, "```");
  // The text before a break, when it closes every formula and fence.
  auto accepted = [&](std::size_t at) -> std::optional<std::string_view> {
    const std::string_view candidate = core::utf8::trim_end(head.substr(0, at));
    if (candidate.empty()) return std::nullopt;
    // An odd count means the text stops inside an open formula or fence. Counting up to the
    // trimmed size ignores markers after the cut.
    if (count_within(dollars, candidate.size()) % 2 != 0 || count_within(fences, candidate.size()) % 2 != 0) {
      return std::nullopt;
    }
    return candidate;
  };
  // Every paragraph break is tried before any line break, so an early paragraph break wins over a
  // later line break.
  for (std::string_view brk : {std::string_view("\n\n"), std::string_view("\n")}) {
    if (head.size() < brk.size()) continue;
    for (std::size_t at = head.rfind(brk);; at = head.rfind(brk, at - 1)) {
      if (at == std::string_view::npos) break;
      if (auto cut = accepted(at)) return *cut;
      // Without this stop, at - 1 would wrap round to npos and the search would start again from
      // the end.
      if (at == 0) break;
    }
  }
  return head;
}

NotebookDocument render(const store::GraphSnapshot& snapshot, const SourceMap& sources, const Records& records,
                        std::string_view export_time) {
  Renderer r(snapshot, sources, records);
  return r.run(export_time);
}

std::expected<NotebookDocument, store::StoreError> build(const store::GraphStore& graph, const store::ChatStore& chats,
                                                         std::string_view export_time) {
  auto map = read_map(graph, chats, std::nullopt);
  if (!map) return std::unexpected(std::move(map.error()));
  Records records;
  std::unordered_set<std::string_view> seen;
  for (const auto& node : map->snapshot.nodes) {
    for (const auto& point : node.provenance) {
      const std::string& id = point.chat_id;
      // Notes are not sessions, so there is nothing to load for them.
      if (auto s = map->sources.find(id); s != map->sources.end() && s->second.is_notes()) continue;
      if (!seen.insert(id).second) continue;
      auto loaded = chats.load(id);
      // A failed load does not fail the build: the session just stays out of records, and render
      // lists it as removed.
      if (store::SessionRecord* record = loaded ? loaded->loaded() : nullptr) records.emplace(id, std::move(*record));
    }
  }
  return render(map->snapshot, map->sources, records, export_time);
}

void write_json(core::JsonWriter& w, const NotebookDocument& doc) {
  w.begin_object();
  w.key("exportedAt");
  w.string(doc.exported_at);
  w.key("disciplines");
  w.begin_array();
  for (const auto& d : doc.disciplines) {
    w.begin_object();
    w.key("label");
    w.string(d.label);
    w.key("clusters");
    w.begin_array();
    for (const auto& c : d.clusters) {
      w.begin_object();
      w.key("label");
      w.string(c.label);
      w.key("nodes");
      w.begin_array();
      for (const auto& n : c.nodes) {
        w.begin_object();
        w.key("name");
        w.string(n.name);
        w.key("statement");
        w.string(n.statement);
        w.key("chains");
        w.begin_array();
        for (const auto& ch : n.chains) {
          w.begin_object();
          w.key("topic");
          write_text_or_null(w, ch.topic);
          w.key("line");
          w.string(ch.line);
          w.end_object();
        }
        w.end_array();
        w.key("sources");
        w.begin_array();
        for (const auto& s : n.sources) {
          w.begin_object();
          w.key("kind");
          w.string(kind_name(s.kind));
          w.key("label");
          w.string(s.label);
          w.key("date");
          write_text_or_null(w, s.date);
          // Refers to the "n" of an entry in "passages" below; null means that the source is only
          // named.
          w.key("passage");
          if (s.passage) {
            w.number(*s.passage);
          } else {
            w.null();
          }
          w.key("embed");
          w.boolean(s.embed);
          w.end_object();
        }
        w.end_array();
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("passages");
  w.begin_array();
  for (const auto& p : doc.passages) {
    w.begin_object();
    w.key("n");
    w.number(p.n);
    w.key("label");
    w.string(p.label);
    w.key("date");
    write_text_or_null(w, p.date);
    w.key("firstNode");
    w.string(p.first_node);
    w.key("parts");
    w.begin_array();
    for (const auto& part : p.parts) {
      w.begin_object();
      w.key("kind");
      // The kind also decides the key that holds the text: "markdown" for prose, "svg" for a
      // figure.
      const bool prose = part.kind == PassagePart::Kind::Prose;
      w.string(prose ? "prose" : "figure");
      w.key(prose ? "markdown" : "svg");
      w.string(part.text);
      w.end_object();
    }
    w.end_array();
    w.key("truncated");
    w.boolean(p.truncated);
    w.end_object();
  }
  w.end_array();
  w.key("passagesOmitted");
  w.number(doc.passages_omitted);
  // The lists are paired as pointers so that they are not copied.
  for (auto [key, list] : {std::pair{"sessions", &doc.sessions}, std::pair{"notes", &doc.notes}}) {
    w.key(key);
    w.begin_array();
    for (const auto& e : *list) {
      w.begin_object();
      w.key("label");
      w.string(e.label);
      w.key("date");
      write_text_or_null(w, e.date);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

std::expected<std::string, core::JsonError> to_json_text(const NotebookDocument& doc) {
  std::string out;
  core::JsonWriter w(out, core::JsonWriter::Layout::Compact);
  write_json(w, doc);
  // The calls in write_json report nothing themselves; an error surfaces here, so `out` is used
  // only after this succeeds.
  auto finished = w.finish();
  if (!finished) return std::unexpected(std::move(finished.error()));
  return out;
}

}  // namespace veltrani::documents::notebook::document
