// The lookup of one paper by DOI: OpenAlex, completed from Crossref.
#include <fmt/format.h>

#include "tools/scholar/client.h"
#include "tools/scholar/fields.h"

namespace veltrani::tools::scholar {

// Feeds merge two groups of one paper each, OpenAlex first. Only the first merged record is
// returned, so if merge kept the two apart, the second would be dropped.
Paper merge_one(Paper openalex, Paper crossref) {
  std::vector<std::pair<Backend, std::vector<Paper>>> groups;
  groups.emplace_back(Backend::OpenAlex, std::vector<Paper>{std::move(openalex)});
  groups.emplace_back(Backend::Crossref, std::vector<Paper>{std::move(crossref)});
  auto merged = merge(std::move(groups));
  return merged.empty() ? Paper{} : std::move(merged.front());
}

rt::Task<std::expected<PaperLookup, std::string>> ScholarClient::paper(std::string doi) {
  // Holds the client across both awaits below, since the coroutine goes on using its endpoints and
  // services after each one.
  auto self = shared_from_this();
  // Starts as a failure with no text; each branch below replaces it with a paper or a reason. A
  // URL that cannot be built counts as a failure of the service, so Crossref still gets its turn.
  std::expected<Paper, std::string> openalex = std::unexpected(std::string());
  if (auto url = openalex_work_url(self->endpoints_.openalex, doi); !url) {
    openalex = std::unexpected(url.error());
  } else {
    auto fetching = self->get(self->openalex_, std::move(*url));
    auto body = co_await std::move(fetching);
    if (!body) {
      openalex = std::unexpected(body.error());
    } else if (auto json = detail::parse_body(*body); !json) {
      openalex = std::unexpected(json.error());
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
    // The editors matter only for chapters, and work_kind is reached only when there is a work
    // type to classify.
    ask_crossref = !a.abstract_text || !a.references ||
                   (a.editors.empty() && a.work_type && work_kind(*a.work_type) == citation::SourceKind::Chapter);
  }
  // A full record ends here with no note and no second request. This is why the two services are
  // asked in turn, not at once.
  if (!ask_crossref) co_return PaperLookup{std::move(*openalex), {}};

  std::expected<Paper, std::string> crossref = std::unexpected(std::string());
  if (auto url = crossref_work_url(self->endpoints_.crossref, doi); !url) {
    crossref = std::unexpected(url.error());
  } else {
    auto fetching = self->get(self->crossref_, std::move(*url));
    auto body = co_await std::move(fetching);
    // A body that arrives but cannot be parsed also lands in crossref as an error, and is reported
    // below like a failed request.
    crossref = body ? parse_crossref_work(*body) : std::unexpected(body.error());
  }

  if (openalex && crossref) co_return PaperLookup{merge_one(std::move(*openalex), std::move(*crossref)), {}};
  // Crossref was needed but failed, so the thin OpenAlex record is returned as it is, with a note
  // giving the reason.
  if (openalex) {
    co_return PaperLookup{std::move(*openalex),
                          {fmt::format("Crossref unavailable ({}); the record is OpenAlex's alone.", crossref.error())}};
  }
  if (crossref) {
    co_return PaperLookup{std::move(*crossref),
                          {fmt::format("OpenAlex unavailable ({}); the record is Crossref's.", openalex.error())}};
  }
  // Both results hold errors here, so reading both error() values is valid.
  co_return std::unexpected(fmt::format("OpenAlex: {}; Crossref: {}", openalex.error(), crossref.error()));
}

}  // namespace veltrani::tools::scholar
