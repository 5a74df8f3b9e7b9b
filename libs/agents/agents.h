// Agent assembly: before every tutoring turn the core builds the tutor
// afresh from the session record — its kind (probing, teaching, practice),
// the tools it may call, in the order the engine is offered them, its
// system prompt and the session's known citations — and the turn loop runs
// it once. Nothing of an agent outlives its turn, so a concluded probe, an
// authored plan or a changed setting takes effect at the next turn.
//
// Assembly never fails: a missing service or an unreadable value removes
// the tools or prompt parts that need it, or falls back to its default.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/prompts/compose.h"
#include "agents/prompts/review.h"
#include "agents/turn/agent.h"
#include "engine/model.h"
#include "store/session/message.h"
#include "store/session/record.h"
#include "store/settings/resolved.h"
#include "tools/citation/source.h"

namespace veltrani::tools::openstax {
class OpenStaxClient;
}

namespace veltrani::agents {

class GraphMapSource;
class TargetResolver;

// The display title of a textbook id ("osbooks-microbiology"), or nothing
// when unknown. The core answers from its cached list of books.
class BookTitles {
 public:
  virtual ~BookTitles() = default;
  virtual std::optional<std::string> title(std::string_view book_id) const = 0;
};

// The due items of a review, one per node id in the order given; an id the
// knowledge map no longer holds gives prompts::ReviewItem::missing. The
// review service answers from the knowledge map.
class ReviewItems {
 public:
  virtual ~ReviewItems() = default;
  virtual std::vector<prompts::ReviewItem> items(const std::vector<std::string>& node_ids) const = 0;
};

// What the core hands in once at start-up; each may be absent.
struct AgentHooks {
  // The folder under which each session's attachments live.
  std::optional<std::filesystem::path> attachments_root;
  std::shared_ptr<const tools::openstax::OpenStaxClient> openstax;
  std::shared_ptr<const GraphMapSource> map_source;
  std::shared_ptr<const TargetResolver> target_resolver;
  std::shared_ptr<const BookTitles> book_titles;
  std::shared_ptr<const ReviewItems> review_items;
};

struct AgentContext {
  const store::SessionRecord& record;
  const store::ResolvedSettings& settings;
  const AgentHooks& hooks;
  // The engine that will run the turn.
  std::optional<engine::EngineIdentity> engine_identity;
  bool supports_images = false;
};

turn::BuiltAgent build_agent(const AgentContext& context);

// "agent"."citationStyle"; APA when missing or unknown.
tools::citation::CitationStyle citation_style(const store::ResolvedSettings& settings);

// The session's subject as the prompts name it; none without a subject.
std::optional<prompts::PromptSubject> prompt_subject(const store::SessionRecord& record, const AgentHooks& hooks);

// The prompt with the explain fragment of the quoted passage appended.
std::string with_explain(std::string_view prompt, bool practice, const store::UserQuote& quote);

}  // namespace veltrani::agents
