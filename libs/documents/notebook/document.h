// The notebook as one JSON document that the user interface lays out for
// printing: the grouping of the Markdown notebook (notebook.h), each
// proposition with the sources it was extracted from, and the passages
// those sources cite: excerpts of tutor messages, prose in Markdown and
// figures in SVG, each printed once and referred to by number.
//
// The size is bounded: at most 3 passage references per proposition, 300
// passages (further ones are counted, not made), 6,000 bytes of prose and
// 4 figures per passage, 524,288 bytes per figure and 8,388,608 bytes of
// figures in all. Prose over its budget is cut at a paragraph or line
// break that leaves no display formula or code fence open. SVG and prose
// are passed on as the sessions hold them; showing them safely is the
// interface's part.
//
// Every key is always written, in a fixed order, absent values as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "documents/notebook/notebook.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "store/session/record.h"

namespace veltrani::documents::notebook::document {

inline constexpr std::size_t kMaxPassages = 300;
inline constexpr std::size_t kMaxPassageRefsPerNode = 3;
inline constexpr std::size_t kProseBytes = 6000;
inline constexpr std::size_t kMaxFigures = 4;
inline constexpr std::size_t kMaxFigureBytes = 524288;
inline constexpr std::size_t kMaxFigureBytesTotal = 8388608;

// "session" (a session that loads), "notes", "removed".
enum class SourceKind { Session, Notes, Removed };

struct Chain {
  std::optional<std::string> topic;  // trimmed; none when absent or blank
  std::string line;
};

struct NodeSource {
  SourceKind kind = SourceKind::Session;
  std::string label;
  std::optional<std::string> date;
  std::optional<std::uint64_t> passage;  // the "n" of the passage it cites
  bool embed = false;                    // its citation made that passage
};

struct Node {
  std::string name;
  std::string statement;
  std::vector<Chain> chains;
  std::vector<NodeSource> sources;
};

struct Cluster {
  std::string label;
  std::vector<Node> nodes;
};

struct Discipline {
  std::string label;
  std::vector<Cluster> clusters;
};

struct PassagePart {
  enum class Kind { Prose, Figure };
  Kind kind = Kind::Prose;
  std::string text;  // Markdown, or the SVG document
};

struct Passage {
  std::uint64_t n = 0;  // from 1, in order of creation
  std::string label;
  std::optional<std::string> date;
  std::string first_node;  // the trimmed name of the node that made it
  std::vector<PassagePart> parts;
  bool truncated = false;
};

struct IndexEntry {
  std::string label;
  std::optional<std::string> date;
};

struct NotebookDocument {
  std::string exported_at;
  std::vector<Discipline> disciplines;
  std::vector<Passage> passages;
  std::uint64_t passages_omitted = 0;
  std::vector<IndexEntry> sessions;
  std::vector<IndexEntry> notes;
};

// One piece of a tutor message: prose, or a figure delivered before it.
// Views into the record.
struct Piece {
  bool figure = false;
  std::string_view text;
};

// Tutor message id -> its pieces: its text parts in order, each after the
// figures delivered since the previous tutor text (figures after the last
// one join the last one; without any tutor text they are dropped).
std::unordered_map<std::string_view, std::vector<Piece>> tutor_pieces(const store::SessionRecord& record);

// The parts of a new passage from a message's pieces, within the limits:
// a fifth figure and the figures right after it are dropped; a figure over
// its own limit or over what is left of the document's figure budget is
// skipped (`figure_bytes` is the document's running total); prose past the
// passage's budget is cut and ends the walk. Each of these sets `truncated`.
std::vector<PassagePart> passage_parts(std::span<const Piece> pieces, std::size_t& figure_bytes, bool& truncated);

// Session id -> the record, for the sessions that loaded.
using Records = std::unordered_map<std::string, store::SessionRecord>;

NotebookDocument render(const store::GraphSnapshot& snapshot, const SourceMap& sources, const Records& records,
                        std::string_view export_time);

// read_map without a discipline, every session a provenance point names
// loaded once (notes sources and sessions that do not load aside), then
// render.
std::expected<NotebookDocument, store::StoreError> build(const store::GraphStore& graph, const store::ChatStore& chats,
                                                         std::string_view export_time);

// `text` cut to at most `budget` bytes: at the last paragraph break, else
// line break, whose text before it (trailing white space dropped) is not
// empty and holds an even number of "$$" and of "```"; else at the budget
// itself, moved back to a character boundary.
std::string_view cut_prose(std::string_view text, std::size_t budget);

void write_json(core::JsonWriter& w, const NotebookDocument& doc);
// The compact text; fails only on text that is not UTF-8.
std::expected<std::string, core::JsonError> to_json_text(const NotebookDocument& doc);

}  // namespace veltrani::documents::notebook::document
