#include "store/graph/marks.h"

#include <simdjson.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <vector>

#include "core/utf8.h"
#include "store/review/dates.h"
#include "store/session/locate.h"

namespace veltrani::store::marks {
namespace {

// Full Unicode lower-casing (root locale), in UTF-16 as ICU works.
std::u16string lower(std::string_view utf8) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &err);
  std::u16string source(static_cast<std::size_t>(length), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(source.data(), length, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                       &err);
  if (U_FAILURE(err)) return {};
  std::u16string out(source.size(), u'\0');
  err = U_ZERO_ERROR;
  int32_t lowered = u_strToLower(out.data(), static_cast<int32_t>(out.size()), source.data(),
                                 static_cast<int32_t>(source.size()), "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(lowered));
    err = U_ZERO_ERROR;
    lowered = u_strToLower(out.data(), lowered, source.data(), static_cast<int32_t>(source.size()), "", &err);
  }
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<std::size_t>(lowered));
  return out;
}

bool is_word(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool mentions_lowered(const std::u16string& text, const std::u16string& term) {
  if (term.empty()) return false;
  const auto size = static_cast<int32_t>(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(term, from)) != std::u16string::npos;) {
    auto start = static_cast<int32_t>(at);
    bool bounded = true;
    if (start > 0) {
      UChar32 before;
      int32_t i = start;
      U16_PREV(text.data(), 0, i, before);
      bounded = !is_word(before);
    }
    const auto end = static_cast<int32_t>(at + term.size());
    if (bounded && end < size) {
      UChar32 after;
      int32_t i = end;
      U16_NEXT(text.data(), i, size, after);
      bounded = !is_word(after);
    }
    if (bounded) return true;
    U16_FWD_1(text.data(), start, size);
    from = static_cast<std::size_t>(start);
  }
  return false;
}

std::u16string lowered_term(std::string_view term) { return lower(core::utf8::trim(term)); }

// A node's name, then its aliases.
std::vector<std::u16string> terms_of(const MergedNode& node) {
  std::vector<std::u16string> terms;
  terms.reserve(node.aliases.size() + 1);
  terms.push_back(lowered_term(node.name));
  for (const auto& alias : node.aliases) terms.push_back(lowered_term(alias));
  return terms;
}

bool mentioned(const std::u16string& text, const std::vector<std::u16string>& terms) {
  return std::ranges::any_of(terms, [&](const std::u16string& term) { return mentions_lowered(text, term); });
}

// Whether annotations::locate_in_record finds the anchor, without what it
// costs to say where: it turns the whole message into UTF-16 for every
// highlight. In valid UTF-8 a quote's bytes occur exactly where its UTF-16
// units occur in the converted text (both encodings are self-synchronizing
// and the conversion is one to one), and locate_in_record finds the anchor
// whenever the quote occurs (the stored range or, failing it, the best
// occurrence), so searching the bytes gives the same answer. Texts that are
// not valid UTF-8 (a parsed record holds none) take the full search.
bool locatable(const SessionRecord& record, const Anchor& anchor) {
  auto source = annotations::message_source(record, anchor.message_id);
  if (!source) return false;
  if (anchor.quote.empty()) return true;
  if (simdjson::validate_utf8(anchor.quote.data(), anchor.quote.size()) &&
      simdjson::validate_utf8(source->data(), source->size())) {
    return source->find(anchor.quote) != std::string::npos;
  }
  return annotations::locate_in_record(record, anchor).has_value();
}

}  // namespace

struct Marker::Cache {
  struct Highlight {
    const Annotation* annotation;
    std::u16string quote;
    int located = -1;  // unknown until first needed
  };
  struct Explain {
    std::string message_id;
    std::u16string text;
    const std::optional<std::string>* timestamp;
  };
  struct Record {
    std::vector<Highlight> highlights;
    std::vector<Explain> explains;  // learner explain requests, in transcript order
  };

  explicit Cache(const SessionRecords& r) : records(r) {}

  Record& of(const SessionRecord& record) {
    auto [it, fresh] = per_record.try_emplace(&record);
    if (!fresh) return it->second;
    for (const auto& annotation : record.annotations)
      if (annotation.kind == AnnotationKind::Highlight)
        it->second.highlights.push_back({&annotation, lower(annotation.anchor.quote)});
    for (const auto& message : record.messages) {
      const auto* user = message.user();
      if (user == nullptr || !user->is_explain()) continue;
      auto quote = user->quote();
      it->second.explains.push_back({std::move(quote->message_id), lower(quote->text), &user->timestamp});
    }
    return it->second;
  }

  bool located(const SessionRecord& record, Highlight& h) {
    if (h.located < 0) h.located = locatable(record, h.annotation->anchor) ? 1 : 0;
    return h.located == 1;
  }

  // Calls `visit(record, cache, on)` once per chat of the node's provenance,
  // in order of first appearance, for the chats that have a record; `on`
  // tells whether a message id is one the node came from in that record.
  template <typename Visit>
  void each_record(const MergedNode& node, Visit&& visit) {
    std::vector<std::string_view> chats;
    for (const auto& point : node.provenance) {
      if (std::ranges::find(chats, point.chat_id) != chats.end()) continue;
      chats.push_back(point.chat_id);
      auto it = records.find(point.chat_id);
      if (it == records.end()) continue;
      const SessionRecord& record = it->second;
      std::vector<std::string_view> messages;
      for (const auto& p : node.provenance)
        if (p.chat_id == record.id) messages.push_back(p.message_id);
      auto on = [&](std::string_view id) { return std::ranges::find(messages, id) != messages.end(); };
      visit(record, of(record), on);
    }
  }

  // The node's lowered terms; a node's marks and its shaky mark are asked
  // for one after the other, and lowering through ICU is their main cost.
  // Kept by the texts they come from, not by the node's address, which a
  // caller may reuse for another node.
  const std::vector<std::u16string>& terms(const MergedNode& node) {
    if (!terms_known || node.name != terms_name || node.aliases != terms_aliases) {
      terms_now = terms_of(node);
      terms_name = node.name;
      terms_aliases = node.aliases;
      terms_known = true;
    }
    return terms_now;
  }

  const SessionRecords& records;
  std::unordered_map<const SessionRecord*, Record> per_record;
  bool terms_known = false;
  std::string terms_name;
  std::vector<std::string> terms_aliases;
  std::vector<std::u16string> terms_now;
};

Marker::Marker(const SessionRecords& records) : cache_(std::make_unique<Cache>(records)) {}
Marker::~Marker() = default;

NodeMarks Marker::node_marks(const MergedNode& node) {
  NodeMarks marks;
  if (cache_->records.empty()) return marks;
  const auto& terms = cache_->terms(node);
  cache_->each_record(node, [&](const SessionRecord& record, Cache::Record& cached, auto&& on) {
    for (auto& h : cached.highlights) {
      const Annotation& a = *h.annotation;
      if (!a.color || !on(a.anchor.message_id) || !mentioned(h.quote, terms) || !cache_->located(record, h)) continue;
      switch (a.color->value) {
        case HighlightColor::Key: ++marks.key; break;
        case HighlightColor::Exam: ++marks.exam; break;
        case HighlightColor::Confusing:
          ++marks.confusing;
          marks.shaky = true;
          break;
      }
    }
    for (const auto& e : cached.explains) {
      if (on(e.message_id) && mentioned(e.text, terms)) {
        marks.shaky = true;
        break;
      }
    }
  });
  return marks;
}

std::optional<std::int64_t> Marker::shaky_mark_at(const MergedNode& node) {
  std::optional<std::int64_t> latest;
  auto contribute = [&](std::string_view time) {
    if (auto ms = review::parse_iso_ms(time); ms && (!latest || *ms > *latest)) latest = ms;
  };
  const auto& terms = cache_->terms(node);
  cache_->each_record(node, [&](const SessionRecord& record, Cache::Record& cached, auto&& on) {
    for (auto& h : cached.highlights) {
      const Annotation& a = *h.annotation;
      if (a.color != HighlightColor{HighlightColor::Confusing} || !on(a.anchor.message_id) ||
          !mentioned(h.quote, terms) || !cache_->located(record, h))
        continue;
      contribute(a.created_at);
    }
    for (const auto& e : cached.explains)
      if (e.timestamp->has_value() && on(e.message_id) && mentioned(e.text, terms)) contribute(**e.timestamp);
  });
  return latest;
}

bool mentions(std::string_view text, std::string_view term) { return mentions_lowered(lower(text), lowered_term(term)); }

NodeMarks node_marks(const MergedNode& node, const SessionRecords& records) { return Marker(records).node_marks(node); }

std::optional<std::int64_t> shaky_mark_at(const MergedNode& node, const SessionRecords& records) {
  return Marker(records).shaky_mark_at(node);
}

}  // namespace veltrani::store::marks

namespace veltrani::store {

core::Json NodeMarks::to_value() const {
  core::Json highlights = core::Json::object();
  highlights["key"] = key;
  highlights["exam"] = exam;
  highlights["confusing"] = confusing;
  core::Json out = core::Json::object();
  out["highlights"] = std::move(highlights);
  out["shaky"] = shaky;
  return out;
}

}  // namespace veltrani::store
