/*
 * Turns the JSON lines of node and chain logs into records, or into views of them, trying the
 * cheapest reading first and a slower one when that refuses a line. Tables of known keys give each
 * member an index, which picks its switch case, marks it as seen and tells whether the required
 * keys came. Records are built from the parser's document, then by core::parse_json and from_json;
 * views try reading in place before those two. A refusal is a plain false with no reason, and just
 * the last road's failure counts a line as skipped. The parser and the block buffer belong to the
 * thread and are reused from line to line, so text that must outlast its line has to be copied out
 * of them.
 */
#include "store/graph/line_reader.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <string_view>

#include "core/fsio.h"
#include "core/json_dom.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "store/graph/log_text.h"
#include "store/graph/plain_cursor.h"
#include "store/subjects/subject.h"

namespace veltrani::store::line_reader {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Whether the ordinary reader would take this value (it refuses deep nesting).
bool depth_ok(element e, std::size_t depth) {
  // `depth` is the number of containers already around the value: 0 for the line itself, 1 for its
  // members.
  switch (e.type()) {
    case element_type::OBJECT:
      // Just containers are measured. With a limit of D, D nested containers pass (depths 0 to
      // D-1) and one more is refused, while a plain value passes at any depth.
      if (depth >= core::kMaxJsonDepth) return false;
      for (auto field : object(e))
        if (!depth_ok(field.value, depth + 1)) return false;
      return true;
    case element_type::ARRAY:
      if (depth >= core::kMaxJsonDepth) return false;
      for (auto item : array(e))
        if (!depth_ok(item, depth + 1)) return false;
      return true;
    default: return true;
  }
}

// Copies the text, because the parser reuses its string storage at the next parse. A value that is
// not a string, null included, refuses the line.
bool text(element e, std::string& out) {
  std::string_view s;
  if (e.get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

// Null gives none, the same result as an absent member; a number, list or other non-text refuses
// the line instead of being dropped.
bool optional_text(element e, std::optional<std::string>& out) {
  if (e.is_null()) {
    out.reset();
    return true;
  }
  std::string_view s;
  if (e.get(s) != simdjson::SUCCESS) return false;
  out.emplace(s);
  return true;
}

// One item that is not a text refuses the whole line. `out` may then be half filled, which does no
// harm because scan drops the record it was building.
bool text_list(element e, std::vector<std::string>& out) {
  array items;
  if (e.get(items) != simdjson::SUCCESS) return false;
  out.clear();
  out.reserve(items.size());
  for (auto item : items) {
    std::string_view s;
    if (item.get(s) != simdjson::SUCCESS) return false;
    out.emplace_back(s);
  }
  return true;
}

// Builds one point per object in the list. The two flags catch a repeated key, which an empty
// string could not do, since an empty id is itself a readable text.
bool provenance(element e, std::vector<ProvenancePoint>& out) {
  array items;
  if (e.get(items) != simdjson::SUCCESS) return false;
  out.clear();
  out.reserve(items.size());
  for (auto item : items) {
    object fields;
    if (item.get(fields) != simdjson::SUCCESS) return false;
    ProvenancePoint point;
    bool chat = false, message = false;
    for (auto field : fields) {
      if (field.key == "chatId") {
        if (chat || !text(field.value, point.chat_id)) return false;
        chat = true;
      } else if (field.key == "messageId") {
        if (message || !text(field.value, point.message_id)) return false;
        message = true;
      } else if (!depth_ok(field.value, 3)) {
        // The 3 counts the containers around this value: the line's object, the provenance list
        // and the point's object. Apart from that depth test, an unknown member of a point is
        // passed over and not kept.
        return false;
      }
    }
    // chatId is required in a point; messageId may be absent and then stays an empty text.
    if (!chat) return false;
    out.push_back(std::move(point));
  }
  return true;
}

// The position found serves as both switch case and bit number in the callers; -1 means an unknown
// key and must be caught before any shift by it.
template <std::size_t N>
int key_index(std::string_view key, const std::array<std::string_view, N>& known) {
  for (std::size_t i = 0; i < N; ++i)
    if (core::same_json_key(key, known[i])) return static_cast<int>(i);
  return -1;
}

// The order is part of the code: fast_node, fast_node_view and plain_node switch on these
// positions, the first three are the required ones, and the in-place reader guesses the next key
// from them. Moving or adding a key means changing those three switches too.
constexpr std::array<std::string_view, 7> kNodeKeys = {"id",        "name",       "statement", "aliases",
                                                       "createdAt", "provenance", "discipline"};

// The same rule holds here for fast_chain, fast_chain_view and plain_chain. Position 6 is the
// relation, and the last, 7, is what their default cases handle.
constexpr std::array<std::string_view, 8> kChainKeys = {"id",        "premises", "conclusion", "provenance",
                                                        "createdAt", "topic",    "relation",   "attribution"};

// The first three keys of both tables are required.
constexpr unsigned kRequired = 0b111;

// The members of a parsed line: each known key, by its index in `keys`,
// goes to `known(index, value)`, every other to `unknown(key, value)`.
// False (the line goes the ordinary way) when the line is no object, a
// known key repeats, a callback refuses, or a required key is missing.
template <std::size_t N, typename Known, typename Unknown>
bool read_fields(element e, const std::array<std::string_view, N>& keys, Known&& known, Unknown&& unknown) {
  object fields;
  if (e.get(fields) != simdjson::SUCCESS) return false;
  // One bit per known key, so a table must have no more keys than an unsigned has bits.
  unsigned seen = 0;
  for (auto field : fields) {
    const int i = key_index(field.key, keys);
    if (i < 0) {
      if (!unknown(field.key, field.value)) return false;
      continue;
    }
    // Tested before the callback, so a repeated key refuses the line without replacing the first
    // value; the ordinary reader then settles what the line means.
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    if (!known(i, field.value)) return false;
  }
  // With id, name and aliases of a node seen, the bits are 0b1011; masked with 0b111 they give
  // 0b011, so the missing statement refuses the line. Optional keys have higher bits and do not
  // affect the test.
  return (seen & kRequired) == kRequired;
}

// Unknown members of a record line are kept in its `extra`.
auto into_extra(core::Json& extra) {
  // The callback holds a reference to `extra`, so the record must outlive it. Depth 1 is passed on
  // because the value already sits inside the line's object.
  return [&extra](std::string_view key, element value) {
    core::Json json;
    if (!core::json_from_dom(value, json, 1)) return false;
    extra[std::string(key)] = std::move(json);
    return true;
  };
}

// A view shows no unknown member, but the ordinary road would refuse a
// line whose unknown member nests too deep.
bool unknown_ok(std::string_view, element value) { return depth_ok(value, 1); }

// Fills a record that owns its texts, so it stays good after the parser moves on to the next line.
// Unknown members land in `extra`, which the view builders have no counterpart for.
bool fast_node(element e, NodeLine& out) {
  const auto known = [&](int i, element value) {
    switch (i) {
      case 0: return text(value, out.id);
      case 1: return text(value, out.name);
      case 2: return text(value, out.statement);
      case 3: return text_list(value, out.aliases);
      case 4: return optional_text(value, out.created_at);
      case 5: return provenance(value, out.provenance);
      default: {
        // A discipline that is not a text, or not a known one after trimming, is dropped and the
        // line still counts. This is unlike the cases above, where a wrong type refuses the line.
        std::string_view s;
        out.discipline.reset();
        if (value.get(s) == simdjson::SUCCESS) {
          const std::string_view id = core::utf8::trim(s);
          if (subject::is_known_discipline(id)) out.discipline.emplace(id);
        }
        return true;
      }
    }
  };
  return read_fields(e, kNodeKeys, known, into_extra(out.extra));
}

// Nothing is copied: the view points into the parser's own storage and holds until that parser
// reads another line.
bool view_text(element e, std::string_view& out) { return e.get(out) == simdjson::SUCCESS; }

// The counterpart of text_list without copies. Clearing keeps the vector's storage, which pays off
// because one view is reused for many lines.
bool view_text_list(element e, std::vector<std::string_view>& out) {
  array items;
  if (e.get(items) != simdjson::SUCCESS) return false;
  out.clear();
  for (auto item : items) {
    std::string_view s;
    if (!view_text(item, s)) return false;
    out.push_back(s);
  }
  return true;
}

// Accepts and refuses the same points as provenance does, so a line gets the same verdict whether
// a record or a view is being built. A change to one belongs in the other.
bool view_provenance(element e, std::vector<std::pair<std::string_view, std::string_view>>& out) {
  array items;
  if (e.get(items) != simdjson::SUCCESS) return false;
  out.clear();
  for (auto item : items) {
    object point;
    if (item.get(point) != simdjson::SUCCESS) return false;
    std::string_view chat, message;
    bool has_chat = false, has_message = false;
    for (auto p : point) {
      if (p.key == "chatId") {
        if (has_chat || !view_text(p.value, chat)) return false;
        has_chat = true;
      } else if (p.key == "messageId") {
        if (has_message || !view_text(p.value, message)) return false;
        has_message = true;
      } else if (!depth_ok(p.value, 3)) {
        return false;
      }
    }
    if (!has_chat) return false;
    out.emplace_back(chat, message);
  }
  return true;
}

// Must judge each member as fast_node does; the difference is that texts are pointed at instead of
// copied, and unknown members are checked for depth instead of kept.
bool fast_node_view(element e, NodeLineView& out) {
  const auto known = [&](int i, element value) {
    std::string_view s;
    switch (i) {
      case 0: return view_text(value, out.id);
      case 1: return view_text(value, out.name);
      case 2: return view_text(value, out.statement);
      case 3: return view_text_list(value, out.aliases);
      case 4:
        // Null clears the date, a text sets it, and any other type refuses the line, as in
        // optional_text.
        if (value.is_null()) out.created_at.reset();
        else if (view_text(value, s)) out.created_at = s;
        else return false;
        return true;
      case 5: return view_provenance(value, out.provenance);
      default:
        out.discipline.reset();
        if (view_text(value, s)) {
          const std::string_view id = core::utf8::trim(s);
          if (subject::is_known_discipline(id)) out.discipline = id;
        }
        return true;
    }
  };
  return read_fields(e, kNodeKeys, known, unknown_ok);
}

// Points the view at the record's own strings, so the record must stay in place and unchanged
// while the view is used. Each field is set or reset, leaving nothing from an earlier line.
void view_of(const NodeLine& line, NodeLineView& out) {
  out.id = line.id;
  out.name = line.name;
  out.statement = line.statement;
  out.aliases.assign(line.aliases.begin(), line.aliases.end());
  out.created_at.reset();
  if (line.created_at) out.created_at = *line.created_at;
  out.provenance.clear();
  for (const auto& p : line.provenance) out.provenance.emplace_back(p.chat_id, p.message_id);
  out.discipline.reset();
  if (line.discipline) out.discipline = *line.discipline;
}

// The chain's "relation" text as the fast builders take it: the four words;
// anything else fails the line (the ordinary road says how).
bool relation_of(std::string_view word, Relation& out) {
  // Compares with relation_word, so the spelling of the words is kept in one place. The match is
  // exact, without trimming, and `out` is left alone when no word fits.
  for (auto r : {Relation::Entails, Relation::Supports, Relation::Contradicts, Relation::RespondsTo}) {
    if (relation_word(r) == word) {
      out = r;
      return true;
    }
  }
  return false;
}

// The chain's "topic" and "relation" members as both element builders read
// them: a topic that is not a text or is blank is none; a null relation is
// the default one.
std::string_view topic_text(bool is_text, std::string_view s) {
  return is_text ? core::utf8::trim(s) : std::string_view();
}

// A null, a known word and nothing else are accepted. An absent member does not come here; the
// relation then keeps the value the record or view started with.
bool relation_member(element value, bool is_text, std::string_view s, Relation& out) {
  if (value.is_null()) {
    out = Relation::Entails;
    return true;
  }
  return is_text && relation_of(s, out);
}

bool fast_chain(element e, ChainLine& out) {
  const auto known = [&](int i, element value) {
    std::string_view s;
    // Read once for the members that share it. When the value is not a text, `s` stays empty and
    // `is_text` tells that apart from a real empty string.
    const bool is_text = value.get(s) == simdjson::SUCCESS;
    switch (i) {
      case 0: return text(value, out.id);
      case 1: return text_list(value, out.premises);
      case 2: return text(value, out.conclusion);
      case 3: return provenance(value, out.provenance);
      case 4: return optional_text(value, out.created_at);
      case 5: {
        out.topic.reset();
        // A topic of the wrong type, or of white space alone, leaves none and does not refuse the
        // line.
        if (const auto topic = topic_text(is_text, s); !topic.empty()) out.topic.emplace(topic);
        return true;
      }
      case 6: return relation_member(value, is_text, s, out.relation);
      default: out.attribution = is_text ? model::clean_attribution(s) : std::nullopt; return true;
    }
  };
  return read_fields(e, kChainKeys, known, into_extra(out.extra));
}

bool fast_chain_view(element e, ChainLineView& out) {
  const auto known = [&](int i, element value) {
    std::string_view s;
    const bool is_text = view_text(value, s);
    switch (i) {
      // The assignment happens even when the value is no text, but false is then returned and the
      // half-filled view is cleared before its next use.
      case 0: out.id = s; return is_text;
      case 1: return view_text_list(value, out.premises);
      case 2: out.conclusion = s; return is_text;
      case 3: return view_provenance(value, out.provenance);
      case 4:
        if (value.is_null()) out.created_at.reset();
        else if (is_text) out.created_at = s;
        else return false;
        return true;
      case 5: {
        out.topic.reset();
        if (const auto topic = topic_text(is_text, s); !topic.empty()) out.topic.emplace(topic);
        return true;
      }
      case 6: return relation_member(value, is_text, s, out.relation);
      default: out.attribution = is_text ? model::clean_attribution(s) : std::nullopt; return true;
    }
  };
  return read_fields(e, kChainKeys, known, unknown_ok);
}

// As for a node, the view borrows the record's strings. The attribution is the exception: the view
// holds its own copy of it.
void view_of(const ChainLine& line, ChainLineView& out) {
  out.id = line.id;
  out.premises.assign(line.premises.begin(), line.premises.end());
  out.conclusion = line.conclusion;
  out.provenance.clear();
  for (const auto& p : line.provenance) out.provenance.emplace_back(p.chat_id, p.message_id);
  out.created_at.reset();
  if (line.created_at) out.created_at = *line.created_at;
  out.topic.reset();
  if (line.topic) out.topic = *line.topic;
  out.relation = line.relation;
  out.attribution = line.attribution;
}

// ---- the plain road: lines read in place (plain_cursor.h)

bool plain_text_list(PlainCursor& c, std::vector<std::string_view>& out) {
  // Appends without clearing, so it relies on scan_views having cleared the view, and on
  // read_plain_fields letting each key through once per line.
  if (!c.open_array()) return false;
  std::string_view s;
  while (c.next_item()) {
    if (!c.text(s)) return false;
    out.push_back(s);
  }
  // next_item stops both at the list's end and on a fault, so failed() has to tell the two apart;
  // without it a broken list would pass as a shorter one.
  return !c.failed();
}

// The index in `keys` of the next member's key (-1 for another key), or
// nothing at the object's end and on a fault. The key at `expected` is
// tried first, as it stands in the line (PlainCursor::next_member_is).
template <std::size_t N>
std::optional<int> next_key(PlainCursor& c, const std::array<std::string_view, N>& keys, int expected) {
  // After id at 0 the caller expects 1, so a line written in table order matches name at once,
  // without a table search. After the last key, `expected` equals N and the guess is skipped, as
  // the table has no such entry.
  if (expected < static_cast<int>(N) && c.next_member_is(keys[static_cast<std::size_t>(expected)])) return expected;
  std::string_view key;
  if (!c.next_member(key)) return std::nullopt;
  return key_index(key, keys);
}

constexpr std::array<std::string_view, 2> kPointKeys = {"chatId", "messageId"};

// Stricter than view_provenance: an unknown member in a point (index -1) or a repeated key falls
// to the last branch and refuses the line, which the parser's road then reads.
bool plain_provenance(PlainCursor& c, std::vector<std::pair<std::string_view, std::string_view>>& out) {
  if (!c.open_array()) return false;
  while (c.next_item()) {
    if (!c.open_object()) return false;
    std::string_view chat, message;
    bool has_chat = false, has_message = false;
    int expected = 0;
    while (const auto i = next_key(c, kPointKeys, expected)) {
      if (*i == 0 && !has_chat) {
        has_chat = c.text(chat);
      } else if (*i == 1 && !has_message) {
        has_message = c.text(message);
      }
      else return false;
      if (c.failed()) return false;
      expected = *i + 1;
    }
    // The member loop ends on a fault as well as at the closing brace, so both the fault and the
    // missing chatId are tested before the point is kept.
    if (c.failed() || !has_chat) return false;
    out.emplace_back(chat, message);
  }
  return !c.failed();
}

// On null `out` is not touched; it is already none because the view was cleared before the line.
bool plain_optional_text(PlainCursor& c, std::optional<std::string_view>& out) {
  std::string_view s;
  if (c.null()) return true;
  if (!c.text(s)) return false;
  out = s;
  return true;
}

// The members of a line read in place, as read_fields does; an unknown key
// fails the line too (its value may be anything), and so does anything
// after the object.
template <std::size_t N, typename Known>
bool read_plain_fields(std::string_view line, const std::array<std::string_view, N>& keys, Known&& known) {
  PlainCursor c(line);
  if (!c.open_object()) return false;
  unsigned seen = 0;
  int expected = 0;
  while (const auto found = next_key(c, keys, expected)) {
    const int i = *found;
    // The negative index is tested first, since shifting by -1 is undefined.
    if (i < 0 || (seen & (1u << i))) return false;
    seen |= 1u << i;
    if (!known(i, c)) return false;
    // The guess follows the key just found, not a count of members, so it recovers after a skipped
    // optional key: from statement to createdAt costs one search, and provenance is guessed right
    // again.
    expected = i + 1;
  }
  return c.finished() && (seen & kRequired) == kRequired;
}

// The views it fills point straight into `line`, so they live as long as the log's text does. A
// false sends the line to fast_node_view, so refusing a line that could be read costs time but
// loses nothing.
bool plain_node(std::string_view line, NodeLineView& out) {
  return read_plain_fields(line, kNodeKeys, [&](int i, PlainCursor& c) {
    std::string_view s;
    switch (i) {
      case 0: return c.text(out.id);
      case 1: return c.text(out.name);
      case 2: return c.text(out.statement);
      case 3: return plain_text_list(c, out.aliases);
      case 4: return plain_optional_text(c, out.created_at);
      case 5: return plain_provenance(c, out.provenance);
      default: {
        if (!c.text(s)) return false;
        const std::string_view id = core::utf8::trim(s);
        // An unknown discipline needs no reset here, because the view starts the line without one.
        if (subject::is_known_discipline(id)) out.discipline = id;
        return true;
      }
    }
  });
}

// Must agree with fast_chain_view on each line it accepts; where the two might differ it has to
// refuse.
bool plain_chain(std::string_view line, ChainLineView& out) {
  return read_plain_fields(line, kChainKeys, [&](int i, PlainCursor& c) {
    std::string_view s;
    switch (i) {
      case 0: return c.text(out.id);
      case 1: return plain_text_list(c, out.premises);
      case 2: return c.text(out.conclusion);
      case 3: return plain_provenance(c, out.provenance);
      case 4: return plain_optional_text(c, out.created_at);
      case 5: {
        if (!c.text(s)) return false;
        const std::string_view trimmed = core::utf8::trim(s);
        if (!trimmed.empty()) out.topic = trimmed;
        return true;
      }
      // Null leaves the relation at Entails, the value clear() gave it, which matches what
      // relation_member does.
      case 6: return c.null() || (c.text(s) && relation_of(s, out.relation));
      default:
        if (!c.text(s)) return false;
        out.attribution = model::clean_attribution(s);
        return true;
    }
  });
}

// One parser per thread: it keeps its buffers warm from read to read.
simdjson::dom::parser& thread_parser() {
  // A document from this parser, and the texts in it, hold until the next parse on the same
  // thread.
  thread_local simdjson::dom::parser parser;
  return parser;
}

// Calls `on_line` with every line of the file (without its line feed),
// reading in blocks through one buffer per thread: a large log then costs
// no fresh memory per read. Every line handed out is followed, inside the
// buffer, by at least the parser's padding.
template <typename OnLine>
std::expected<void, StoreError> for_each_raw_line(const std::filesystem::path& path, OnLine&& on_line) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A log that does not exist reads as an empty one: no lines and no error. Other failures to
    // open are reported.
    if (errno == ENOENT) return {};
    return std::unexpected(StoreError::io(path, core::IoError::last()));
  }
  // Blocks are 1 MiB, and a buffer grown beyond 4 MiB is given up at the end of the read.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  constexpr std::size_t kKeep = std::size_t{4} << 20;
  // Shared by all reads on this thread that use the same callback type, so `on_line` must not
  // start another such read, and a line it is given must not be kept after it returns.
  thread_local std::string buffer;
  std::size_t have = 0;  // bytes of an unfinished line carried to the front
  std::expected<void, StoreError> result;
  for (;;) {
    // Room for the carried bytes, a full block and the padding behind them. Growing keeps the
    // carried bytes, so a line longer than a block gathers over several turns.
    if (buffer.size() < have + kBlock + simdjson::SIMDJSON_PADDING)
      buffer.resize(have + kBlock + simdjson::SIMDJSON_PADDING);
    const ssize_t n = ::read(fd.get(), buffer.data() + have, kBlock);
    if (n < 0) {
      // An interrupted read took no bytes and `have` is unchanged, so the same read is simply
      // tried again.
      if (errno == EINTR) continue;
      // Lines handed out before the failure have already reached the callback; the caller learns
      // of the error afterwards.
      result = std::unexpected(StoreError::io(path, core::IoError::last()));
      break;
    }
    if (n == 0) {
      // The last line may lack its line feed; it is still in the buffer as carried bytes and is
      // handed out here.
      if (have > 0) on_line(std::string_view(buffer.data(), have));
      break;
    }
    have += static_cast<std::size_t>(n);
    std::size_t pos = 0;
    // With "ab\ncd\nef" in the buffer, `have` is 8: the lines are bytes 0 to 2 and 3 to 5 (ends
    // excluded), `pos` ends at 6, and "ef" moves to the front with `have` at 2.
    while (const void* feed = std::memchr(buffer.data() + pos, '\n', have - pos)) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer.data());
      on_line(std::string_view(buffer.data() + pos, end - pos));
      pos = end + 1;
    }
    // The two ranges may overlap when the unfinished line is long, which memmove allows and memcpy
    // does not.
    std::memmove(buffer.data(), buffer.data() + pos, have - pos);
    have -= pos;
  }
  // One very long line may have grown the buffer; do not keep that much.
  if (buffer.size() > kKeep) std::string().swap(buffer);
  return result;
}

// Whether a line holds nothing but white space. One that starts with a
// visible ASCII character, as every record does, cannot.
bool blank(std::string_view line) {
  // Bytes from 0x80 up fail this test whether char is signed or not, so a line starting with a
  // non-ASCII space still gets the full trim.
  if (!line.empty() && line.front() > ' ' && line.front() < 0x7f) return false;
  return core::utf8::trim(line).empty();
}

template <typename T, bool (*Fast)(element, T&)>
std::expected<std::uint64_t, StoreError> scan(const std::filesystem::path& path, const std::function<void(T&&)>& sink) {
  simdjson::dom::parser& parser = thread_parser();
  std::uint64_t skipped = 0;
  auto read = for_each_raw_line(path, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (blank(line)) return;
    element doc;
    // A new record per line, so what a refused builder left behind cannot mix into the next one.
    T record;
    // The false tells the parser not to copy the line first; that is allowed because
    // for_each_raw_line keeps readable padding after it.
    if (parser.parse(line.data(), line.size(), false).get(doc) == simdjson::SUCCESS && Fast(doc, record)) {
      sink(std::move(record));
      return;
    }
    auto parsed = core::parse_json(line);
    // Starts as an error, so a line that is not JSON and a line that makes no valid record are
    // counted the same way below.
    std::expected<T, std::string> slow = std::unexpected(std::string());
    if (parsed) slow = T::from_json(*parsed);
    if (slow) sink(std::move(*slow));
    else ++skipped;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return skipped;
}

// Lists keep their storage from line to line; what a line lacks is absent.
void clear(NodeLineView& v) {
  // id, name and statement are not reset: they are required, so a reader that accepts a line has
  // overwritten them.
  v.aliases.clear();
  v.provenance.clear();
  v.created_at.reset();
  v.discipline.reset();
}

void clear(ChainLineView& v) {
  v.premises.clear();
  v.provenance.clear();
  v.created_at.reset();
  v.topic.reset();
  // The relation has no empty state, so it must go back to its default, or a line without one
  // would inherit the previous line's.
  v.relation = Relation::Entails;
  v.attribution.reset();
}

// Calls `on_line` with every line of `text` (without its line feed).
template <typename OnLine>
void for_each_line_in(std::string_view text, OnLine&& on_line) {
  while (!text.empty()) {
    const void* feed = std::memchr(text.data(), '\n', text.size());
    const std::size_t end = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) : text.size();
    on_line(text.substr(0, end));
    // For "a\nb" the first turn removes 2 bytes and the second, with `end` 1, just the 1 left. A
    // line feed at the very end yields no extra empty line.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// Each line the plain way, else the parser's document, else the ordinary
// reader (whose record, kept in `kept`, the view then shows).
template <typename View, typename Record, bool (*Plain)(std::string_view, View&), bool (*Fast)(element, View&)>
std::uint64_t scan_views(std::string_view lines, std::deque<Record>& kept, const std::function<void(const View&)>& sink) {
  simdjson::dom::parser& parser = thread_parser();
  std::uint64_t skipped = 0;
  // One view serves all lines so that its vectors keep their storage; this is why it is cleared
  // before each road that fills it.
  View view;
  for_each_line_in(lines, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (blank(line)) return;
    clear(view);
    // The in-place reader takes the bytes as they stand, so their encoding is checked first; the
    // parser makes that check itself on the second road.
    if (simdjson::validate_utf8(line.data(), line.size()) && Plain(line, view)) {
      sink(view);
      return;
    }
    // The plain road may have filled lists before it refused, so its leavings are removed.
    clear(view);
    element doc;
    if (parser.parse(line.data(), line.size(), false).get(doc) == simdjson::SUCCESS && Fast(doc, view)) {
      // The view shows the parser's copies of the texts, which the next
      // line overwrites: it shows the record kept instead.
      Record& record = kept.emplace_back(to_line(view));
      // Adding at the end of a deque does not move the records already there, so views handed out
      // earlier keep pointing at live strings. A vector would break that when it grew.
      clear(view);
      view_of(record, view);
      sink(view);
      return;
    }
    auto parsed = core::parse_json(line);
    std::expected<Record, std::string> slow = std::unexpected(std::string());
    if (parsed) slow = Record::from_json(*parsed);
    if (!slow) {
      ++skipped;
      return;
    }
    clear(view);
    // The record is moved into `kept` before the view is pointed at it; `slow` itself ends with
    // this line.
    view_of(kept.emplace_back(std::move(*slow)), view);
    sink(view);
  });
  return skipped;
}

template <typename View, typename Record, bool (*Plain)(std::string_view, View&), bool (*Fast)(element, View&)>
std::expected<std::uint64_t, StoreError> scan_log_views(const std::filesystem::path& path,
                                                        const std::function<void(const View&)>& sink) {
  // `log` owns the text and `kept` the records made from refused lines. Both end with this
  // function, so the sink must copy what it wants to keep.
  auto log = LogText::read(path);
  if (!log) return std::unexpected(std::move(log.error()));
  std::deque<Record> kept;
  return scan_views<View, Record, Plain, Fast>(log->text(), kept, sink);
}

template <typename T, bool (*Fast)(element, T&)>
std::expected<jsonio::LedgerRead<T>, StoreError> read(const std::filesystem::path& path) {
  jsonio::LedgerRead<T> out;
  auto skipped = scan<T, Fast>(path, [&](T&& record) { out.records.push_back(std::move(record)); });
  // After a read error the records gathered so far are dropped, so a caller gets the whole log or
  // an error, not a part.
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  out.skipped_lines = *skipped;
  return out;
}

}  // namespace

std::expected<jsonio::LedgerRead<NodeLine>, StoreError> read_node_lines(const std::filesystem::path& path) {
  return read<NodeLine, fast_node>(path);
}

std::expected<jsonio::LedgerRead<ChainLine>, StoreError> read_chain_lines(const std::filesystem::path& path) {
  return read<ChainLine, fast_chain>(path);
}

std::expected<std::uint64_t, StoreError> for_each_node_view(const std::filesystem::path& path,
                                                            const std::function<void(const NodeLineView&)>& sink) {
  return scan_log_views<NodeLineView, NodeLine, plain_node, fast_node_view>(path, sink);
}

std::expected<std::uint64_t, StoreError> for_each_chain_view(const std::filesystem::path& path,
                                                             const std::function<void(const ChainLineView&)>& sink) {
  return scan_log_views<ChainLineView, ChainLine, plain_chain, fast_chain_view>(path, sink);
}

std::uint64_t each_node_view(std::string_view lines, std::deque<NodeLine>& kept,
                             const std::function<void(const NodeLineView&)>& sink) {
  return scan_views<NodeLineView, NodeLine, plain_node, fast_node_view>(lines, kept, sink);
}

std::uint64_t each_chain_view(std::string_view lines, std::deque<ChainLine>& kept,
                              const std::function<void(const ChainLineView&)>& sink) {
  return scan_views<ChainLineView, ChainLine, plain_chain, fast_chain_view>(lines, kept, sink);
}

// Copies each text, so the record can outlive the log and the parser. scan_views relies on this to
// rescue texts from the parser before the next line.
NodeLine to_line(const NodeLineView& view) {
  NodeLine line{.id = std::string(view.id), .name = std::string(view.name), .statement = std::string(view.statement)};
  line.aliases.assign(view.aliases.begin(), view.aliases.end());
  if (view.created_at) line.created_at.emplace(*view.created_at);
  for (const auto& [chat, message] : view.provenance) line.provenance.push_back({std::string(chat), std::string(message)});
  if (view.discipline) line.discipline.emplace(*view.discipline);
  return line;
}

// Relation and attribution are taken over as they are, since the view already holds them as
// values; the other fields are borrowed text and are copied.
ChainLine to_line(const ChainLineView& view) {
  ChainLine line{.id = std::string(view.id), .conclusion = std::string(view.conclusion)};
  line.premises.assign(view.premises.begin(), view.premises.end());
  for (const auto& [chat, message] : view.provenance) line.provenance.push_back({std::string(chat), std::string(message)});
  if (view.created_at) line.created_at.emplace(*view.created_at);
  if (view.topic) line.topic.emplace(*view.topic);
  line.relation = view.relation;
  line.attribution = view.attribution;
  return line;
}

}  // namespace veltrani::store::line_reader
