// Reading the learner's knowledge map by session: "list_sessions" lists
// every session (a chat, or an imported notes file) in which propositions
// were born, most recent first; "list_propositions" lists the names of the
// propositions born in one of them. Both read through GraphMapSource, whose
// implementation StoreMapSource reads the knowledge-map store afresh on
// every call; the extraction auditor uses the same source (find, sessions,
// propositions). A session here is a proposition's "birthChat".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/tools/tools.h"

namespace veltrani::store {
class GraphStore;
}

namespace veltrani::agents {

struct SessionSummary {
  std::string id;
  std::string name;  // the chat's title, the notes file's name, or the id
  std::optional<std::string> created_at;   // earliest createdAt of its propositions
  std::optional<std::string> last_active;  // latest createdAt of its propositions
  std::string kind;                        // "chat" or "file"
  std::uint64_t proposition_count = 0;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// A proposition as listed: copies of the merged node's fields.
struct PropositionRow {
  std::string id;
  std::string name;
  std::string statement;
  std::vector<std::string> aliases;
  std::optional<std::string> birth_chat;
  std::optional<std::string> discipline;
  friend bool operator==(const PropositionRow&, const PropositionRow&) = default;
};

// Every operation reads the map afresh and synchronously; an error is the
// display text of the store's error. Shared by every session's tutor and by
// the extraction pipeline; holds no mutable state.
class GraphMapSource {
 public:
  virtual ~GraphMapSource() = default;
  // Sessions with at least one proposition: those with a last-active date
  // first, latest first; ties and undated ones by id.
  virtual std::expected<std::vector<SessionSummary>, std::string> sessions() const = 0;
  // The propositions born in `session` (compared exactly), in map order;
  // none when no proposition was born there.
  virtual std::expected<std::optional<std::vector<PropositionRow>>, std::string> propositions(
      std::string_view session) const = 0;
  // The propositions whose name, statement or an alias matches `pattern`
  // (graphmap::GlobMatcher), in map order.
  virtual std::expected<std::vector<PropositionRow>, std::string> find(std::string_view pattern) const = 0;
};

// The title of a chat session as its record holds it (possibly empty), or
// none when the session cannot be read. The core implements it over the
// session store.
class ChatTitles {
 public:
  virtual ~ChatTitles() = default;
  virtual std::optional<std::string> title(std::string_view chat_id) const = 0;
};

class StoreMapSource final : public GraphMapSource {
 public:
  static std::shared_ptr<StoreMapSource> create(std::shared_ptr<const store::GraphStore> store,
                                                std::shared_ptr<const ChatTitles> titles);
  StoreMapSource(std::shared_ptr<const store::GraphStore> store, std::shared_ptr<const ChatTitles> titles)
      : store_(std::move(store)), titles_(std::move(titles)) {}

  std::expected<std::vector<SessionSummary>, std::string> sessions() const override;
  std::expected<std::optional<std::vector<PropositionRow>>, std::string> propositions(
      std::string_view session) const override;
  std::expected<std::vector<PropositionRow>, std::string> find(std::string_view pattern) const override;

 private:
  std::shared_ptr<const store::GraphStore> store_;
  std::shared_ptr<const ChatTitles> titles_;
};

namespace graphmap {

// A wildcard pattern over characters, compared in lower case (full Unicode
// mapping): "*" any run, "?" one character, no escapes. A pattern without
// "*" (after trimming) matches anywhere in the text; one with "*" must match
// the whole text.
class GlobMatcher {
 public:
  explicit GlobMatcher(std::string_view pattern);
  bool matches(std::string_view text) const;

 private:
  std::u32string pattern_;
};

}  // namespace graphmap

// Takes no arguments; one line per session, no limit.
class ListSessionsTool final : public BlockingTool {
 public:
  explicit ListSessionsTool(std::shared_ptr<const GraphMapSource> source) : source_(std::move(source)) {}

  std::string_view name() const override { return "list_sessions"; }
  std::string description() const override;
  core::Json input_schema() const override;
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::shared_ptr<const GraphMapSource> source_;
};

// "session": an id from list_sessions; one "- name" line per proposition.
class ListPropositionsTool final : public BlockingTool {
 public:
  explicit ListPropositionsTool(std::shared_ptr<const GraphMapSource> source) : source_(std::move(source)) {}

  std::string_view name() const override { return "list_propositions"; }
  std::string description() const override;
  core::Json input_schema() const override;
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::shared_ptr<const GraphMapSource> source_;
};

}  // namespace veltrani::agents
