/*
 * Turns a tool call into a web search and its result page into a JSON list of hits.
 * WebSearchTool::execute reads the arguments, asks the resolver for a provider and awaits its
 * search; DuckDuckGoProvider fetches the page and hands the text to the parser, which works with
 * regular expressions and not an HTML tree. Failures travel back as text in std::expected, and
 * execute puts its own prefix before them and makes the error outcome.
 */
#include "tools/web/search.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/http/client.h"
#include "tools/entities/entity.h"
#include "tools/framework/registry.h"
#include "tools/web/text_body.h"
#include "tools/web/url.h"

namespace veltrani::tools {
namespace {

// search_test.cpp compares the sent header with a copy of this text, so change both together.
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 Safari/537.36";
constexpr auto kRequestTimeout = std::chrono::seconds(20);
constexpr std::size_t kDefaultCount = 5;
// input_schema repeats this limit and the default of 5 as literals; keep them in step.
constexpr std::size_t kMaxCount = 10;

// A tag becomes a space, not nothing, so "a<br>b" gives "a b" and not "ab". The surplus spaces are
// removed by clean_text afterwards.
std::string strip_tags(std::string text, const RE2& tag) {
  RE2::GlobalReplace(&text, tag, " ");
  return text;
}

}  // namespace

Json SearchHit::to_json() const {
  Json j = Json::object();
  j["title"] = title;
  j["url"] = url;
  j["snippet"] = snippet;
  return j;
}

ResolvedSearch ConfigSearchResolver::resolve() { return search::resolve_search(config_()); }

// The path is appended as it stands, so the base URL should not end in a slash. Query and token
// are taken by value so that the coroutine owns them while it is suspended.
rt::Task<std::expected<std::vector<SearchHit>, std::string>> DuckDuckGoProvider::search(
    std::string query, std::size_t limit, rt::CancellationToken cancel) {
  using Fail = std::unexpected<std::string>;
  auto url = Url::parse(base_url_ + "/html/");
  if (!url) co_return Fail(fmt::format("duckduckgo request failed: {}", url.error()));
  std::string pair = "q=" + form::encode(query);
  const auto& existing = url->query();
  // A query already present in the base URL is kept: "k=1" becomes "k=1&q=rust". The value is
  // form-encoded first, so an & typed by the user cannot start a new parameter.
  url->set_query(existing && !existing->empty() ? *existing + "&" + pair : pair);

  http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  auto client = http::Client::create(options);
  // If no client can be built with these options, one with default options is tried, and then the
  // request goes out without the user agent set above. Only a second failure is reported.
  if (!client) client = http::Client::create();
  if (!client) co_return Fail(fmt::format("duckduckgo request failed: {}", client.error().text));

  http::Request request;
  request.url = url->href();
  request.total_timeout = kRequestTimeout;
  auto sending = client->send(std::move(request), cancel);
  auto response = co_await std::move(sending);
  if (!response) co_return Fail(fmt::format("duckduckgo request failed: {}", response.error().text));
  if (response->status() < 200 || response->status() > 299) {
    co_return Fail(fmt::format("duckduckgo returned HTTP {}", response->status()));
  }
  auto reading = read_text_body(*response);
  auto text = co_await std::move(reading);
  if (!text) co_return Fail(fmt::format("duckduckgo response unreadable: {}", text.error()));
  co_return search::parse_duckduckgo_html(*text, limit);
}

std::string WebSearchTool::description() const {
  return "Search the web. Returns an array of hits, each with a title, url and snippet. Follow up with web_fetch "
         "to read a promising page.";
}

Json WebSearchTool::input_schema() const {
  Json query = Json::object();
  query["type"] = "string";
  query["description"] = "What to search for.";
  Json count = Json::object();
  count["type"] = "integer";
  count["minimum"] = 1;
  count["maximum"] = 10;
  count["description"] = "How many hits to return (default 5).";
  return registry::object_schema({{"query", query, true}, {"count", count, false}});
}

// Odd arguments do not fail the call: a missing or non-string query is searched as an empty
// string, and an unusable count leaves the default in place.
rt::Task<ToolOutcome> WebSearchTool::execute(Json args, ToolContext ctx) {
  std::string query;
  std::size_t count = kDefaultCount;
  if (args.is_object()) {
    if (auto q = args.find("query"); q != args.end() && q->is_string()) query = q->get<std::string>();
    if (auto c = args.find("count"); c != args.end()) {
      // The value is cut to 1,000 in its 64-bit type before the cast, so a huge count cannot wrap
      // in a narrower size_t: 5,000,000,000 becomes 1,000 and then 10. Negative numbers, fractions
      // such as 2.0 and strings match neither branch and give 5, while 0 is accepted here and
      // raised to 1 by the clamp.
      if (c->is_number_unsigned()) {
        count = static_cast<std::size_t>(std::min<std::uint64_t>(c->get<std::uint64_t>(), 1'000));
      } else if (c->is_number_integer() && c->get<std::int64_t>() >= 0) {
        count = static_cast<std::size_t>(std::min<std::int64_t>(c->get<std::int64_t>(), 1'000));
      }
    }
  }
  std::size_t limit = std::clamp<std::size_t>(count, 1, kMaxCount);

  // The local keeps a share in the provider across the co_await, so the provider lives until its
  // search is done.
  ResolvedSearch resolved = resolver_->resolve();
  auto searching = resolved.provider->search(std::move(query), limit, ctx.cancel);
  auto hits = co_await std::move(searching);
  if (!hits) co_return ToolOutcome::error(fmt::format("web_search failed: {}", hits.error()));

  Json list = Json::array();
  for (const auto& hit : *hits) list.push_back(hit.to_json());
  Json details = Json::object();
  details["engine"] = resolved.engine;
  // The key is written even without a note, as null, so readers of the details find the same three
  // keys each time.
  details["note"] = resolved.note ? Json(*resolved.note) : Json(nullptr);
  details["count"] = hits->size();
  co_return ToolOutcome::json(std::move(list)).with_details(std::move(details));
}

namespace search {

// The config changes only the base URL; engine and note are fixed. Each call makes a new provider,
// so nothing carries over between searches.
ResolvedSearch resolve_search(const SearchConfig& config) {
  return ResolvedSearch{
      .note = "keyless engine; results may be rate-limited",
      .engine = "duckduckgo",
      .provider = std::make_shared<DuckDuckGoProvider>(config.base_url.value_or(
          std::string(DuckDuckGoProvider::kDefaultBase))),
  };
}

std::vector<SearchHit> parse_duckduckgo_html(std::string_view page, std::size_t limit) {
  // The class attribute must come before href in the same tag, and both must use double quotes.
  // (?s) lets a title span lines, and the lazy (.*?) stops at the first </a> so that one match
  // cannot swallow the next result.
  const RE2 link(R"RE((?s)<a[^>]*class="[^"]*result__a[^"]*"[^>]*href="([^"]*)"[^>]*>(.*?)</a>)RE");
  const RE2 snippet_re(R"RE((?s)class="[^"]*result__snippet[^"]*"[^>]*>(.*?)</a>)RE");
  const RE2 tag(R"RE((?s)<[^>]*>)RE");

  std::vector<std::string> snippets;
  {
    // FindAndConsume moves its input past each match, so this pass has its own view of the page
    // and the link pass below starts again from the top.
    re2::StringPiece input(page.data(), page.size());
    std::string inner;
    while (RE2::FindAndConsume(&input, snippet_re, &inner)) snippets.push_back(clean_text(strip_tags(inner, tag)));
  }
  std::vector<SearchHit> hits;
  re2::StringPiece input(page.data(), page.size());
  std::string href, inner;
  while (hits.size() < limit && RE2::FindAndConsume(&input, link, &href, &inner)) {
    SearchHit hit;
    // Tags are stripped before entities are decoded. The other way round, a title written as
    // "&lt;b&gt;" would turn into a tag and vanish instead of showing as "<b>".
    hit.title = clean_text(strip_tags(inner, tag));
    hit.url = decode_ddg_href(href);
    // The hit is not yet in the list, so hits.size() is its own index. Links beyond the last
    // snippet keep an empty one.
    if (hits.size() < snippets.size()) hit.snippet = snippets[hits.size()];
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::string decode_ddg_href(std::string_view href) {
  std::string full = href.starts_with("//") ? "https:" + std::string(href) : std::string(href);
  auto url = Url::parse(full);
  // A relative link does not parse as a URL on its own and comes back unchanged here, even when it
  // has a uddg parameter.
  if (!url || !url->query()) return full;
  for (auto& [name, value] : form::decode(*url->query())) {
    if (name == "uddg") return std::move(value);
  }
  return full;
}

std::string clean_text(std::string_view text) {
  // Decoding comes first so that white space written as an entity, such as &nbsp;, is collapsed
  // with the rest.
  std::string decoded = entity::decode_entities(text);
  std::string out;
  out.reserve(decoded.size());
  std::string_view s = decoded;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < s.size()) {
    std::size_t start = pos;
    // decode_next has to move pos forward on each call, also when it yields no character, or the
    // loop would not end. Bytes that do not decode are copied through as they are.
    auto c = core::utf8::decode_next(s, pos);
    if (c && core::utf8::is_white_space(*c)) {
      // A space is only noted here and written before the next visible character. Leading space is
      // dropped because out is still empty, and trailing space because nothing follows it: "  a  b
      // " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(s.substr(start, pos - start));
  }
  return out;
}

}  // namespace search
}  // namespace veltrani::tools
