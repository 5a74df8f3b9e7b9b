/*
 * Turns the stored knowledge map into Markdown text. build has read_map load, filter and snapshot
 * the nodes and chains and look up their sources, then hands the result to render, which walks the
 * groups from discipline_groups and writes each node with the chains that conclude in it, followed
 * by the index. Groups, name lookup and chain index refer to nodes by position or string view
 * instead of copying them, so the snapshot must stay alive and unchanged while they are in use.
 * Read errors are passed up from read_map; render itself has no failure result.
 */
#include "documents/notebook/notebook.h"

#include <algorithm>
#include <unordered_set>

#include "core/utf8.h"
#include "store/subjects/subject.h"

namespace veltrani::documents::notebook {
namespace {

// The last normal component of a path, as a path reader names it: "." steps
// and empty pieces do not count, and ".." or nothing at all gives none.
std::optional<std::string_view> file_name(std::string_view path) {
  // Peels components off the right end until one counts. For "a/b/." the "." is skipped, path
  // shrinks to "a/b", and "b" is returned.
  while (!path.empty()) {
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (last.empty() || last == ".") continue;
    // ".." ends the search instead of being skipped: for "a/.." the answer is none, not "a".
    if (last == "..") return std::nullopt;
    return last;
  }
  return std::nullopt;
}

// Indents continuation lines by two spaces so that a multi-line statement stays inside its
// Markdown list item: "A\nB" becomes "A\n  B".
std::string indented(std::string_view statement) {
  std::string out;
  out.reserve(statement.size());
  for (char c : statement) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

void write_index(std::string& out, std::string_view heading, const std::vector<IndexLine>& lines) {
  // Returning before the heading keeps an empty list from leaving a bare heading in the document.
  if (lines.empty()) return;
  out += heading;
  for (const auto& l : lines) {
    out += "- ";
    out += l.label;
    if (!l.date.empty()) {
      out += " \u2014 ";
      out += l.date;
    }
    out += "\n";
  }
}

}  // namespace

std::string ClusterSource::label() const {
  if (const auto* notes = std::get_if<Notes>(&value)) {
    return core::utf8::lossy(file_name(notes->file_path).value_or(notes->file_path));
  }
  const auto& session = std::get<Session>(value);
  // Trimming only decides whether the title is blank. A title with text is returned with its outer
  // spaces, so "  Title " stays as it is.
  return core::utf8::trim(session.title).empty() ? std::string("Untitled session") : session.title;
}

// Returns a reference into the variant, valid only while this source lives and its value is not
// replaced.
const std::optional<std::string>& ClusterSource::time() const {
  if (const auto* notes = std::get_if<Notes>(&value)) return notes->imported_at;
  return std::get<Session>(value).created_at;
}

std::expected<MapRead, store::StoreError> read_map(const store::GraphStore& graph, const store::ChatStore& chats,
                                                   std::optional<std::string_view> discipline) {
  auto nodes = graph.read_nodes_merged();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto chains = graph.read_chains_merged();
  if (!chains) return std::unexpected(std::move(chains.error()));
  if (discipline) {
    const bool unsorted = *discipline == "unsorted";
    std::erase_if(*nodes, [&](const store::MergedNode& n) {
      // An empty optional differs from any given id, so filtering by a named discipline also drops
      // the nodes that have none.
      return unsorted ? n.discipline.has_value() : n.discipline != *discipline;
    });
    // Filled only after the erase, because erase_if moves the surviving nodes and could leave
    // views of their ids dangling.
    std::unordered_set<std::string_view> kept;
    for (const auto& n : *nodes) kept.insert(n.id);
    // A chain survives only if its conclusion and all its premises do. With premises in physics
    // and a conclusion in biology, it is dropped under either filter, so no remaining chain refers
    // to a filtered node.
    std::erase_if(*chains, [&](const store::MergedChain& c) {
      return !kept.contains(c.conclusion) ||
             std::any_of(c.premises.begin(), c.premises.end(), [&](const std::string& p) { return !kept.contains(p); });
    });
  }
  MapRead out{store::derive::snapshot(std::move(*nodes), std::move(*chains)), {}};
  auto entries = graph.read_sources();
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Notes go in before the sessions, so a birth_chat that names a notes source is already found
  // below and is not looked up in the chat store.
  for (auto& [id, entry] : *entries) {
    out.sources.emplace(id, ClusterSource{ClusterSource::Notes{std::move(entry.file_path), std::move(entry.imported_at)}});
  }
  // A session that cannot be loaded now will not load for a later node of
  // the same build either; asking once is enough.
  std::unordered_set<std::string_view> failed;
  for (const auto& node : out.snapshot.nodes) {
    if (!node.birth_chat || out.sources.contains(*node.birth_chat) || failed.contains(*node.birth_chat)) continue;
    auto loaded = chats.load(*node.birth_chat);
    // A failed load and a load without a record are treated alike: the key is remembered in failed
    // and the build goes on without that source.
    store::SessionRecord* record = loaded ? loaded->loaded() : nullptr;
    if (record == nullptr) {
      failed.insert(*node.birth_chat);
      continue;
    }
    out.sources.emplace(*node.birth_chat,
                        ClusterSource{ClusterSource::Session{std::move(record->title), std::move(record->created_at)}});
  }
  return out;
}

// Makes one pass over the nodes, finding or creating the group and then the cluster for each, and
// storing the node's position. Only the groups are sorted afterwards, so clusters and nodes keep
// the order in which they were met.
std::vector<DisciplineGroup> discipline_groups(std::span<const store::MergedNode> nodes) {
  struct Building {
    DisciplineGroup group;
    std::unordered_map<std::string_view, std::size_t> keyed;  // key -> cluster
    // Nodes without a birth_chat have their own slot rather than a special key, so they can't mix
    // with a real key, not even an empty one.
    std::optional<std::size_t> unkeyed;
  };
  std::vector<Building> groups;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    std::optional<std::string_view> label;
    if (node.discipline) label = store::subject::discipline_label(*node.discipline);
    // Groups are matched by label, not by discipline id, so nodes for which the catalogue gives no
    // label join those without a discipline.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Building& b) { return b.group.label == label; });
    if (g == groups.end()) {
      groups.push_back({DisciplineGroup{label, {}}, {}, std::nullopt});
      // push_back may reallocate the vector, so the iterator is taken again.
      g = std::prev(groups.end());
    }
    auto& clusters = g->group.clusters;
    std::size_t at;
    if (node.birth_chat) {
      // The size before the push is the position the new cluster will get. Keys s1, s2, s1 give
      // positions 0, 1, 0, and the third node joins the first cluster.
      auto [it, inserted] = g->keyed.try_emplace(*node.birth_chat, clusters.size());
      if (inserted) clusters.push_back({std::string_view(*node.birth_chat), {}});
      at = it->second;
    } else {
      if (!g->unkeyed) {
        g->unkeyed = clusters.size();
        clusters.push_back({std::nullopt, {}});
      }
      at = *g->unkeyed;
    }
    clusters[at].nodes.push_back(i);
  }
  std::vector<DisciplineGroup> out;
  out.reserve(groups.size());
  for (auto& b : groups) out.push_back(std::move(b.group));
  std::stable_sort(out.begin(), out.end(), [](const DisciplineGroup& a, const DisciplineGroup& b) {
    // With one label missing, the labelled group comes first. With both missing the result is
    // false, as a strict ordering requires.
    if (!a.label || !b.label) return a.label.has_value() && !b.label.has_value();
    return *a.label < *b.label;
  });
  return out;
}

std::string cluster_label(std::optional<std::string_view> key, const SourceMap& sources) {
  if (!key) return "Other";
  // The map is keyed by std::string without mixed-type lookup, so the view has to be copied into a
  // string.
  auto it = sources.find(std::string(*key));
  return it == sources.end() ? std::string("Removed session") : it->second.label();
}

NameLookup::NameLookup(std::span<const store::MergedNode> nodes) {
  names_.reserve(nodes.size());
  // Both key and value are views into the nodes, which must outlive the lookup. If an id occurs
  // twice, emplace keeps the first name.
  for (const auto& n : nodes) names_.emplace(n.id, n.name);
}

std::string_view NameLookup::operator()(std::string_view id) const {
  auto it = names_.find(id);
  // For an unknown id the caller's own view comes back, so the result lasts no longer than the
  // argument.
  return it == names_.end() ? id : it->second;
}

std::string chain_line(const store::MergedChain& chain, const NameLookup& resolve) {
  std::string premises;
  for (std::size_t i = 0; i < chain.premises.size(); ++i) {
    if (i) premises += " + ";
    premises += resolve(chain.premises[i]);
  }
  const std::string_view conclusion = resolve(chain.conclusion);
  std::string_view word;
  switch (chain.relation) {
    // Returns before the attribution is looked at. Names are joined untrimmed, so "P" and " Q "
    // with conclusion "C" give "P +  Q  → C".
    case store::Relation::Entails: return premises + " \u2192 " + std::string(conclusion);
    case store::Relation::Supports: word = "supports"; break;
    case store::Relation::Contradicts: word = "contradicts"; break;
    case store::Relation::RespondsTo: word = "responds to"; break;
  }
  std::string out = premises + " " + std::string(word) + " " + std::string(conclusion);
  if (chain.attribution) {
    auto attribution = core::utf8::trim(*chain.attribution);
    if (!attribution.empty()) out += " (" + std::string(attribution) + ")";
  }
  return out;
}

ChainsByConclusion::ChainsByConclusion(const store::GraphSnapshot& snapshot) {
  // The keys are views of the conclusion strings in the snapshot, while the stored positions are
  // only meaningful for that snapshot's chain list.
  for (std::size_t i = 0; i < snapshot.chains.size(); ++i) index_[snapshot.chains[i].conclusion].push_back(i);
}

std::span<const std::size_t> ChainsByConclusion::of(std::string_view node_id) const {
  auto it = index_.find(node_id);
  if (it == index_.end()) return {};
  return it->second;
}

std::string_view date_of(std::string_view time) {
  // The length is tested first, so the boundary check is asked only about a byte that exists.
  return time.size() > 10 && core::utf8::is_char_boundary(time, 10) ? time.substr(0, 10) : time;
}

Index index(std::span<const store::MergedNode> nodes, const SourceMap& sources) {
  Index out;
  std::unordered_set<std::string_view> seen;
  for (const auto& node : nodes) {
    // The key is marked as seen before its lookup, so a repeated key adds no second line and an
    // unknown one is looked up once.
    if (!node.birth_chat || !seen.insert(*node.birth_chat).second) continue;
    auto it = sources.find(*node.birth_chat);
    if (it == sources.end()) continue;
    const auto& time = it->second.time();
    IndexLine line{it->second.label(), time ? std::string(date_of(*time)) : std::string()};
    (it->second.is_notes() ? out.files : out.sessions).push_back(std::move(line));
  }
  auto by_date_then_label = [](const IndexLine& a, const IndexLine& b) {
    // Dates are compared as text, which puts ISO dates in calendar order. A missing date is an
    // empty string and sorts first.
    return a.date != b.date ? a.date < b.date : a.label < b.label;
  };
  std::stable_sort(out.sessions.begin(), out.sessions.end(), by_date_then_label);
  std::stable_sort(out.files.begin(), out.files.end(), by_date_then_label);
  return out;
}

std::string render(const store::GraphSnapshot& snapshot, const SourceMap& sources, std::string_view export_time) {
  std::string out = "# Notebook\n\n*Exported " + std::string(date_of(export_time)) + ".*\n";
  if (snapshot.nodes.empty()) {
    out += kEmptyMap;
    return out;
  }
  const NameLookup names(snapshot.nodes);
  const ChainsByConclusion chains(snapshot);
  for (const auto& group : discipline_groups(snapshot.nodes)) {
    out += "\n## " + std::string(group.label.value_or("Unsorted")) + "\n";
    for (const auto& cluster : group.clusters) {
      out += "\n### " + cluster_label(cluster.key, sources) + "\n\n";
      for (std::size_t pos : cluster.nodes) {
        const auto& node = snapshot.nodes[pos];
        // The name is trimmed because Markdown does not read "** Name **" as bold. The statement
        // is trimmed before indenting, so a trailing newline can't leave a line of two spaces.
        out += "- **" + std::string(core::utf8::trim(node.name)) + "** \u2014 " +
               indented(core::utf8::trim(node.statement)) + "\n";
        // Chains are nested under the node they conclude in, not under their premises; a node
        // without chains gets an empty span.
        for (std::size_t c : chains.of(node.id)) {
          const auto& chain = snapshot.chains[c];
          auto topic = chain.topic ? core::utf8::trim(*chain.topic) : std::string_view();
          if (!topic.empty()) {
            out += "  - *" + std::string(topic) + ":* " + chain_line(chain, names) + "\n";
          } else {
            out += "  - " + chain_line(chain, names) + "\n";
          }
        }
      }
    }
  }
  const auto idx = index(snapshot.nodes, sources);
  write_index(out, "\n## Sessions\n\n", idx.sessions);
  write_index(out, "\n## Imported notes\n\n", idx.files);
  return out;
}

std::expected<std::string, store::StoreError> build(const store::GraphStore& graph, const store::ChatStore& chats,
                                                    std::optional<std::string_view> discipline,
                                                    std::string_view export_time) {
  auto map = read_map(graph, chats, discipline);
  if (!map) return std::unexpected(std::move(map.error()));
  return render(map->snapshot, map->sources, export_time);
}

}  // namespace veltrani::documents::notebook
