/*
 * Serves four scholarly search APIs from one loopback HTTP server, telling them apart by path
 * prefix. A test stores works per service, and each request is recorded and then hung, answered
 * with a scripted reply or rendered from the works in that service's own JSON or XML shape. The
 * works, scripts, hang flags and request logs share one mutex, as tests change them while the
 * server's runtime reads them. The constructor binds and starts serving; the destructor cancels,
 * waits for the serving task and then shuts the runtime down.
 */
#include "fakes/scholar_services.h"

#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "core/json.h"
#include "platform/http_server/server.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"

namespace veltrani::fakes {
namespace {

using core::Json;
using http::server::Request;
using http::server::Response;

// The order must follow the values of ScholarService: the same index picks the prefix, the
// per-service arrays and the case in render().
constexpr std::array<std::string_view, 4> kPrefixes = {"/openalex", "/s2", "/crossref", "/pubmed/entrez/eutils"};

std::size_t index_of(ScholarService s) { return static_cast<std::size_t>(s); }

Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Works in one pass over the input, so the '&' of an entity just written is not escaped again.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// An author without a first part, such as a group, gets the second alone, with no leading space.
std::string full_name(const std::pair<std::string, std::string>& a) {
  return a.first.empty() ? a.second : a.first + " " + a.second;
}

// Splits at the first hyphen: "123-130" gives "123" and "130", while "e45" gives "e45" and an
// empty end, which the OpenAlex record turns into null.
std::pair<std::string, std::string> page_range(const std::string& pages) {
  auto dash = pages.find('-');
  if (dash == std::string::npos) return {pages, ""};
  return {pages.substr(0, dash), pages.substr(dash + 1)};
}

// OpenAlex sends abstracts as word -> positions, words in first-use order.
Json inverted_index(const std::string& abstract) {
  // "the cat saw the dog" gives the: [0, 3], cat: [1], saw: [2], dog: [4]. Only spaces separate
  // words; punctuation and case stay part of them.
  Json index = Json::object();
  std::size_t position = 0;
  std::size_t at = 0;
  while (at < abstract.size()) {
    while (at < abstract.size() && abstract[at] == ' ') ++at;
    // Trailing spaces end here; otherwise an empty word would be indexed.
    if (at == abstract.size()) break;
    auto end = abstract.find(' ', at);
    if (end == std::string::npos) end = abstract.size();
    const std::string word = abstract.substr(at, end - at);
    if (!index.contains(word)) index[word] = Json::array();
    index[word].push_back(position++);
    at = end;
  }
  return index;
}

// The index `i` makes ids that are stable for a given list: the first work is W1000, the second
// W1001. Absent values are mostly sent as null, but a missing citation count is sent as 0.
Json openalex_work(const ScholarWork& w, std::size_t i) {
  Json authorships = Json::array();
  for (const auto& a : w.authors) {
    // The emptiness test runs before the push, so it is true for the first author alone.
    authorships.push_back({{"author_position", authorships.empty() ? "first" : "middle"},
                           {"author", {{"id", fmt::format("https://openalex.org/A{}", i)}, {"display_name", full_name(a)}}}});
  }
  const auto [first, last] = page_range(w.pages);
  Json source = w.venue.empty() ? Json(nullptr)
                                : Json{{"display_name", w.venue}, {"host_organization_name", text_or_null(w.publisher)}};
  return {{"id", fmt::format("https://openalex.org/W{}", 1000 + i)},
          {"doi", w.doi.empty() ? Json(nullptr) : Json("https://doi.org/" + w.doi)},
          {"title", w.title},
          {"display_name", w.title},
          {"publication_year", w.year ? Json(*w.year) : Json(nullptr)},
          {"type", text_or_null(w.type)},
          {"authorships", std::move(authorships)},
          {"primary_location", {{"is_oa", !w.oa_pdf.empty()}, {"source", std::move(source)}}},
          {"best_oa_location", w.oa_pdf.empty() ? Json(nullptr) : Json{{"is_oa", true}, {"pdf_url", w.oa_pdf}}},
          {"open_access", {{"is_oa", !w.oa_pdf.empty()}, {"oa_url", text_or_null(w.oa_pdf)}}},
          {"cited_by_count", w.citations ? Json(*w.citations) : Json(0)},
          {"referenced_works_count", w.references ? Json(*w.references) : Json(nullptr)},
          {"abstract_inverted_index", w.abstract.empty() ? Json(nullptr) : inverted_index(w.abstract)},
          {"biblio",
           {{"volume", text_or_null(w.volume)},
            {"issue", text_or_null(w.issue)},
            {"first_page", text_or_null(first)},
            {"last_page", text_or_null(last)}}}};
}

// Unlike the OpenAlex record, a missing citation count is null here, while an empty venue stays an
// empty string.
Json s2_paper(const ScholarWork& w, std::size_t i) {
  Json ids = Json::object();
  if (!w.doi.empty()) ids["DOI"] = w.doi;
  if (!w.pmid.empty()) ids["PubMed"] = w.pmid;
  Json authors = Json::array();
  // The size is read before the push, so author ids count "1", "2", "3" within each paper.
  for (const auto& a : w.authors) authors.push_back({{"authorId", std::to_string(authors.size() + 1)}, {"name", full_name(a)}});
  // The id is `i` + 1 in hexadecimal, padded with zeros to 40 digits: index 0 ends in 1 and index
  // 15 ends in 10.
  return {{"paperId", fmt::format("{:040x}", i + 1)},
          {"externalIds", std::move(ids)},
          {"title", w.title},
          {"abstract", text_or_null(w.abstract)},
          {"venue", w.venue},
          {"year", w.year ? Json(*w.year) : Json(nullptr)},
          {"citationCount", w.citations ? Json(*w.citations) : Json(nullptr)},
          {"openAccessPdf", w.oa_pdf.empty() ? Json(nullptr) : Json{{"url", w.oa_pdf}, {"status", "GOLD"}}},
          {"publicationTypes", w.type.empty() ? Json(nullptr) : Json::array({w.type})},
          {"journal", {{"name", w.venue}, {"volume", w.volume}, {"pages", w.pages}}},
          {"tldr", nullptr},
          {"authors", std::move(authors)}};
}

// Optional fields are left out when empty rather than sent as null, so a client's handling of
// absent keys gets exercised. The title and the container title are arrays even for one value.
Json crossref_item(const ScholarWork& w) {
  Json authors = Json::array();
  for (const auto& [given, family] : w.authors) {
    authors.push_back({{"given", given}, {"family", family}, {"sequence", authors.empty() ? "first" : "additional"}});
  }
  Json item = {{"DOI", w.doi},
               {"title", Json::array({w.title})},
               {"author", std::move(authors)},
               {"container-title", w.venue.empty() ? Json::array() : Json::array({w.venue})},
               {"is-referenced-by-count", w.citations.value_or(0)},
               {"type", w.type.empty() ? "journal-article" : w.type}};
  // The date is a list of lists: 2021 becomes {"date-parts": [[2021]]}. Json::array keeps both
  // levels as arrays.
  if (w.year) item["issued"] = {{"date-parts", Json::array({Json::array({*w.year})})}};
  // The abstract is sent as JATS markup inside a JSON string, so its own '<' and '&' are escaped
  // to remain text.
  if (!w.abstract.empty()) item["abstract"] = "<jats:p>" + xml_escape(w.abstract) + "</jats:p>";
  if (w.references) item["references-count"] = *w.references;
  if (!w.publisher.empty()) item["publisher"] = w.publisher;
  if (!w.volume.empty()) item["volume"] = w.volume;
  if (!w.issue.empty()) item["issue"] = w.issue;
  if (!w.pages.empty()) item["page"] = w.pages;
  return item;
}

// The elements are written even when their value is empty; a work without a year has an empty Year
// element.
std::string pubmed_article(const ScholarWork& w) {
  std::string authors;
  for (const auto& [given, family] : w.authors) {
    authors += fmt::format("<Author ValidYN=\"Y\"><LastName>{}</LastName><ForeName>{}</ForeName><Initials>{}</Initials></Author>\n",
                           xml_escape(family), xml_escape(given), given.empty() ? "" : given.substr(0, 1));
  }
  std::string ids = fmt::format("<ArticleId IdType=\"pubmed\">{}</ArticleId>", w.pmid);
  // The DOI is listed only when there is one, whereas the PubMed id is always listed.
  if (!w.doi.empty()) ids += fmt::format("<ArticleId IdType=\"doi\">{}</ArticleId>", xml_escape(w.doi));
  return fmt::format(
      "<PubmedArticle><MedlineCitation Status=\"MEDLINE\" Owner=\"NLM\"><PMID Version=\"1\">{}</PMID>\n"
      "<Article PubModel=\"Print\"><Journal><JournalIssue CitedMedium=\"Internet\"><Volume>{}</Volume><Issue>{}</Issue>"
      "<PubDate><Year>{}</Year></PubDate></JournalIssue><Title>{}</Title></Journal>\n"
      "<ArticleTitle>{}</ArticleTitle><Pagination><MedlinePgn>{}</MedlinePgn></Pagination>\n"
      "<Abstract><AbstractText>{}</AbstractText></Abstract>\n<AuthorList CompleteYN=\"Y\">{}</AuthorList>\n"
      "</Article></MedlineCitation><PubmedData><ArticleIdList>{}</ArticleIdList></PubmedData></PubmedArticle>\n",
      w.pmid, xml_escape(w.volume), xml_escape(w.issue), w.year ? std::to_string(*w.year) : "", xml_escape(w.venue),
      xml_escape(w.title), xml_escape(w.pages), xml_escape(w.abstract), authors, ids);
}

Response json_response(int status, const Json& body) {
  return Response::text(status, body.dump(), "application/json; charset=utf-8");
}

// The value of one form-encoded query parameter.
std::string query_param(std::string_view query, std::string_view name) {
  // Takes pairs off the front until the name matches, so the first match wins. From
  // "db=pubmed&id=11%2C12" the name "id" gives "11,12". A pair without '=' is skipped, and a value
  // that fails to decode gives an empty string.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name || eq == std::string_view::npos) continue;
    return http::server::percent_decode(pair.substr(eq + 1), true).value_or("");
  }
  return {};
}

}  // namespace

// Members are destroyed in reverse order, so the server goes before the runtime it was bound to.
// `mutex` guards the four arrays declared after it.
struct ScholarServices::State {
  rt::Runtime runtime{2, 1};
  std::unique_ptr<http::server::Server> server;
  rt::CancellationToken stop;
  std::promise<void> stopped;

  mutable std::mutex mutex;
  std::array<std::vector<ScholarWork>, 4> works;
  std::array<std::deque<ScriptedAnswer>, 4> scripted;
  std::array<bool, 4> hanging{};
  std::array<std::vector<std::string>, 4> requests;

  // DOIs do not depend on case, so both sides are lowered. The caller must hold the mutex while it
  // uses the result, which points into a vector that set_works() replaces.
  const ScholarWork* find_doi(std::size_t service, std::string doi) const {
    doi = lower(std::move(doi));
    for (const auto& w : works[service]) {
      if (lower(w.doi) == doi) return &w;
    }
    return nullptr;
  }

  // Builds the answer from the stored works; the caller holds the mutex. `path` comes without the
  // service prefix, and a path no case answers falls out of the switch to the common 404.
  Response render(std::size_t service, std::string_view path, std::string_view query) const {
    const auto& list = works[service];
    switch (static_cast<ScholarService>(service)) {
      case ScholarService::OpenAlex: {
        // The search terms are not looked at: the full list comes back for any query, so a test
        // decides the results through set_works().
        if (path == "/works") {
          Json results = Json::array();
          for (std::size_t i = 0; i < list.size(); ++i) results.push_back(openalex_work(list[i], i));
          return json_response(200, {{"meta", {{"count", list.size()}, {"page", 1}}}, {"results", std::move(results)}});
        }
        constexpr std::string_view kWork = "/works/doi:";
        if (path.starts_with(kWork)) {
          // The DOI's slash may arrive encoded: "10.1000%2Fabc" is looked up as "10.1000/abc".
          auto doi = http::server::percent_decode(path.substr(kWork.size())).value_or("");
          if (const ScholarWork* w = find_doi(service, doi)) return json_response(200, openalex_work(*w, 0));
          return json_response(404, {{"error", "NotFoundError"}, {"message", "404 Not Found"}});
        }
        break;
      }
      case ScholarService::SemanticScholar: {
        if (path == "/graph/v1/paper/search") {
          Json data = Json::array();
          for (std::size_t i = 0; i < list.size(); ++i) data.push_back(s2_paper(list[i], i));
          return json_response(200, {{"total", list.size()}, {"offset", 0}, {"data", std::move(data)}});
        }
        break;
      }
      case ScholarService::Crossref: {
        // The list path is compared whole, and the prefix below ends in a slash, so the two cannot
        // be mixed up.
        if (path == "/works") {
          Json items = Json::array();
          for (const auto& w : list) items.push_back(crossref_item(w));
          return json_response(200, {{"status", "ok"},
                                     {"message-type", "work-list"},
                                     {"message", {{"total-results", list.size()}, {"items", std::move(items)}}}});
        }
        constexpr std::string_view kWork = "/works/";
        if (path.starts_with(kWork)) {
          auto doi = http::server::percent_decode(path.substr(kWork.size())).value_or("");
          if (const ScholarWork* w = find_doi(service, doi)) {
            return json_response(200, {{"status", "ok"}, {"message-type", "work"}, {"message", crossref_item(*w)}});
          }
          // This miss is plain text, unlike the JSON error of the OpenAlex case, so a client must
          // not parse it as JSON.
          return Response::text(404, "Resource not found.");
        }
        break;
      }
      case ScholarService::PubMed: {
        if (path == "/esearch.fcgi") {
          Json ids = Json::array();
          for (const auto& w : list) {
            // Works without a PubMed id are left out of the list and so also out of the count,
            // which is sent as a string.
            if (!w.pmid.empty()) ids.push_back(w.pmid);
          }
          return json_response(200, {{"header", {{"type", "esearch"}}},
                                     {"esearchresult", {{"count", std::to_string(ids.size())}, {"idlist", ids}}}});
        }
        if (path == "/efetch.fcgi") {
          std::string body = "<?xml version=\"1.0\" ?>\n<PubmedArticleSet>\n";
          // Commas on both sides make the search match whole ids: in ",123,45," the id "12" is not
          // found, but "45" is. Articles come in the order of the stored works, not of the ids
          // asked for.
          const std::string wanted = "," + query_param(query, "id") + ",";
          for (const auto& w : list) {
            if (!w.pmid.empty() && wanted.find("," + w.pmid + ",") != std::string::npos) body += pubmed_article(w);
          }
          body += "</PubmedArticleSet>\n";
          return Response::text(200, std::move(body), "text/xml; charset=UTF-8");
        }
        break;
      }
    }
    return Response::text(404, "no such endpoint");
  }
};

namespace {

// Taking `state` by value keeps it alive in the coroutine frame across suspensions. `request` is
// only a reference, so the caller must keep it until the task ends.
rt::Task<Response> answer(std::shared_ptr<ScholarServices::State> state, Request& request) {
  // The array size, one past the last index, stands for no match.
  std::size_t service = kPrefixes.size();
  for (std::size_t i = 0; i < kPrefixes.size(); ++i) {
    if (request.path.starts_with(kPrefixes[i])) service = i;
  }
  if (service == kPrefixes.size()) co_return Response::text(404, "no such service");
  const std::string path = request.path.substr(kPrefixes[service].size());
  std::optional<ScriptedAnswer> scripted;
  bool hang = false;
  {
    // The lock ends with this block, before any co_await: held across the long sleep it would
    // block the other requests and the test's own calls.
    std::lock_guard lock(state->mutex);
    // Logged before the answer is chosen, so hung requests count too. The entry has no service
    // prefix but keeps the query, as in "/works?search=x".
    state->requests[service].push_back(path + (request.query.empty() ? "" : "?" + request.query));
    hang = state->hanging[service];
    // Hanging goes first and leaves the scripted queue untouched; a scripted answer is used once
    // and goes ahead of the stored works.
    if (!hang && !state->scripted[service].empty()) {
      scripted = std::move(state->scripted[service].front());
      state->scripted[service].pop_front();
    }
  }
  if (hang) {
    // The stop token is passed in so that the destructor's cancel can end the wait long before the
    // hour is up.
    co_await rt::sleep_for(std::chrono::hours(1), state->stop);
    co_return Response::text(503, "stopped");
  }
  if (scripted) {
    Response r = Response::text(scripted->status, std::move(scripted->body), scripted->content_type);
    for (auto& [name, value] : scripted->headers) r.headers.add(name, value);
    co_return r;
  }
  // Locked again because render() reads the works, which a test may replace meanwhile.
  std::lock_guard lock(state->mutex);
  co_return state->render(service, path, request.query);
}

}  // namespace

ScholarServices::ScholarServices() : state_(std::make_shared<State>()) {
  http::server::Router router;
  // The state owns the server, which keeps the router. A shared pointer in the handler would close
  // a cycle and the state would never be freed.
  std::weak_ptr<State> weak = state_;
  router.fallback([weak](Request& request) -> rt::Task<Response> {
    auto state = weak.lock();
    if (!state) co_return Response::text(503, "stopped");
    auto answering = answer(std::move(state), request);
    co_return co_await std::move(answering);
  });
  http::server::ServerOptions options;
  // A short drain keeps teardown quick when requests are still open.
  options.drain_timeout = std::chrono::milliseconds(200);
  auto bound = http::server::Server::bind(state_->runtime.executor(), options,
                                          std::make_shared<http::server::Router>(std::move(router)));
  if (!bound) throw std::runtime_error("scholar fakes: " + bound.error().text);
  state_->server = std::move(*bound);
  // The lambda captures nothing on purpose: the closure dies at the end of this statement, while
  // parameters are copied into the coroutine frame. The raw pointers stay valid because the
  // destructor waits for `stopped` before it lets go of the state.
  state_->runtime.spawn([](http::server::Server* server, rt::CancellationToken stop,
                           std::promise<void>* stopped) -> rt::Task<void> {
    co_await server->serve(stop);
    stopped->set_value();
  }(state_->server.get(), state_->stop, &state_->stopped));
}

ScholarServices::~ScholarServices() {
  // The order matters: the cancel makes serve() finish, the wait shows that the task no longer
  // uses the server, and only then is the runtime stopped. Shutting it down first could leave the
  // wait without an end.
  state_->stop.cancel();
  state_->stopped.get_future().wait();
  state_->runtime.shutdown();
}

std::string ScholarServices::base(ScholarService service) const {
  // The port is read without the mutex, as the server is set once in the constructor.
  return fmt::format("http://127.0.0.1:{}{}", state_->server->port(), kPrefixes[index_of(service)]);
}

void ScholarServices::set_works(ScholarService service, std::vector<ScholarWork> works) {
  std::lock_guard lock(state_->mutex);
  state_->works[index_of(service)] = std::move(works);
}

void ScholarServices::enqueue(ScholarService service, ScriptedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripted[index_of(service)].push_back(std::move(answer));
}

void ScholarServices::hang(ScholarService service) {
  std::lock_guard lock(state_->mutex);
  // Nothing here clears the flag, so the service hangs for the rest of the object's life.
  state_->hanging[index_of(service)] = true;
}

std::vector<std::string> ScholarServices::requests(ScholarService service) const {
  std::lock_guard lock(state_->mutex);
  // The copy is made under the lock, so the caller can read it while new requests arrive.
  return state_->requests[index_of(service)];
}

}  // namespace veltrani::fakes
