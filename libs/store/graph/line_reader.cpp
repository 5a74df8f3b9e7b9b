#include "store/graph/line_reader.h"

#include <simdjson.h>

#include <array>
#include <string>
#include <string_view>

#include "core/fsio.h"
#include "core/utf8.h"
#include "store/subjects/subject.h"

namespace veltrani::store::line_reader {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Extra values are rare; they become our JSON the plain way. False for a
// document deeper than the JSON layer accepts (the ordinary road refuses it).
bool to_json(element e, core::Json& out, std::size_t depth) {
  switch (e.type()) {
    case element_type::OBJECT: {
      if (depth >= core::kMaxJsonDepth) return false;
      out = core::Json::object();
      // Members go in as read, repeats included, as the JSON layer keeps
      // them inside values.
      auto& members = static_cast<core::Json::object_t::Container&>(out.get_ref<core::Json::object_t&>());
      for (auto field : object(e)) {
        members.emplace_back(std::string(field.key), core::Json());
        if (!to_json(field.value, members.back().second, depth + 1)) return false;
      }
      return true;
    }
    case element_type::ARRAY:
      if (depth >= core::kMaxJsonDepth) return false;
      out = core::Json::array();
      for (auto item : array(e)) {
        core::Json value;
        if (!to_json(item, value, depth + 1)) return false;
        out.push_back(std::move(value));
      }
      return true;
    case element_type::STRING: out = std::string(std::string_view(e)); return true;
    case element_type::INT64: {
      const std::int64_t i = std::int64_t(e);
      if (i >= 0) out = static_cast<std::uint64_t>(i);
      else out = i;
      return true;
    }
    case element_type::UINT64: out = std::uint64_t(e); return true;
    case element_type::DOUBLE: out = double(e); return true;
    case element_type::BOOL: out = bool(e); return true;
    case element_type::NULL_VALUE: out = nullptr; return true;
  }
  return false;
}

bool text(element e, std::string& out) {
  std::string_view s;
  if (e.get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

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
      }
    }
    if (!chat) return false;
    out.push_back(std::move(point));
  }
  return true;
}

template <std::size_t N>
int key_index(std::string_view key, const std::array<std::string_view, N>& known) {
  for (std::size_t i = 0; i < N; ++i)
    if (known[i] == key) return static_cast<int>(i);
  return -1;
}

bool fast_node(element e, NodeLine& out) {
  static constexpr std::array<std::string_view, 7> kKeys = {"id",        "name",       "statement", "aliases",
                                                            "createdAt", "provenance", "discipline"};
  object fields;
  if (e.get(fields) != simdjson::SUCCESS) return false;
  unsigned seen = 0;
  for (auto field : fields) {
    const int i = key_index(field.key, kKeys);
    if (i < 0) {
      core::Json value;
      if (!to_json(field.value, value, 1)) return false;
      out.extra[std::string(field.key)] = std::move(value);
      continue;
    }
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    bool ok = true;
    switch (i) {
      case 0: ok = text(field.value, out.id); break;
      case 1: ok = text(field.value, out.name); break;
      case 2: ok = text(field.value, out.statement); break;
      case 3: ok = text_list(field.value, out.aliases); break;
      case 4: ok = optional_text(field.value, out.created_at); break;
      case 5: ok = provenance(field.value, out.provenance); break;
      default: {
        std::string_view s;
        out.discipline.reset();
        if (field.value.get(s) == simdjson::SUCCESS) {
          const std::string_view id = core::utf8::trim(s);
          if (subject::is_known_discipline(id)) out.discipline.emplace(id);
        }
      }
    }
    if (!ok) return false;
  }
  return (seen & 0b111) == 0b111;
}

bool fast_chain(element e, ChainLine& out) {
  static constexpr std::array<std::string_view, 8> kKeys = {"id",        "premises", "conclusion", "provenance",
                                                            "createdAt", "topic",    "relation",   "attribution"};
  object fields;
  if (e.get(fields) != simdjson::SUCCESS) return false;
  unsigned seen = 0;
  for (auto field : fields) {
    const int i = key_index(field.key, kKeys);
    if (i < 0) {
      core::Json value;
      if (!to_json(field.value, value, 1)) return false;
      out.extra[std::string(field.key)] = std::move(value);
      continue;
    }
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    bool ok = true;
    std::string_view s;
    const bool is_text = field.value.get(s) == simdjson::SUCCESS;
    switch (i) {
      case 0: ok = text(field.value, out.id); break;
      case 1: ok = text_list(field.value, out.premises); break;
      case 2: ok = text(field.value, out.conclusion); break;
      case 3: ok = provenance(field.value, out.provenance); break;
      case 4: ok = optional_text(field.value, out.created_at); break;
      case 5: {
        out.topic.reset();
        if (!is_text) break;
        const std::string_view trimmed = core::utf8::trim(s);
        if (!trimmed.empty()) out.topic.emplace(trimmed);
        break;
      }
      case 6: {
        ok = false;
        if (field.value.is_null()) {
          out.relation = Relation::Entails;
          ok = true;
        } else if (is_text) {
          // Unknown words fail the line; the ordinary road says how.
          for (auto r : {Relation::Entails, Relation::Supports, Relation::Contradicts, Relation::RespondsTo}) {
            if (relation_word(r) == s) {
              out.relation = r;
              ok = true;
            }
          }
        }
        break;
      }
      default: out.attribution = is_text ? model::clean_attribution(s) : std::nullopt;
    }
    if (!ok) return false;
  }
  return (seen & 0b111) == 0b111;
}

template <typename T, bool (*Fast)(element, T&)>
std::expected<std::uint64_t, StoreError> scan(const std::filesystem::path& path, const std::function<void(T&&)>& sink) {
  auto bytes = core::fsio::read_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return 0;
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  std::uint64_t skipped = 0;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (core::utf8::trim(line).empty()) continue;

    // The parser reads a little past the text; give it its padding.
    padded.assign(line);
    padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
    element doc;
    T record;
    if (parser.parse(padded.data(), line.size(), false).get(doc) == simdjson::SUCCESS && Fast(doc, record)) {
      sink(std::move(record));
      continue;
    }
    auto parsed = core::parse_json(line);
    std::expected<T, std::string> slow = std::unexpected(std::string());
    if (parsed) slow = T::from_json(*parsed);
    if (slow) sink(std::move(*slow));
    else ++skipped;
  }
  return skipped;
}

template <typename T, bool (*Fast)(element, T&)>
std::expected<jsonio::LedgerRead<T>, StoreError> read(const std::filesystem::path& path) {
  jsonio::LedgerRead<T> out;
  auto skipped = scan<T, Fast>(path, [&](T&& record) { out.records.push_back(std::move(record)); });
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

std::expected<std::uint64_t, StoreError> for_each_node_line(const std::filesystem::path& path,
                                                            const std::function<void(NodeLine&&)>& sink) {
  return scan<NodeLine, fast_node>(path, sink);
}

std::expected<std::uint64_t, StoreError> for_each_chain_line(const std::filesystem::path& path,
                                                             const std::function<void(ChainLine&&)>& sink) {
  return scan<ChainLine, fast_chain>(path, sink);
}

}  // namespace veltrani::store::line_reader
