// LaTeX import: the TeX files of one upload become Markdown notes. `prepare`
// takes the whole batch of (name, text) pairs and gives it back with the
// same names and order, every TeX member's text replaced by its Markdown;
// `\input` and `\include` are resolved against the other members only.
// Mathematics stays TeX between "$" and "$$". Everything here is pure and
// total: no file access, no shared state, and malformed LaTeX gives a
// best-effort text. Scanners work on byte positions into one buffer; every
// character that steers a scan is ASCII.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrani::notes::latex_import {

using Member = std::pair<std::string, std::string>;  // name, text
using Batch = std::vector<Member>;

// The expanded texts of all the members of one batch together (their own
// bodies plus every included text) never pass this: an include that would
// is removed like an unresolved one, so neither a file that includes another
// many times over nor many such files in one upload can exhaust memory.
inline constexpr std::size_t kExpansionCap = std::size_t{16} << 20;
// Nested inclusion is followed this many levels below the root file.
inline constexpr std::size_t kIncludeDepth = 8;
// Conversion nesting beyond this keeps the rest of a fragment as flat text.
inline constexpr std::size_t kConvertDepth = 64;

// --- batch and includes ---

Batch prepare(const Batch& batch);
// The same, taking the batch: members that are not TeX are moved, not copied.
Batch prepare(Batch&& batch);
bool is_tex(std::string_view name);
std::string tex_to_markdown(std::string_view name, std::string_view text, const Batch& batch);
std::string strip_comments(std::string_view text);

struct Document {
  std::optional<std::string_view> preamble;  // a slice of the input
  std::string body;
};
Document split_document(std::string_view text);

// A relative path of non-empty segments joined by "/", none "." or "..";
// none for absolute paths, drive letters, NUL and parent references.
std::optional<std::string> normalize_path(std::string_view name);

// `stack` holds the root's name and one normalised name per include being
// expanded; it is the cycle guard and the depth count, and comes back as
// it went in.
std::string expand_includes(std::string_view text, const Batch& batch, std::vector<std::string>& stack);

struct Resolved {
  std::string name;       // normalised
  std::string_view text;  // the member's text, viewing the batch
};
std::optional<Resolved> resolve_include(std::string_view path, const Batch& batch);

// --- conversion ---

// Rows of the sectioning table: part 0 ... subparagraph 6.
struct ConvertContext {
  std::size_t top_level = 2;
  bool has_title = false;
};

// The output of one conversion: finished blocks and the paragraph being built.
struct Out {
  std::vector<std::string> blocks;
  std::string current;

  // Ends the paragraph, then adds `t` as a block unless it is blank.
  void raw(std::string_view t);
  // Ends the paragraph: its white space collapsed, added unless empty.
  void para();
  // Running text: a line feed is a space, a blank line ends the paragraph.
  void text(std::string_view t);
};

std::string convert_document(std::optional<std::string_view> preamble, std::string_view body);
void convert(std::string_view s, const ConvertContext& context, Out& out, std::size_t depth);
std::string convert_inline(std::string_view s, const ConvertContext& context, std::size_t depth);
// `s[i]` is a backslash; gives the position after what the command consumed.
std::size_t command(std::string_view s, std::size_t i, const ConvertContext& context, Out& out, std::size_t depth);

// Spaces, tabs and single line feeds; never a line feed that starts a blank line.
std::size_t skip_ws(std::string_view s, std::size_t p);

struct Arg {
  std::string_view text;
  std::size_t end;  // position after the argument
};
// One argument after white space: a control sequence, a brace group's
// content, or a single character; empty at the end.
Arg arg_at(std::string_view s, std::size_t p);
// `s[p]` is "{": the balanced group's content (to the end when unbalanced).
Arg group_at(std::string_view s, std::size_t p);

struct OptionalArg {
  std::optional<std::string_view> text;
  std::size_t end;  // `p` itself when there is none
};
OptionalArg optional_at(std::string_view s, std::size_t p);

std::string typography(std::string_view t);
std::string unescape_text(std::string_view t);
std::string code_span(std::string_view t);
std::string clean_math(std::string_view m);

// --- environments ---

// `p` is the position after "\begin"; gives the position after the
// environment's end (or `p` when no name follows).
std::size_t environment(std::string_view s, std::size_t p, const ConvertContext& context, Out& out,
                        std::size_t depth);
std::string list_block(std::string_view body, std::string_view name, const ConvertContext& context,
                       std::size_t depth);
std::string table_block(std::string_view body, std::string_view name, const ConvertContext& context,
                        std::size_t depth);
std::string strip_rules(std::string_view cell);
// Pieces of `s` between top-level occurrences of `separator` (outside
// groups, mathematics and nested environments).
std::vector<std::string_view> split_top(std::string_view s, std::string_view separator);
// The first character upper-cased by the full Unicode mapping.
std::string capitalize(std::string_view t);

}  // namespace veltrani::notes::latex_import
