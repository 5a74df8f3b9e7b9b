// The search across services.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/rt/channel.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"
#include "tools/scholar/client.h"

namespace veltrani::tools::scholar {
namespace {

using Outcome = Parsed<std::vector<Paper>>;
using Finished = rt::UnboundedChannel<std::pair<std::size_t, Outcome>>;

// Cancels the parts of a join when the join's frame goes, finished or
// abandoned.
struct CancelOnExit {
  rt::CancellationToken token;
  ~CancelOnExit() { token.cancel(); }
};

// Races the part against the token and sends one message either way: the outcome, or the error
// "cancelled" when the race gave no value. The index goes along because parts can finish in any
// order.
rt::Task<void> run_part(rt::Task<Outcome> part, std::size_t index, rt::CancellationToken cancel, Finished finished) {
  auto raced = co_await rt::race(std::move(part), cancel);
  finished.send({index, raced ? std::move(*raced) : std::unexpected(std::string("cancelled"))});
}

// Runs the parts at once and waits for all of them; their outcomes come back
// in the parts' order. Abandoning the join cancels every part.
rt::Task<std::vector<Outcome>> join_all(std::vector<rt::Task<Outcome>> parts) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The parts run as spawned tasks, so the guard's token, handed to each of them, is what lets the
  // end of this frame stop them.
  CancelOnExit guard;
  Finished finished;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    rt::spawn(executor, run_part(std::move(parts[i]), i, guard.token, finished));
  }
  // Placeholders, so that a message can be stored by its index whenever it comes.
  std::vector<Outcome> outcomes(parts.size(), std::unexpected(std::string()));
  // Counts messages, not indexes: three parts finishing in the order 2, 0, 1 fill the slots in
  // that order, and the loop ends after the third.
  for (std::size_t received = 0; received < parts.size(); ++received) {
    auto receiving = finished.recv();
    auto next = co_await std::move(receiving);
    if (next) outcomes[next->first] = std::move(next->second);
  }
  co_return outcomes;
}

// The shared pointer stays in the coroutine's frame for the whole request and keeps the client
// alive behind the plain service reference. A URL that could not be built becomes the outcome
// here, so callers pass it on unchecked.
rt::Task<Outcome> fetch_and_parse(std::shared_ptr<ScholarClient> client, net::Service& service, UrlOrError url,
                                  Outcome (*parse)(std::string_view)) {
  if (!url) co_return std::unexpected(url.error());
  auto fetching = client->get(service, std::move(*url));
  auto body = co_await std::move(fetching);
  if (!body) co_return std::unexpected(body.error());
  co_return parse(*body);
}

}  // namespace

// Not a coroutine itself: the URL is made from the query during the call and moved into the task,
// which then needs nothing of the query. The client must be held by a shared_ptr, or
// shared_from_this throws.
rt::Task<Outcome> ScholarClient::search_openalex(SearchQuery query) {
  auto self = shared_from_this();
  auto url = openalex_search_url(self->endpoints_.openalex, query);
  return fetch_and_parse(self, self->openalex_, std::move(url), &parse_openalex_search);
}

rt::Task<Outcome> ScholarClient::search_s2(SearchQuery query) {
  auto self = shared_from_this();
  auto url = s2_search_url(self->endpoints_.semantic_scholar, query);
  return fetch_and_parse(self, self->semantic_scholar_, std::move(url), &parse_s2_search);
}

rt::Task<Outcome> ScholarClient::search_crossref(SearchQuery query) {
  auto self = shared_from_this();
  auto url = crossref_search_url(self->endpoints_.crossref, query);
  return fetch_and_parse(self, self->crossref_, std::move(url), &parse_crossref_search);
}

// Takes two requests, one for the ids and one for their records. A failure in a URL, a request or
// the parsing of the ids ends it early with that step's error.
rt::Task<Outcome> ScholarClient::search_pubmed(SearchQuery query) {
  auto self = shared_from_this();
  auto search_url = pubmed_esearch_url(self->endpoints_.pubmed, query);
  if (!search_url) co_return std::unexpected(search_url.error());
  auto searching = self->get(self->pubmed_, std::move(*search_url));
  auto found = co_await std::move(searching);
  if (!found) co_return std::unexpected(found.error());
  auto ids = parse_pubmed_esearch(*found);
  if (!ids) co_return std::unexpected(ids.error());
  // Finding nothing is an answer, not a failure: PubMed still counts as consulted, and no second
  // request is sent.
  if (ids->empty()) co_return std::vector<Paper>{};
  auto fetch_url = pubmed_efetch_url(self->endpoints_.pubmed, *ids);
  if (!fetch_url) co_return std::unexpected(fetch_url.error());
  auto fetching = self->get(self->pubmed_, std::move(*fetch_url));
  auto records = co_await std::move(fetching);
  if (!records) co_return std::unexpected(records.error());
  co_return parse_pubmed_efetch(*records);
}

rt::Task<std::expected<SearchResult, SearchFailure>> ScholarClient::search(SearchQuery query, bool with_pubmed) {
  auto self = shared_from_this();
  std::vector<std::pair<Backend, Outcome>> outcomes;
  // The services are asked at once and joined here.
  std::vector<Backend> asked = {Backend::OpenAlex, Backend::SemanticScholar};
  // Must grow in step with asked, since answers are matched to backends by position. OpenAlex must
  // stay first, because the Crossref decision looks at the front.
  std::vector<rt::Task<Outcome>> parts;
  parts.push_back(self->search_openalex(query));
  parts.push_back(self->search_s2(query));
  if (with_pubmed) {
    asked.push_back(Backend::PubMed);
    parts.push_back(self->search_pubmed(query));
  }
  auto joining = join_all(std::move(parts));
  auto answers = co_await std::move(joining);
  for (std::size_t i = 0; i < asked.size(); ++i) outcomes.emplace_back(asked[i], std::move(answers[i]));

  bool ask_crossref = false;
  if (!query.open_access_only) {
    // Without OpenAlex, Crossref is asked however many papers the others found.
    if (!outcomes.front().second) {
      ask_crossref = true;
    } else {
      std::vector<std::pair<Backend, std::vector<Paper>>> so_far;
      for (const auto& [backend, outcome] : outcomes) {
        // Copies the papers, because the outcomes are needed again for the final merge.
        if (outcome) so_far.emplace_back(backend, *outcome);
      }
      std::size_t accepted = 0;
      // Counting after the merge makes a paper found twice count once. Alpha and Beta from one
      // service and Beta and Gamma from the other give 3 accepted: a limit of 3 leaves Crossref
      // out, a limit of 5 asks it.
      for (const Paper& p : merge(std::move(so_far))) accepted += query.accepts(p) ? 1 : 0;
      ask_crossref = accepted < query.limit;
    }
  }
  if (ask_crossref) {
    auto crossref = self->search_crossref(query);
    auto answer = co_await std::move(crossref);
    outcomes.emplace_back(Backend::Crossref, std::move(answer));
  }

  SearchResult result;
  SearchFailure failures;
  std::vector<std::pair<Backend, std::vector<Paper>>> answered;
  for (auto& [backend, outcome] : outcomes) {
    if (!outcome) {
      const std::string_view name = display_name(backend);
      result.notes.push_back(fmt::format("{} unavailable ({}); results come from the other sources.", name,
                                         outcome.error()));
      failures.push_back(fmt::format("{}: {}", name, outcome.error()));
      continue;
    }
    answered.emplace_back(backend, std::move(*outcome));
    result.consulted.push_back(backend);
  }
  // One service that answered, even with an empty list, is enough for success; the failures are
  // then seen only as notes.
  if (answered.empty()) co_return std::unexpected(std::move(failures));
  for (Paper& p : merge(std::move(answered))) {
    // Papers the query rejects do not use up the limit, since only accepted ones are in the
    // result.
    if (result.papers.size() == query.limit) break;
    if (query.accepts(p)) result.papers.push_back(std::move(p));
  }
  co_return result;
}

}  // namespace veltrani::tools::scholar
