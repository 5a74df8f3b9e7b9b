// The operations of ScholarClient that combine the services: the search
// across services and the lookup of one paper.
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "tools/scholar/client.h"

namespace veltrani::tools::scholar {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

using Outcome = Parsed<std::vector<Paper>>;

rt::Task<Outcome> fetch_and_parse(std::shared_ptr<ScholarClient> client, net::Service& service, UrlOrError url,
                                  Outcome (*parse)(std::string_view)) {
  if (!url) co_return std::unexpected(url.error());
  auto fetching = client->get(service, std::move(*url));
  auto body = co_await std::move(fetching);
  if (!body) co_return std::unexpected(body.error());
  co_return parse(*body);
}

}  // namespace

Paper merge_one(Paper openalex, Paper crossref) {
  std::vector<std::pair<Backend, std::vector<Paper>>> groups;
  groups.emplace_back(Backend::OpenAlex, std::vector<Paper>{std::move(openalex)});
  groups.emplace_back(Backend::Crossref, std::vector<Paper>{std::move(crossref)});
  auto merged = merge(std::move(groups));
  return merged.empty() ? Paper{} : std::move(merged.front());
}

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

rt::Task<Outcome> ScholarClient::search_pubmed(SearchQuery query) {
  auto self = shared_from_this();
  auto search_url = pubmed_esearch_url(self->endpoints_.pubmed, query);
  if (!search_url) co_return std::unexpected(search_url.error());
  auto searching = self->get(self->pubmed_, std::move(*search_url));
  auto found = co_await std::move(searching);
  if (!found) co_return std::unexpected(found.error());
  auto ids = parse_pubmed_esearch(*found);
  if (!ids) co_return std::unexpected(ids.error());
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
  auto openalex = self->search_openalex(query);
  auto s2 = self->search_s2(query);
  if (with_pubmed) {
    auto pubmed = self->search_pubmed(query);
    auto all = std::move(openalex) && std::move(s2) && std::move(pubmed);
    auto [a, b, c] = co_await std::move(all);
    outcomes.emplace_back(Backend::OpenAlex, std::move(a));
    outcomes.emplace_back(Backend::SemanticScholar, std::move(b));
    outcomes.emplace_back(Backend::PubMed, std::move(c));
  } else {
    auto both = std::move(openalex) && std::move(s2);
    auto [a, b] = co_await std::move(both);
    outcomes.emplace_back(Backend::OpenAlex, std::move(a));
    outcomes.emplace_back(Backend::SemanticScholar, std::move(b));
  }

  bool ask_crossref = false;
  if (!query.open_access_only) {
    if (!outcomes.front().second) {
      ask_crossref = true;
    } else {
      std::vector<std::pair<Backend, std::vector<Paper>>> so_far;
      for (const auto& [backend, outcome] : outcomes) {
        if (outcome) so_far.emplace_back(backend, *outcome);
      }
      std::size_t accepted = 0;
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
  if (answered.empty()) co_return std::unexpected(std::move(failures));
  for (Paper& p : merge(std::move(answered))) {
    if (result.papers.size() == query.limit) break;
    if (query.accepts(p)) result.papers.push_back(std::move(p));
  }
  co_return result;
}

rt::Task<std::expected<PaperLookup, std::string>> ScholarClient::paper(std::string doi) {
  auto self = shared_from_this();
  std::expected<Paper, std::string> openalex = std::unexpected(std::string());
  if (auto url = openalex_work_url(self->endpoints_.openalex, doi); !url) {
    openalex = std::unexpected(url.error());
  } else {
    auto fetching = self->get(self->openalex_, std::move(*url));
    auto body = co_await std::move(fetching);
    if (!body) {
      openalex = std::unexpected(body.error());
    } else if (auto json = core::parse_json(*body); !json) {
      openalex = std::unexpected("unparseable response: " + json.error().message());
    } else if (auto work = parse_openalex_work(*json)) {
      openalex = std::move(*work);
    } else {
      openalex = std::unexpected("the record had no title");
    }
  }

  // A thin record is completed from Crossref: no abstract, no reference
  // count, or a chapter without its book's editors.
  bool ask_crossref = !openalex;
  if (openalex) {
    const Paper& a = *openalex;
    ask_crossref = !a.abstract_text || !a.references ||
                   (a.editors.empty() && a.work_type && work_kind(*a.work_type) == citation::SourceKind::Chapter);
  }
  if (!ask_crossref) co_return PaperLookup{std::move(*openalex), {}};

  std::expected<Paper, std::string> crossref = std::unexpected(std::string());
  if (auto url = crossref_work_url(self->endpoints_.crossref, doi); !url) {
    crossref = std::unexpected(url.error());
  } else {
    auto fetching = self->get(self->crossref_, std::move(*url));
    auto body = co_await std::move(fetching);
    crossref = body ? parse_crossref_work(*body) : std::unexpected(body.error());
  }

  if (openalex && crossref) co_return PaperLookup{merge_one(std::move(*openalex), std::move(*crossref)), {}};
  if (openalex) {
    co_return PaperLookup{std::move(*openalex),
                          {fmt::format("Crossref unavailable ({}); the record is OpenAlex's alone.", crossref.error())}};
  }
  if (crossref) {
    co_return PaperLookup{std::move(*crossref),
                          {fmt::format("OpenAlex unavailable ({}); the record is Crossref's.", openalex.error())}};
  }
  co_return std::unexpected(fmt::format("OpenAlex: {}; Crossref: {}", openalex.error(), crossref.error()));
}

}  // namespace veltrani::tools::scholar
