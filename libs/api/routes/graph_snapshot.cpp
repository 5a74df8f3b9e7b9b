// GET /api/graph: the whole map in one answer, written straight to text
// and sent in pieces as it is written. A map of ten thousand propositions
// and twenty thousand chains answers some eighteen megabytes: built whole,
// that text is faulted into fresh memory on every request and only starts
// to leave once the last byte is written.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "api/review/items.h"
#include "api/review/live.h"
#include "api/review/session_cache.h"
#include "api/routes/graph.h"
#include "api/state.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/timefmt.h"
#include "platform/http_server/stream_body.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"
#include "store/graph/marks.h"
#include "store/review/dates.h"

namespace veltrani::api::routes::graph {
namespace {

constexpr std::string_view kDrawnLayout = "radial-depth-1";

// Compact JSON text written through a raw cursor: the answer is tens of
// thousands of small entries, and appending each key and id to a string
// one call at a time (a capacity check and a library call apiece) was a
// third of the answer's cost. The bytes are core::JsonWriter's compact
// ones: '"', '\\' and the controls below U+0020 escaped (\b \t \n \f \r by
// name, the rest as \u00XX), numbers in nlohmann's spelling, texts copied
// as they are and checked for UTF-8 by whoever takes the text.
class Text {
 public:
  std::size_t size() const { return static_cast<std::size_t>(at_ - buf_.data()); }

  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
  }
  // Markup and keys, which never need escaping; a literal's length is known
  // here, so its copy is a few moves rather than a call.
  template <std::size_t N>
  void raw(const char (&s)[N]) {
    room(N - 1);
    std::memcpy(at_, s, N - 1);
    at_ += N - 1;
  }
  void raw(std::string_view s) {
    room(s.size());
    copy(s);
  }
  void ch(char c) {
    room(1);
    *at_++ = c;
  }
  [[gnu::always_inline]] void str(std::string_view s) {
    room(s.size() + 2 + 16);
    *at_++ = '"';
    // Copied first and searched where it now lies: the room past it lets
    // the search read whole 16-byte blocks, where a search of the source
    // must step bytewise through its tail, which is all of a short id.
    copy(s, false);
    std::size_t first = special_in_copy(s.size());
    if (first == s.size()) {
      at_ += s.size();
      *at_++ = '"';
      return;
    }
    std::size_t done = 0;
    for (std::size_t at = first; at < s.size(); at = core::find_json_special(s, done)) {
      copy(s.substr(done, at - done));
      // The rest still fits after an escape, six bytes for one at most.
      room(s.size() - at + 2 + 6);
      escape(static_cast<unsigned char>(s[at]));
      done = at + 1;
    }
    copy(s.substr(done));
    *at_++ = '"';
  }
  void text_or_null(const std::optional<std::string>& s) {
    if (s) {
      str(*s);
    } else {
      raw("null");
    }
  }
  void num(std::uint64_t n) {
    room(24);
    at_ = std::to_chars(at_, at_ + 24, n).ptr;
  }
  void num(double d) {
    if (!std::isfinite(d)) return raw("null");
    room(64);
    // nlohmann's own shortest round-trip spelling ("1.0", "1e+100").
    at_ = nlohmann::detail::to_chars(at_, at_ + 64, d);
  }

  // store::review::iso's text between quotes, which never needs escaping.
  void iso(std::int64_t ms) {
    room(core::timefmt::kIsoMaxSize + 2);
    *at_++ = '"';
    at_ += core::timefmt::iso_from_unix_millis(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)), at_);
    *at_++ = '"';
  }

  // What was written, leaving the text empty.
  std::string take() {
    buf_.resize(size());
    std::string out = std::move(buf_);
    buf_ = std::string();
    at_ = end_ = buf_.data();
    return out;
  }

 private:
  // Into room already made. Most texts of the answer are ids of a dozen
  // bytes: those take two overlapping fixed-size copies, not a call.
  void copy(std::string_view s, bool advance = true) {
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n >= 8 && n <= 16) {
      std::memcpy(at_, p, 8);
      std::memcpy(at_ + n - 8, p + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(at_, p, 4);
      std::memcpy(at_ + n - 4, p + n - 4, 4);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) at_[i] = p[i];
    } else {
      std::memcpy(at_, p, n);
    }
    if (advance) at_ += n;
  }
  // core::find_json_special over the `n` bytes just copied to the cursor,
  // whose room holds 16 bytes more: the bytes past `n` are read and masked
  // off, never used.
  std::size_t special_in_copy(std::size_t n) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    for (std::size_t at = 0; at < n; at += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_ + at));
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
      const __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (n - at < 16) bits &= (1u << (n - at)) - 1;
      if (bits != 0) return at + static_cast<std::size_t>(std::countr_zero(bits));
    }
    return n;
#else
    return core::find_json_special(std::string_view(at_, n));
#endif
  }
  void escape(unsigned char c) {
    switch (c) {
      case '"': return raw2('\\', '"');
      case '\\': return raw2('\\', '\\');
      case '\b': return raw2('\\', 'b');
      case '\t': return raw2('\\', 't');
      case '\n': return raw2('\\', 'n');
      case '\f': return raw2('\\', 'f');
      case '\r': return raw2('\\', 'r');
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(at_, u, 6);
        at_ += 6;
      }
    }
  }
  void raw2(char a, char b) {
    at_[0] = a;
    at_[1] = b;
    at_ += 2;
  }
  // The rest of the text (the string under way included) must fit: str()
  // makes room for its whole text before it copies a byte of it, and an
  // escape makes its own room.
  void grow(std::size_t n) {
    const std::size_t used = size();
    const std::size_t want = std::max({used + n + 2, 2 * buf_.size(), std::size_t{4096}});
    // Left unwritten: the cursor writes every byte before it is taken.
    buf_.resize_and_overwrite(want, [](char*, std::size_t k) { return k; });
    at_ = buf_.data() + used;
    end_ = buf_.data() + buf_.size();
  }

  std::string buf_;
  char* at_ = buf_.data();
  char* end_ = buf_.data();
};

void strings(Text& t, const std::vector<std::string>& list) {
  t.ch('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) t.ch(',');
    t.str(list[i]);
  }
  t.ch(']');
}

void relation(Text& t, store::Relation r) { t.str(store::relation_word(r)); }

}  // namespace


// Everything the answer says, read before any of it is written: the derived
// view, the sessions the provenance names, each node's distinct chats, the
// review context, the sources and the drawn positions; then where the
// writing stands.
struct SnapshotAnswer::Parts {
  Parts(store::GraphSnapshot v, std::shared_ptr<const store::SessionRecords> s, review::GraphReview r)
      : view(std::move(v)), sessions(std::move(s)), reviews(std::move(r)), marker(*sessions) {}

  store::GraphSnapshot view;
  std::shared_ptr<const store::SessionRecords> sessions;
  std::vector<std::vector<const std::string*>> node_chats;  // per node, first seen first
  std::vector<const std::string*> chats;                    // every chat named, first seen first
  review::GraphReview reviews;
  store::marks::Marker marker;
  store::SourceMap sources;
  // The drawn positions, within the kept document; none when not drawn.
  std::shared_ptr<const std::optional<store::PositionsDoc>> positions_doc;
  const std::map<std::string, store::Position>* positions = nullptr;

  // The lists of the answer in their order; each list's entries follow its
  // opening text.
  enum class Stage {
    Nodes,
    Implications,
    Propositions,
    Edges,
    LogicalEdges,
    ImpLinks,
    Chains,
    Sessions,
    FileSources,
    NodeSessions,
    Clusters,
    Positions,
    Done
  };
  Stage stage = Stage::Nodes;
  std::size_t next = 0;          // the next entry of the list under way
  bool opened = false;           // its opening text is written
  bool any = false;              // an entry of it is written
  store::SourceMap::const_iterator source_at;
  std::map<std::string, store::Position>::const_iterator position_at;

  // Writes the entries of the list under way from `next` on, those that
  // `keep(i)` keeps, each by `entry(i)`, until `t` holds `budget` bytes;
  // true once the list is done.
  template <typename Keep, typename Entry>
  bool each(Text& t, std::size_t budget, std::size_t count, Keep&& keep, Entry&& entry) {
    for (; next < count; ++next) {
      if (t.size() >= budget) return false;
      if (!keep(next)) continue;
      if (any) t.ch(',');
      any = true;
      entry(next);
    }
    return true;
  }
  template <typename Entry>
  bool each(Text& t, std::size_t budget, std::size_t count, Entry&& entry) {
    return each(t, budget, count, [](std::size_t) { return true; }, std::forward<Entry>(entry));
  }

  // Writes on until `t` holds `budget` bytes or the answer is done; whether
  // more follows.
  bool write(Text& t, std::size_t budget);
  void node(Text& t, const store::MergedNode& node);
  void proposition(Text& t, const store::MergedNode& node);
  void chain(Text& t, const store::MergedChain& chain, bool created_at);
};

void SnapshotAnswer::Parts::node(Text& t, const store::MergedNode& n) {
  t.raw(R"({"id":)");
  t.str(n.id);
  t.raw(R"(,"kind":"proposition","name":)");
  t.str(n.name);
  t.raw(R"(,"statement":)");
  t.str(n.statement);
  t.raw(R"(,"aliases":)");
  strings(t, n.aliases);
  t.raw(R"(,"depth":)");
  auto depth = view.depth.find(n.id);
  t.num(static_cast<std::uint64_t>(depth == view.depth.end() ? 0 : depth->second));
  t.ch('}');
}

void SnapshotAnswer::Parts::proposition(Text& t, const store::MergedNode& n) {
  t.raw(R"({"id":)");
  t.str(n.id);
  t.raw(R"(,"name":)");
  t.str(n.name);
  t.raw(R"(,"statement":)");
  t.str(n.statement);
  t.raw(R"(,"aliases":)");
  strings(t, n.aliases);
  t.raw(R"(,"createdAt":)");
  t.text_or_null(n.created_at);
  t.raw(R"(,"birthChat":)");
  t.text_or_null(n.birth_chat);
  t.raw(R"(,"discipline":)");
  t.text_or_null(n.discipline);
  t.raw(R"(,"provenance":[)");
  for (std::size_t i = 0; i < n.provenance.size(); ++i) {
    if (i > 0) t.ch(',');
    t.raw(R"({"chatId":)");
    t.str(n.provenance[i].chat_id);
    t.raw(R"(,"messageId":)");
    t.str(n.provenance[i].message_id);
    t.ch('}');
  }
  // NodeMarks::to_value, written straight out.
  const store::NodeMarks m = marker.node_marks(n);
  t.raw(R"(],"marks":{"highlights":{"key":)");
  t.num(static_cast<std::uint64_t>(m.key));
  t.raw(R"(,"exam":)");
  t.num(static_cast<std::uint64_t>(m.exam));
  t.raw(R"(,"confusing":)");
  t.num(static_cast<std::uint64_t>(m.confusing));
  if (m.shaky) {
    t.raw(R"(},"shaky":true},"review":)");
  } else {
    t.raw(R"(},"shaky":false},"review":)");
  }
  // The marker's shaky mark is the one GraphReview::field would work out again.
  if (const store::NodeReview* entry = reviews.entry(n.id)) {
    const auto due = reviews.due(*entry, n, marker.shaky_mark_at(n));
    t.raw(R"({"strength":)");
    t.num(static_cast<std::uint64_t>(due.strength));
    t.raw(R"(,"nextDue":)");
    t.iso(due.next_due_ms);
    t.ch('}');
  } else {
    t.raw("null");
  }
  t.ch('}');
}

// An "impLinks" entry, or with `created_at` a "chains" entry.
void SnapshotAnswer::Parts::chain(Text& t, const store::MergedChain& c, bool created_at) {
  t.raw(R"({"id":)");
  t.str(c.id);
  t.raw(R"(,"premises":)");
  strings(t, c.premises);
  t.raw(R"(,"conclusion":)");
  t.str(c.conclusion);
  if (created_at) {
    t.raw(R"(,"createdAt":)");
    t.text_or_null(c.created_at);
  }
  t.raw(R"(,"topic":)");
  t.text_or_null(c.topic);
  t.raw(R"(,"relation":)");
  relation(t, c.relation);
  t.raw(R"(,"attribution":)");
  t.text_or_null(c.attribution);
  t.ch('}');
}

bool SnapshotAnswer::Parts::write(Text& t, std::size_t budget) {
  const auto& nodes = view.nodes;
  const auto& chains = view.chains;
  // Moves to the next list once this one is done, closing it with `close`.
  auto done_with = [&](Stage following, std::string_view close) {
    t.raw(close);
    stage = following;
    next = 0;
    opened = false;
    any = false;
  };
  auto open = [&](std::string_view text) {
    if (!opened) t.raw(text);
    opened = true;
  };
  while (stage != Stage::Done) {
    if (t.size() >= budget) return true;
    switch (stage) {
      case Stage::Nodes:
        open(R"({"nodes":[)");
        if (!each(t, budget, nodes.size(), [&](std::size_t i) { node(t, nodes[i]); })) return true;
        // The implication entries follow in the same array.
        stage = Stage::Implications;
        next = 0;
        break;
      case Stage::Implications:
        if (!each(t, budget, view.implications.size(), [&](std::size_t i) {
              const auto& imp = view.implications[i];
              t.raw(R"({"id":)");
              t.str(imp.id);
              t.raw(R"(,"kind":"implication","chainId":)");
              t.str(imp.chain_id);
              t.raw(R"(,"relation":)");
              relation(t, imp.relation);
              t.ch('}');
            }))
          return true;
        done_with(Stage::Propositions, "]");
        break;
      case Stage::Propositions:
        open(R"(,"propositions":[)");
        if (!each(t, budget, nodes.size(), [&](std::size_t i) { proposition(t, nodes[i]); })) return true;
        done_with(Stage::Edges, "]");
        break;
      case Stage::Edges:
        open(R"(,"edges":[)");
        if (!each(t, budget, view.arrows.size(), [&](std::size_t i) {
              const auto& edge = view.arrows[i];
              t.raw(R"({"from":)");
              t.str(edge.from);
              t.raw(R"(,"to":)");
              t.str(edge.to);
              t.raw(R"(,"relation":)");
              relation(t, edge.relation);
              t.ch('}');
            }))
          return true;
        done_with(Stage::LogicalEdges, "]");
        break;
      case Stage::LogicalEdges:
        open(R"(,"logicalEdges":[)");
        if (!each(t, budget, view.logical_edges.size(), [&](std::size_t i) {
              const auto& edge = view.logical_edges[i];
              t.raw(R"({"from":)");
              t.str(edge.from);
              t.raw(R"(,"to":)");
              t.str(edge.to);
              t.ch('}');
            }))
          return true;
        done_with(Stage::ImpLinks, "]");
        break;
      case Stage::ImpLinks:
        open(R"(,"impLinks":[)");
        if (!each(t, budget, chains.size(), [&](std::size_t i) { chain(t, chains[i], false); })) return true;
        done_with(Stage::Chains, "]");
        break;
      case Stage::Chains:
        open(R"(,"chains":[)");
        if (!each(t, budget, chains.size(), [&](std::size_t i) { chain(t, chains[i], true); })) return true;
        t.raw(R"(],"relationCounts":{)");
        for (auto r : {store::Relation::Entails, store::Relation::Supports, store::Relation::Contradicts,
                       store::Relation::RespondsTo}) {
          if (r != store::Relation::Entails) t.ch(',');
          t.str(store::relation_word(r));
          t.ch(':');
          t.num(static_cast<std::uint64_t>(view.count(r)));
        }
        done_with(Stage::Sessions, "}");
        break;
      case Stage::Sessions: {
        open(R"(,"sessions":{)");
        const auto& records = *sessions;
        const store::SessionRecord* found = nullptr;
        auto loaded = [&](std::size_t i) {
          auto record = records.find(*chats[i]);
          found = record == records.end() ? nullptr : &record->second;
          return found != nullptr;
        };
        if (!each(t, budget, chats.size(), loaded, [&](std::size_t i) {
              t.str(*chats[i]);
              t.ch(':');
              t.str(found->title);
            }))
          return true;
        done_with(Stage::FileSources, "}");
        source_at = sources.begin();
        break;
      }
      case Stage::FileSources:
        open(R"(,"fileSources":{)");
        for (; source_at != sources.end(); ++source_at) {
          if (t.size() >= budget) return true;
          if (any) t.ch(',');
          any = true;
          t.str(source_at->first);
          t.ch(':');
          t.str(source_at->second.file_path);
        }
        done_with(Stage::NodeSessions, "}");
        break;
      case Stage::NodeSessions:
        open(R"(,"nodeSessions":{)");
        if (!each(t, budget, nodes.size(), [&](std::size_t i) {
              t.str(nodes[i].id);
              t.raw(":[");
              const auto& mine = node_chats[i];
              for (std::size_t k = 0; k < mine.size(); ++k) {
                if (k > 0) t.ch(',');
                t.str(*mine[k]);
              }
              t.ch(']');
            }))
          return true;
        done_with(Stage::Clusters, "}");
        break;
      case Stage::Clusters: {
        open(R"(,"clusters":{)");
        // In node order rather than the view's hash order, so that equal
        // maps give equal answers.
        const std::string_view* birth = nullptr;
        auto clustered = [&](std::size_t i) {
          auto cluster = view.clusters.find(nodes[i].id);
          birth = cluster == view.clusters.end() ? nullptr : &cluster->second;
          return birth != nullptr;
        };
        if (!each(t, budget, nodes.size(), clustered, [&](std::size_t i) {
              t.str(nodes[i].id);
              t.ch(':');
              t.str(*birth);
            }))
          return true;
        done_with(Stage::Positions, "}");
        if (positions) position_at = positions->begin();
        break;
      }
      case Stage::Positions:
        if (!positions) {
          done_with(Stage::Done, R"(,"positions":null})");
          break;
        }
        open(R"(,"positions":{)");
        for (; position_at != positions->end(); ++position_at) {
          if (t.size() >= budget) return true;
          if (any) t.ch(',');
          any = true;
          t.str(position_at->first);
          t.raw(R"(:{"x":)");
          t.num(position_at->second.x);
          t.raw(R"(,"y":)");
          t.num(position_at->second.y);
          t.ch('}');
        }
        done_with(Stage::Done, "}}");
        break;
      case Stage::Done: break;
    }
  }
  return false;
}

SnapshotAnswer::SnapshotAnswer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
SnapshotAnswer::~SnapshotAnswer() = default;
SnapshotAnswer::SnapshotAnswer(SnapshotAnswer&&) noexcept = default;
SnapshotAnswer& SnapshotAnswer::operator=(SnapshotAnswer&&) noexcept = default;

std::expected<SnapshotAnswer, ApiError> SnapshotAnswer::open(const AppState& state) {
  auto view = build_snapshot(state);
  if (!view) return std::unexpected(std::move(view.error()));

  // Each chat once, in the order the provenance first names it; a session
  // that does not load is left out for the whole request.
  std::vector<std::vector<const std::string*>> node_chats;
  std::vector<const std::string*> chats;
  std::unordered_set<std::string_view> seen;
  node_chats.reserve(view->nodes.size());
  for (const auto& node : view->nodes) {
    auto& mine = node_chats.emplace_back();
    for (const auto& point : node.provenance) {
      if (std::ranges::none_of(mine, [&](const std::string* c) { return *c == point.chat_id; })) {
        mine.push_back(&point.chat_id);
      }
      if (seen.insert(point.chat_id).second) chats.push_back(&point.chat_id);
    }
  }
  std::vector<std::string> ids;
  ids.reserve(chats.size());
  for (const std::string* chat : chats) ids.push_back(*chat);
  auto sessions = state.review_sessions->load(*state.chats, ids);
  review::GraphReview reviews(state.review_sessions->review_doc(*state.review), state.review->shared_zone(),
                              review::now_ms(state));

  // The node strings the chats point into live in the view's own vectors,
  // which moving the view keeps in place.
  auto parts = std::make_unique<Parts>(std::move(*view), std::move(sessions), std::move(reviews));
  parts->node_chats = std::move(node_chats);
  parts->chats = std::move(chats);
  auto sources = state.graph->read_sources();
  if (!sources) return std::unexpected(ApiError::from_store(sources.error()));
  parts->sources = std::move(*sources);
  parts->positions_doc = state.review_sessions->positions(*state.graph);
  if (const auto& doc = *parts->positions_doc; doc && doc->layout == kDrawnLayout) parts->positions = &doc->positions;
  return SnapshotAnswer(std::move(parts));
}

std::expected<std::string, ApiError> SnapshotAnswer::next(std::size_t size) {
  Text t;
  // Sized for a piece and a typical entry past it, or for about what a
  // whole answer takes per node and per chain: growing a text of many
  // megabytes step by step copies it and faults it in again at every step.
  const std::size_t whole = 4096 + parts_->view.nodes.size() * 1024 + parts_->view.chains.size() * 768;
  t.room(std::min(size, whole) + 8192);
  parts_->write(t, size);
  std::string piece = t.take();
  // Every text sits between quotes and pieces end between entries, so a
  // check of each piece is a check of every key and text.
  if (!simdjson::validate_utf8(piece.data(), piece.size())) {
    return std::unexpected(ApiError::message(500, "text is not valid UTF-8"));
  }
  return piece;
}

std::expected<store::GraphSnapshot, ApiError> build_snapshot(const AppState& state) {
  auto nodes = state.graph->read_nodes_merged();
  if (!nodes) return std::unexpected(ApiError::from_store(nodes.error()));
  auto chains = state.graph->read_chains_merged();
  if (!chains) return std::unexpected(ApiError::from_store(chains.error()));
  return store::derive::snapshot(std::move(*nodes), std::move(*chains));
}

std::expected<std::string, ApiError> snapshot_text(const AppState& state) {
  auto answer = SnapshotAnswer::open(state);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return answer->next(std::numeric_limits<std::size_t>::max());
}

namespace {

// Feeds the rest of the answer to the connection, a piece at a time off the
// task executor, until it is all sent or nobody listens any more. A client
// that stops reading holds the writer at the stream's bounded queue.
rt::Task<void> feed(std::shared_ptr<SnapshotAnswer> answer, std::shared_ptr<http::server::StreamBody> body) {
  for (;;) {
    auto write = [answer] { return answer->next(SnapshotAnswer::kPiece); };
    auto piece = co_await rt::spawn_blocking(std::move(write));
    if (!piece) {
      // The head went out with 200: a body cut short is all that can tell
      // the client.
      body->cut();
      co_return;
    }
    if (piece->empty()) break;
    auto sending = body->send(std::move(*piece));
    if (!co_await std::move(sending)) co_return;
  }
  body->close();
}

}  // namespace

rt::Task<Reply> snapshot(Call& call) {
  auto state = call.state;
  // Every store read and the first piece happen before the head is sent,
  // so that each failure the map's files can cause still answers 500.
  auto open = [state]() -> std::expected<std::pair<std::shared_ptr<SnapshotAnswer>, std::string>, ApiError> {
    auto answer = SnapshotAnswer::open(*state);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto first = answer->next(SnapshotAnswer::kPiece);
    if (!first) return std::unexpected(std::move(first.error()));
    return std::pair{std::make_shared<SnapshotAnswer>(std::move(*answer)), std::move(*first)};
  };
  auto opened = co_await rt::spawn_blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto& [answer, first] = *opened;

  http::server::StreamBody::Options options;
  options.max_queued = 4 * SnapshotAnswer::kPiece;
  auto body = http::server::StreamBody::create(std::move(options));
  if (std::string piece = std::move(first); !piece.empty()) (void)body->try_send(piece);
  rt::spawn(state->executor, feed(std::move(answer), body));
  http::server::Response r;
  r.status = 200;
  r.headers.add("content-type", "application/json");
  r.stream = std::move(body);
  co_return r;
}

}  // namespace veltrani::api::routes::graph
