// A knowledge source that answers from records the test sets, can be told
// to fail every read, and counts its reads (so a test can see that bad
// arguments are refused before anything is read).
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "kb/source.h"

namespace veltrani::kb::testing {

// Tests fill the public fields directly. Each read counts itself and notes its argument, if it has
// one, before it looks at failure, so failed reads are recorded too.
class FakeSource final : public KnowledgeSource {
 public:
  KbGraph map;
  std::vector<KbSessionSummary> summaries;
  std::map<std::string, KbSession, std::less<>> by_id;
  std::string notebook_text;
  std::map<std::string, std::string, std::less<>> markdown_by_id;
  std::set<std::string, std::less<>> disciplines{"biology", "chemistry", "physics", "mathematics", "history",
                                                 "philosophy"};
  std::optional<std::string> failure;  // every read fails with this text

  // Mutable because the reads are const, and atomic because the interface lets several threads
  // read at once.
  mutable std::atomic<int> reads{0};
  mutable std::optional<std::string> last_session_id;
  // The outer level is empty until notebook is called; the inner one is empty when that call named
  // no discipline.
  mutable std::optional<std::optional<std::string>> last_notebook_discipline;

  std::string debug() const override { return "FakeSource"; }

  std::expected<KbGraph, SourceError> graph() const override {
    ++reads;
    if (failure) return std::unexpected(SourceError(*failure));
    return map;
  }
  std::expected<std::vector<KbSessionSummary>, SourceError> sessions() const override {
    ++reads;
    if (failure) return std::unexpected(SourceError(*failure));
    return summaries;
  }
  std::expected<std::optional<KbSession>, SourceError> session(std::string_view id) const override {
    ++reads;
    // Copies the text, since the view may not outlive the call. session_markdown writes the same
    // field, so the later call wins.
    last_session_id = std::string(id);
    if (failure) return std::unexpected(SourceError(*failure));
    auto it = by_id.find(id);
    // An unknown id is a successful read with no session, not an error.
    if (it == by_id.end()) return std::nullopt;
    return it->second;
  }
  std::expected<std::optional<std::string>, SourceError> session_markdown(std::string_view id) const override {
    ++reads;
    last_session_id = std::string(id);
    if (failure) return std::unexpected(SourceError(*failure));
    auto it = markdown_by_id.find(id);
    if (it == markdown_by_id.end()) return std::nullopt;
    return it->second;
  }
  std::expected<std::string, SourceError> notebook(std::optional<std::string_view> discipline) const override {
    ++reads;
    // The conditional yields an optional string, so a call without a discipline still fills the
    // outer level; assigning std::nullopt directly would clear it.
    last_notebook_discipline = discipline ? std::optional<std::string>(std::string(*discipline)) : std::nullopt;
    if (failure) return std::unexpected(SourceError(*failure));
    return notebook_text;
  }
  // Does not count as a read, so an argument check can ask it while reads stays 0. The match is
  // exact: "Biology" is unknown here until the caller lower-cases it.
  bool is_discipline(std::string_view id) const override { return id == kUnsorted || disciplines.contains(id); }
};

}  // namespace veltrani::kb::testing
