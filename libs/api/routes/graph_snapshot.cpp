// GET /api/graph: the whole map in one answer, written straight to text
// and sent in pieces as it is written. A map of ten thousand propositions
// and twenty thousand chains answers some eighteen megabytes: built whole,
// that text is faulted into fresh memory on every request and only starts
// to leave once the last byte is written. Working the map out from its logs
// and sessions costs several times reading the logs, so the text is kept
// while its files stay as they were (graph_kept.h), and a later request
// only works out each proposition's review, which moves with the clock.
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
#include "api/graph_kept.h"
#include "api/state.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/timefmt.h"
#include "logging/log.h"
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

// Writes the answer's text from what open() read, piece by piece, leaving
// a hole where each proposition's "review" goes: the text is kept between
// requests (KeptText), the review moves with the clock.
struct Writer {
  Writer(std::shared_ptr<const KeptView> m, std::shared_ptr<KeptText> out, store::SourceMap s)
      : map(std::move(m)), text(std::move(out)), marker(*text->sessions), sources(std::move(s)) {
    if (const auto& doc = *text->positions; doc && doc->layout == kDrawnLayout) positions = &doc->positions;
    text->shaky.resize(map->view.nodes.size());
  }

  std::shared_ptr<const KeptView> map;
  std::shared_ptr<KeptText> text;
  store::marks::Marker marker;
  store::SourceMap sources;
  // The drawn positions, within the kept document; none when not drawn.
  const std::map<std::string, store::Position>* positions = nullptr;
  // The holes of the piece under way.
  std::vector<std::pair<std::uint32_t, std::uint32_t>>* holes = nullptr;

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

  // Writes the next piece of the text into `text->pieces`; false once
  // there is nothing left to write, and a 500 for a piece that is not
  // valid UTF-8.
  std::expected<bool, ApiError> piece();
  // Writes on until `t` holds `budget` bytes or the answer is done; whether
  // more follows.
  bool write(Text& t, std::size_t budget);
  void node(Text& t, const store::MergedNode& node);
  void proposition(Text& t, std::size_t i);
  void chain(Text& t, const store::MergedChain& chain, bool created_at);
};

void Writer::node(Text& t, const store::MergedNode& n) {
  t.raw(R"({"id":)");
  t.str(n.id);
  t.raw(R"(,"kind":"proposition","name":)");
  t.str(n.name);
  t.raw(R"(,"statement":)");
  t.str(n.statement);
  t.raw(R"(,"aliases":)");
  strings(t, n.aliases);
  t.raw(R"(,"depth":)");
  auto depth = map->view.depth.find(n.id);
  t.num(static_cast<std::uint64_t>(depth == map->view.depth.end() ? 0 : depth->second));
  t.ch('}');
}

void Writer::proposition(Text& t, std::size_t i) {
  const store::MergedNode& n = map->view.nodes[i];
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
  for (std::size_t k = 0; k < n.provenance.size(); ++k) {
    if (k > 0) t.ch(',');
    t.raw(R"({"chatId":)");
    t.str(n.provenance[k].chat_id);
    t.raw(R"(,"messageId":)");
    t.str(n.provenance[k].message_id);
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
  // The marker's shaky mark is the one GraphReview::field would work out
  // again; the review itself is written when the text is sent.
  text->shaky[i] = marker.shaky_mark_at(n);
  holes->emplace_back(static_cast<std::uint32_t>(t.size()), static_cast<std::uint32_t>(i));
  t.ch('}');
}

// An "impLinks" entry, or with `created_at` a "chains" entry.
void Writer::chain(Text& t, const store::MergedChain& c, bool created_at) {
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

bool Writer::write(Text& t, std::size_t budget) {
  const auto& view = map->view;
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
        if (!each(t, budget, nodes.size(), [&](std::size_t i) { proposition(t, i); })) return true;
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
        const auto& records = *text->sessions;
        const auto& chats = map->chats;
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
              const auto& mine = map->node_chats[i];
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

std::expected<bool, ApiError> Writer::piece() {
  if (stage == Stage::Done) return false;
  KeptText::Piece out;
  holes = &out.holes;
  Text t;
  t.room(SnapshotAnswer::kPiece + 8192);
  write(t, SnapshotAnswer::kPiece);
  holes = nullptr;
  out.text = t.take();
  // Every text sits between quotes and pieces end between entries, so a
  // check of each piece is a check of every key and text; what fills the
  // holes is ASCII.
  if (!simdjson::validate_utf8(out.text.data(), out.text.size())) {
    return std::unexpected(ApiError::message(500, "text is not valid UTF-8"));
  }
  text->pieces.push_back(std::move(out));
  return true;
}

}  // namespace

// The text to send, kept or being written, and the review context of this
// request.
struct SnapshotAnswer::Parts {
  Parts(std::shared_ptr<const KeptText> t, review::GraphReview r) : text(std::move(t)), reviews(std::move(r)) {}

  std::shared_ptr<const KeptText> text;
  review::GraphReview reviews;
  // While the text is still being written: its writer, and where to keep
  // it once it is whole (none when its files may not be trusted).
  std::unique_ptr<Writer> writer;
  std::shared_ptr<KeptMap> keep_in;
  std::size_t next_piece = 0;

  // Appends piece `p` of the text to `out` with its reviews filled in.
  void fill(Text& out, const KeptText::Piece& p) const;
};

void SnapshotAnswer::Parts::fill(Text& out, const KeptText::Piece& p) const {
  // A review is at most {"strength":255,"nextDue":"…"} with a 27-byte time.
  out.room(p.text.size() + p.holes.size() * 64);
  const std::string_view whole(p.text);
  std::size_t at = 0;
  for (const auto& [offset, i] : p.holes) {
    out.raw(whole.substr(at, offset - at));
    at = offset;
    const store::MergedNode& node = text->map->view.nodes[i];
    if (const store::NodeReview* entry = reviews.entry(node.id)) {
      const auto due = reviews.due(*entry, node, text->shaky[i]);
      out.raw(R"({"strength":)");
      out.num(static_cast<std::uint64_t>(due.strength));
      out.raw(R"(,"nextDue":)");
      out.iso(due.next_due_ms);
      out.ch('}');
    } else {
      out.raw("null");
    }
  }
  out.raw(whole.substr(at));
}

SnapshotAnswer::SnapshotAnswer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
SnapshotAnswer::~SnapshotAnswer() = default;
SnapshotAnswer::SnapshotAnswer(SnapshotAnswer&&) noexcept = default;
SnapshotAnswer& SnapshotAnswer::operator=(SnapshotAnswer&&) noexcept = default;

namespace {

// The view with each node's distinct chats, in the order the provenance
// first names them, and every chat once.
std::shared_ptr<const KeptView> with_chats(store::GraphSnapshot view) {
  auto made = std::make_shared<KeptView>();
  made->view = std::move(view);
  made->node_chats.reserve(made->view.nodes.size());
  std::unordered_set<std::string_view> seen;
  for (const auto& node : made->view.nodes) {
    auto& mine = made->node_chats.emplace_back();
    for (const auto& point : node.provenance) {
      if (std::ranges::none_of(mine, [&](const std::string* c) { return *c == point.chat_id; })) {
        mine.push_back(&point.chat_id);
      }
      if (seen.insert(point.chat_id).second) made->chats.push_back(&point.chat_id);
    }
  }
  made->chat_ids.reserve(made->chats.size());
  for (const std::string* chat : made->chats) made->chat_ids.push_back(*chat);
  return made;
}

}  // namespace

std::expected<SnapshotAnswer, ApiError> SnapshotAnswer::open(const AppState& state) {
  auto& kept = state.kept_map;
  const GraphFiles files = probe_graph_files(*state.graph);
  const bool trusted = kept->trusts(files);
  std::shared_ptr<const KeptView> map = trusted ? kept->view(files) : nullptr;
  if (!map) {
    auto view = build_snapshot(state);
    if (!view) return std::unexpected(std::move(view.error()));
    map = with_chats(std::move(*view));
    if (trusted) kept->keep_view(files, map);
  }

  // A session that does not load is left out for the whole request.
  auto sessions = state.review_sessions->load(*state.chats, map->chat_ids);
  review::GraphReview reviews(state.review_sessions->review_doc(*state.review), state.review->shared_zone(),
                              review::now_ms(state));
  const FileProbe sources_file = FileProbe::of(state.graph->sources_path());
  auto positions = state.review_sessions->positions(*state.graph);
  if (auto text = kept->text(); text && text->written_from(map, sessions, sources_file, positions)) {
    return SnapshotAnswer(std::make_unique<Parts>(std::move(text), std::move(reviews)));
  }

  auto sources = state.graph->read_sources();
  if (!sources) return std::unexpected(ApiError::from_store(sources.error()));
  auto text = std::make_shared<KeptText>();
  text->map = map;
  text->sessions = std::move(sessions);
  text->sources = sources_file;
  text->positions = std::move(positions);
  auto parts = std::make_unique<Parts>(text, std::move(reviews));
  parts->writer = std::make_unique<Writer>(std::move(map), std::move(text), std::move(*sources));
  if (trusted && kept->trusts(sources_file)) parts->keep_in = kept;
  return SnapshotAnswer(std::move(parts));
}

std::expected<std::string, ApiError> SnapshotAnswer::next(std::size_t size) {
  Parts& p = *parts_;
  Text out;
  // Sized for a piece and a typical entry past it, or for about what a
  // whole answer takes per node and per chain: growing a text of many
  // megabytes step by step copies it and faults it in again at every step.
  const auto& view = p.text->map->view;
  const std::size_t whole = 4096 + view.nodes.size() * 1024 + view.chains.size() * 768;
  out.room(std::min(size, whole) + 8192);
  while (out.size() < size) {
    if (p.next_piece == p.text->pieces.size()) {
      if (!p.writer) break;
      auto more = p.writer->piece();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        // Whole: kept for the requests that follow, unless a file it came
        // from may still change unseen.
        p.writer.reset();
        if (p.keep_in) p.keep_in->keep_text(p.text);
        break;
      }
    }
    p.fill(out, p.text->pieces[p.next_piece++]);
  }
  return out.take();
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
      // The head went out with 200: a body that breaks off without its last
      // chunk is all that can tell the client.
      logging::warn("veltrani_api::routes::graph", "map snapshot cut short",
                    {{"error", piece.error().body.value("error", std::string())}});
      body->fail();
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
