// The four scholarly services on loopback, on our own HTTP server: OpenAlex
// (works search, one work by DOI), Semantic Scholar (paper search), Crossref
// (works search, one work by DOI) and PubMed's E-utilities (esearch JSON,
// efetch XML). Each answers in its real wire format from a list of works a
// test gives it: a search returns them all in list order, whatever the
// query; a DOI or id lookup finds among them. A test can also script
// failures (status, headers, body) for the next requests of a service, or
// make a service hang. Every request target is recorded per service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrani::fakes {

enum class ScholarService { OpenAlex, SemanticScholar, Crossref, PubMed };

// One work as the fake services describe it. Empty texts and unset numbers
// are left out of (or null in) the answers.
struct ScholarWork {
  std::string doi;  // bare, e.g. "10.1234/abc"
  std::string title;
  std::optional<int> year;
  std::vector<std::pair<std::string, std::string>> authors;  // (given, family)
  std::string venue;
  std::string abstract;
  std::optional<std::uint64_t> citations;
  std::optional<std::uint64_t> references;
  std::string volume;
  std::string issue;
  std::string pages;  // "45-67"
  std::string publisher;
  std::string oa_pdf;
  std::string type;  // the service's own type word ("article", "journal-article", "Book", ...)
  std::string pmid;  // PubMed lists only works that have one
};

struct ScriptedAnswer {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = "{}";
  std::string content_type = "application/json";
};

class ScholarServices {
 public:
  ScholarServices();
  ~ScholarServices();
  ScholarServices(const ScholarServices&) = delete;
  ScholarServices& operator=(const ScholarServices&) = delete;

  // Base URLs as the scholarly client takes them (PubMed's with the
  // E-utilities path).
  std::string base(ScholarService service) const;

  void set_works(ScholarService service, std::vector<ScholarWork> works);
  // The next request to the service gets this answer instead; queued
  // answers are used in order.
  void enqueue(ScholarService service, ScriptedAnswer answer);
  // Requests to the service get no answer until the fake stops.
  void hang(ScholarService service);

  // Request targets (path and query) below the service's base, in arrival
  // order.
  std::vector<std::string> requests(ScholarService service) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veltrani::fakes
