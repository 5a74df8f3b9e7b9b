// The batch entry and the expansion of includes across its members.
#include "notes/latex_import/latex_import.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "core/utf8.h"

namespace veltrani::notes::latex_import {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool space_or_tab(char c) { return c == ' ' || c == '\t'; }
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// How much expanded text the members converted so far have used of the cap.
struct Budget {
  std::size_t used = 0;
};

// The batch with every name normalised once, for all the lookups of one
// batch; include arguments and the prepared bodies of included members are
// remembered, since a member may be included many times over. Its budget
// is shared by every member converted through it.
struct Index {
  const Batch& batch;
  std::vector<std::optional<std::string>> names;
  std::unordered_map<std::string, std::optional<std::size_t>, TransparentHash, std::equal_to<>> lookups;
  std::vector<std::optional<std::string>> bodies;
  Budget budget;

  explicit Index(const Batch& b) : batch(b), bodies(b.size()) {
    names.reserve(b.size());
    for (const auto& [name, text] : b) names.push_back(normalize_path(name));
  }
};

std::string_view last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::size_t> resolve(std::string_view path, const Index& index) {
  for (std::size_t i = 0; i < index.names.size(); ++i) {
    if (index.names[i] && *index.names[i] == path) return i;
  }
  const std::string_view segment = last_segment(path);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < index.names.size(); ++i) {
    if (!index.names[i] || last_segment(*index.names[i]) != segment) continue;
    if (found) return std::nullopt;  // an ambiguous bare name is not guessed
    found = i;
  }
  return found;
}

// The member an include argument (trimmed) names, if any.
std::optional<std::size_t> target_of(std::string_view arg, Index& index) {
  if (auto known = index.lookups.find(arg); known != index.lookups.end()) return known->second;
  std::optional<std::size_t> target;
  if (arg.find('\\') == std::string_view::npos) {
    if (auto path = normalize_path(arg)) {
      if (last_segment(*path).find('.') == std::string_view::npos) *path += ".tex";
      target = resolve(*path, index);
    }
  }
  index.lookups.emplace(std::string(arg), target);
  return target;
}

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The include command at `b` (a backslash): the length of its word, or 0.
std::size_t include_word(std::string_view text, std::size_t b) {
  for (std::string_view word : {std::string_view("\\include"), std::string_view("\\input")}) {
    if (text.substr(b).starts_with(word) && (b + word.size() >= text.size() || !ascii_letter(text[b + word.size()]))) {
      return word.size();
    }
  }
  return 0;
}

// An included member's body: LF line ends (lone CRs stay), no comments, no preamble.
const std::string& body_of(std::size_t member, Index& index) {
  auto& body = index.bodies[member];
  if (!body) body = split_document(strip_comments(crlf_to_lf(index.batch[member].second))).body;
  return *body;
}

void expand_into(std::string_view text, Index& index, std::vector<std::string_view>& stack, Budget& budget,
                 std::string& out) {
  std::size_t copied = 0;  // start of the text not yet consumed
  std::size_t at = 0;
  while (true) {
    const std::size_t b = text.find('\\', at);
    if (b == std::string_view::npos) break;
    at = b + 1;
    if (b > copied && text[b - 1] == '\\') continue;  // after a doubled backslash the word is text
    const std::size_t word = include_word(text, b);
    if (word == 0) continue;

    std::size_t j = b + word;
    while (j < text.size() && space_or_tab(text[j])) ++j;
    std::string_view arg;
    std::size_t end;
    if (j < text.size() && text[j] == '{') {
      const std::size_t close = text.find('}', j + 1);
      if (close == std::string_view::npos) {
        end = text.size();
      } else {
        arg = text.substr(j + 1, close - j - 1);
        end = close + 1;
      }
    } else {
      std::size_t k = j;
      while (k < text.size() && !ascii_space(text[k]) && text[k] != '\\' && text[k] != '}') ++k;
      arg = text.substr(j, k - j);
      end = k;
    }
    out.append(text.substr(copied, b - copied));
    copied = end;
    at = end;

    if (stack.size() > kIncludeDepth) continue;
    const auto target = target_of(core::utf8::trim(arg), index);
    if (!target) continue;
    const std::string_view name = *index.names[*target];
    if (std::find(stack.begin(), stack.end(), name) != stack.end()) continue;
    const std::size_t charge = index.batch[*target].second.size() + 2;
    if (charge > kExpansionCap - budget.used) continue;
    budget.used += charge;

    const std::string& body = body_of(*target, index);
    stack.push_back(name);
    out.push_back('\n');
    expand_into(body, index, stack, budget, out);
    out.push_back('\n');
    stack.pop_back();
  }
  out.append(text.substr(std::min(copied, text.size())));
}

// A root's own text is never refused, only its includes once the batch's
// budget is spent: members past it keep their own text.
std::string expand(std::string_view text, Index& index, std::vector<std::string_view>& stack) {
  Budget& budget = index.budget;
  budget.used += std::min(text.size(), kExpansionCap - budget.used);
  std::string out;
  out.reserve(text.size());
  expand_into(text, index, stack, budget, out);
  return out;
}

std::string to_markdown(std::string_view name, std::string_view text, Index& index) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lf.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lf.push_back(text[i]);
    }
  }
  const std::string stripped = strip_comments(lf);
  const Document document = split_document(stripped);
  const auto root = normalize_path(name);
  std::vector<std::string_view> stack = {root ? std::string_view(*root) : name};
  const std::string expanded = expand(document.body, index, stack);
  return convert_document(document.preamble, expanded);
}

}  // namespace

Batch prepare(const Batch& batch) {
  Index index(batch);  // includes always read the unconverted members
  Batch result = batch;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (is_tex(batch[i].first)) result[i].second = to_markdown(batch[i].first, batch[i].second, index);
  }
  return result;
}

Batch prepare(Batch&& batch) {
  // Converted aside first: includes read the unconverted members; then
  // moved in, so that the members that are not TeX are never copied.
  std::vector<std::pair<std::size_t, std::string>> converted;
  {
    Index index(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (is_tex(batch[i].first)) converted.emplace_back(i, to_markdown(batch[i].first, batch[i].second, index));
    }
  }
  for (auto& [i, text] : converted) batch[i].second = std::move(text);
  return std::move(batch);
}

bool is_tex(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  constexpr std::string_view tex = "tex";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tex[i]) return false;
  }
  return true;
}

std::string tex_to_markdown(std::string_view name, std::string_view text, const Batch& batch) {
  Index index(batch);
  return to_markdown(name, text, index);
}

std::optional<std::string> normalize_path(std::string_view name) {
  const std::string_view trimmed = core::utf8::trim(name);
  if (trimmed.empty()) return std::nullopt;
  std::string path(trimmed);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.front() == '/' || path.find(':') != std::string::npos || path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string_view segment = std::string_view(path).substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string expand_includes(std::string_view text, const Batch& batch, std::vector<std::string>& stack) {
  Index index(batch);
  std::vector<std::string_view> views(stack.begin(), stack.end());
  return expand(text, index, views);
}

std::optional<Resolved> resolve_include(std::string_view path, const Batch& batch) {
  const Index index(batch);
  const auto member = resolve(path, index);
  if (!member) return std::nullopt;
  return Resolved{*index.names[*member], batch[*member].second};
}

}  // namespace veltrani::notes::latex_import
