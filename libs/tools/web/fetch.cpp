/*
 * Answers one fetch through a chain of early returns: check the argument, get the response through
 * the guard, sort it by content type, read the body under a byte cap, then return plain text,
 * extracted Markdown or the remote reader's answer. PDFs, media and oversized declared lengths are
 * settled before the body is read. Messages, link resolution and the reader request use the URL
 * after redirects, not the argument. The page and the reader are both reached through the same
 * guard, and settings are read only once extraction has come up short.
 */
#include "tools/web/fetch.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/utf8.h"
#include "tools/framework/registry.h"
#include "tools/html/readability.h"
#include "tools/web/text_body.h"

namespace veltrani::tools {
namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
// Bounds one hop, so a chain of redirects can take longer than this in total.
constexpr auto kHopTimeout = std::chrono::seconds(30);
constexpr auto kReaderTimeout = std::chrono::seconds(30);
constexpr std::string_view kReaderSetting = "agent.remoteReader";

// Lower-cased, or empty when absent or not visible ASCII (tabs allowed).
std::string content_type_of(const http::Headers& headers) {
  auto value = headers.get("content-type");
  if (!value) return {};
  std::string out;
  for (unsigned char c : *value) {
    // One byte out of range discards the whole value, so execute treats it like a missing header
    // and looks at the body instead.
    if (c != '\t' && (c < 32 || c > 126)) return {};
    // Lowering here lets execute compare with lower-case literals: IMAGE/PNG is refused just as
    // image/png is.
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
  auto value = headers.get("content-length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The number must fill the whole value. "12abc" stops early and a value beyond 64 bits sets the
  // error code; both count as undeclared, which costs only the early refusal, since read_capped
  // still counts bytes.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// Guesses HTML when there is no usable content type: "  <html>" passes, "x < y" does not.
bool starts_with_lt_after_space(std::string_view body) {
  std::string_view rest = core::utf8::trim_start(body);
  return !rest.empty() && rest[0] == '<';
}

}  // namespace

WebFetchTool::WebFetchTool(std::function<WebFetchSettings()> settings)
    : WebFetchTool(std::move(settings), HostGuard(false)) {}

WebFetchTool::WebFetchTool(std::function<WebFetchSettings()> settings, HostGuard guard)
    : settings_(std::move(settings)), guard_(std::move(guard)) {}

std::string WebFetchTool::description() const {
  return "Fetch a web page and return its readable content as markdown. The first line reports the final URL "
         "after redirects and the HTTP status \u2014 check it before trusting the body. Non-HTML text passes "
         "through; PDFs are not fetched here (you'll be pointed at web_fetch_pdf).";
}

Json WebFetchTool::input_schema() const {
  Json url = Json::object();
  url["type"] = "string";
  url["description"] = "The http(s) URL to fetch.";
  return registry::object_schema({{"url", url, true}});
}

rt::Task<ToolOutcome> WebFetchTool::execute(Json args, ToolContext ctx) {
  std::string input;
  if (args.is_object()) {
    // Arguments that are no object, or a url that is missing or not a string, leave input empty,
    // so they all end in the parse error below.
    if (auto u = args.find("url"); u != args.end() && u->is_string()) input = u->get<std::string>();
  }
  auto parsed = Url::parse(input);
  if (!parsed) co_return ToolOutcome::error(fmt::format("invalid URL: {}", input));
  // The guard checks the scheme too, but its message speaks of a redirect target; testing here
  // gives a bad argument its own wording.
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    co_return ToolOutcome::error(fmt::format("unsupported URL scheme \"{}\" in {} \u2014 only http and https work",
                                             parsed->scheme(), input));
  }

  http::Headers headers{{"Accept", std::string(kAccept)}};
  auto fetching = guard_.get_following_redirects(std::move(*parsed), kHopTimeout, std::string(kUserAgent),
                                                 std::move(headers), ctx.cancel);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return ToolOutcome::error(std::move(fetched.error()));

  const std::string final_url = fetched->url.href();
  const int status = fetched->response.status();
  const std::string content_type = content_type_of(fetched->response.headers());

  // A substring match, so parameters may follow the type. The pointer to the other tool is a
  // normal result, not an error.
  if (content_type.find("application/pdf") != std::string::npos) {
    Json details = Json::object();
    details["url"] = final_url;
    details["pdf"] = true;
    co_return ToolOutcome::text(fmt::format(
                                    "{} serves a PDF. Call web_fetch_pdf with this URL to download and read it.",
                                    final_url))
        .with_details(std::move(details));
  }
  if (content_type.starts_with("image/") || content_type.starts_with("audio/") ||
      content_type.starts_with("video/") || content_type.find("application/zip") != std::string::npos ||
      content_type.find("application/octet-stream") != std::string::npos) {
    co_return ToolOutcome::error(fmt::format("unsupported content type \"{}\" at {}", content_type, final_url));
  }
  const std::string too_large = fmt::format("{} is larger than the 5 MB page cap", final_url);
  // A length equal to the cap goes on. The header may be absent or wrong, so read_capped enforces
  // the same limit on the real bytes.
  if (auto declared = declared_length(fetched->response.headers()); declared && *declared > fetch::kPageCap) {
    co_return ToolOutcome::error(too_large);
  }
  auto reading = guard::read_capped(fetched->response, fetch::kPageCap);
  auto raw = co_await std::move(reading);
  if (!raw) {
    if (raw.error().kind == guard::ReadCapError::Kind::TooLarge) co_return ToolOutcome::error(too_large);
    co_return ToolOutcome::error(fmt::format("could not read {}: {}", final_url, raw.error().cause.text));
  }
  // Invalid bytes become U+FFFD rather than failing the fetch.
  const std::string body = core::utf8::lossy(*raw);
  // The status is reported, not judged: a 404 page with readable text still comes back as a
  // success.
  const std::string header = fmt::format("Source: {} (HTTP {})", final_url, status);

  // "html" is found in text/html and application/xhtml+xml alike. The body is examined only when
  // the type is empty, so markup sent as text/plain stays plain text.
  bool is_html = content_type.find("html") != std::string::npos ||
                 (content_type.empty() && starts_with_lt_after_space(body));
  if (!is_html) {
    Json details = Json::object();
    details["url"] = final_url;
    details["status"] = status;
    details["contentType"] = content_type;
    co_return ToolOutcome::text(header + "\n\n" + fetch::truncate_chars(body)).with_details(std::move(details));
  }

  if (auto article = html::extract_article(body)) {
    const Url& base = fetched->url;
    // Relative links are resolved against the final URL, so they still work outside the page; an
    // href that does not parse becomes an empty string.
    std::string markdown = article->to_markdown([&base](std::string_view href) {
      auto resolved = Url::parse(href, &base);
      return resolved ? resolved->href() : std::string();
    });
    std::string_view trimmed = core::utf8::trim(markdown);
    // Counting after the trim keeps surrounding white space from lifting a page over the
    // threshold: 199 characters go on to the reader, 200 are returned here.
    if (core::utf8::scalar_count(trimmed) >= fetch::kMinExtracted) {
      Json details = Json::object();
      details["url"] = final_url;
      details["status"] = status;
      details["extracted"] = true;
      co_return ToolOutcome::text(header + "\n\n" + fetch::truncate_chars(trimmed))
          .with_details(std::move(details));
    }
  }
  // final_url and header are passed by reference; they live in this coroutine's frame, which stays
  // suspended until the reader has answered.
  auto falling_back = remote_reader(final_url, header, status, ctx.cancel);
  co_return co_await std::move(falling_back);
}

rt::Task<ToolOutcome> WebFetchTool::remote_reader(const std::string& final_url, const std::string& header,
                                                  int status, rt::CancellationToken cancel) const {
  // Without a callback the defaults apply, and they leave the reader off.
  WebFetchSettings settings = settings_ ? settings_() : WebFetchSettings{};
  if (!settings.remote_reader) {
    co_return ToolOutcome::error(fmt::format(
        "could not extract readable content from {} \u2014 the page may be JavaScript-rendered. The remote reader "
        "fallback is off ({}); turning it on would let web_fetch send this URL to a remote reader service.",
        final_url, kReaderSetting));
  }
  auto failed = [&final_url](std::string_view reason) {
    return ToolOutcome::error(fmt::format(
        "could not extract readable content from {}, and the remote reader also failed ({}) \u2014 the page may "
        "be JavaScript-rendered.",
        final_url, reason));
  };
  // The page URL is appended whole, scheme included and without escaping. The slash is added here,
  // so the base needs none at its end.
  std::string reader_url = settings.reader_base_url.value_or(std::string(kDefaultReaderBase)) + "/" + final_url;
  auto parsed = Url::parse(reader_url);
  if (!parsed) co_return failed(parsed.error());
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    co_return failed(fmt::format("unsupported URL scheme \"{}\"", parsed->scheme()));
  }
  // The reader is reached through the guard like any page: a reader that
  // redirects elsewhere cannot lead the program into the local network.
  auto asking = guard_.get_following_redirects(std::move(*parsed), kReaderTimeout, std::string(kUserAgent), {},
                                               cancel);
  auto answer = co_await std::move(asking);
  if (!answer) co_return failed(answer.error());
  // Stricter than for the page itself: without this, the reader's own error page would be returned
  // as the page's content.
  if (answer->response.status() < 200 || answer->response.status() > 299) {
    co_return failed(fmt::format("HTTP {}", answer->response.status()));
  }
  auto reading = read_text_body(answer->response, fetch::kPageCap);
  auto text = co_await std::move(reading);
  if (!text) co_return failed(text.error());
  // Only the test trims; the text returned below keeps its outer white space.
  if (core::utf8::trim(*text).empty()) co_return failed("empty reader response");

  Json details = Json::object();
  details["url"] = final_url;
  details["status"] = status;
  details["remoteReader"] = true;
  co_return ToolOutcome::text(header + " \u2014 via the remote reader\n\n" + fetch::truncate_chars(*text))
      .with_details(std::move(details));
}

namespace fetch {

// Steps one scalar value at a time, so the cut never falls inside a UTF-8 sequence and nothing
// past the limit is decoded.
std::string truncate_chars(std::string_view text) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < kMaxChars) {
    core::utf8::decode_next(text, pos);
    ++count;
  }
  // Tests the position, not the count, because both limits can be met together: 40,000 characters
  // come back unchanged, 40,001 lose the last one and gain the note.
  if (pos >= text.size()) return std::string(text);
  return fmt::format("{}\n[content truncated at {} characters]", text.substr(0, pos), kMaxChars);
}

}  // namespace fetch
}  // namespace veltrani::tools
