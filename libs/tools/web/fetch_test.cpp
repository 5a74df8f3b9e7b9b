/*
 * Runs WebFetchTool against two fake sites, one serving pages and one acting as the remote reader,
 * and compares complete messages and dumped details. The fixture's tool reads its settings through
 * a callback, so a test can turn the reader on after the tool is built. Its guard admits loopback,
 * which the fake sites need, but still blocks private addresses, so refusals can be tested with
 * the same tool. The final test calls truncate_chars directly, without a server.
 */
#include "tools/web/fetch.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "fakes/web_site.h"
#include "platform/rt/runtime.h"

namespace veltrani::tools {
namespace {

using fakes::Page;

// An empty content_type adds no header, which is how the tests reach the check on the body's first
// character.
Page typed(std::string content_type, std::string body) {
  Page p;
  if (!content_type.empty()) p.headers = {{"Content-Type", std::move(content_type)}};
  p.body = std::move(body);
  return p;
}

// An HTML page whose readable text is exactly `chars` characters.
std::string page_with_text(std::size_t chars) {
  // Builds nine-letter words: a space goes in whenever the size so far ends in 9, a letter
  // otherwise.
  std::string text;
  while (text.size() < chars) text += text.size() % 10 == 9 ? ' ' : 'w';
  // A length that is a multiple of ten, such as 200, would end in a space and count as 199 once
  // trimmed. `chars` must be at least 1, since back() needs a non-empty string.
  if (text.back() == ' ') text.back() = 'w';
  return "<html><head><title>t</title></head><body><div><p>" + text + "</p></div></body></html>";
}

// Order of members matters: the tool's callback captures `this` and reads mu and settings, so both
// are declared before the tool and outlive it.
class FetchTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 1};
  fakes::WebSite site;
  fakes::WebSite reader{"127.0.0.1"};
  std::mutex mu;
  WebFetchSettings settings;
  // May run on another thread than the test's, hence the lock and the returned copy.
  WebFetchTool tool{[this] {
                      std::lock_guard lock(mu);
                      return settings;
                    },
                    HostGuard(true)};

  std::string url(std::string_view path) { return site.base_url() + std::string(path); }
  ToolOutcome fetch(const std::string& target) {
    return runtime.block_on(tool.execute(Json{{"url", target}}, ToolContext{}));
  }
  static std::string text(const ToolOutcome& o) { return std::get<ToolContent::Text>(o.content.value).text; }
  void reader_on() {
    std::lock_guard lock(mu);
    settings.remote_reader = true;
    settings.reader_base_url = reader.base_url();
  }
};

TEST_F(FetchTest, ArgumentErrors) {
  // In order: key missing, wrong type, unparsable text, wrong scheme, private address. The scheme
  // is reported as "ftp" while the quoted input keeps its capitals.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "invalid URL: "},
      {Json{{"url", 5}}, "invalid URL: "},
      {Json{{"url", "not a url"}}, "invalid URL: not a url"},
      {Json{{"url", "FTP://files.test/x"}},
       "unsupported URL scheme \"ftp\" in FTP://files.test/x \u2014 only http and https work"},
      {Json{{"url", "http://10.0.0.1/"}},
       "refusing to fetch http://10.0.0.1/: the host address 10.0.0.1 is non-public (private (RFC 1918))"},
  };
  for (const auto& [args, error] : cases) {
    auto out = runtime.block_on(tool.execute(args, ToolContext{}));
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(text(out), error);
    EXPECT_TRUE(out.details.is_null());
  }
}

TEST_F(FetchTest, TextPassesThroughAndHtmlIsDetected) {
  site.set("/plain", typed("text/plain; charset=utf-8", "just text\nline two"));
  // The leading white space exercises the trim before the '<' test, and 300 characters clear the
  // 200 needed, so the reader, which is off here, is not considered.
  site.set("/untyped-html", typed("", "  \n <html><body>" + page_with_text(300) + "</body></html>"));
  site.set("/untyped-text", typed("", "x < y"));
  site.set("/bad-utf8", typed("text/plain", "ok \xFF\xFE end"));

  auto plain = fetch(url("/plain"));
  EXPECT_FALSE(plain.is_error);
  EXPECT_EQ(text(plain), fmt::format("Source: {} (HTTP 200)\n\njust text\nline two", url("/plain")));
  // The expected string has the keys in the order execute sets them, so this pins their order as
  // well as their values.
  EXPECT_EQ(plain.details.dump(),
            fmt::format(R"({{"url":"{}","status":200,"contentType":"text/plain; charset=utf-8"}})", url("/plain")));

  auto html = fetch(url("/untyped-html"));
  EXPECT_EQ(html.details["extracted"], true) << text(html);

  auto untyped = fetch(url("/untyped-text"));
  EXPECT_EQ(text(untyped), fmt::format("Source: {} (HTTP 200)\n\nx < y", url("/untyped-text")));
  EXPECT_EQ(untyped.details["contentType"], "");

  // Neither FF nor FE can occur in valid UTF-8, so each gets a replacement character of its own.
  EXPECT_EQ(text(fetch(url("/bad-utf8"))),
            fmt::format("Source: {} (HTTP 200)\n\nok \uFFFD\uFFFD end", url("/bad-utf8")));
}

TEST_F(FetchTest, ReadableHtmlBecomesMarkdown) {
  // Covers three things at once: the navigation is dropped, '/more' becomes absolute, and status
  // 404 does not turn a readable page into an error.
  site.set("/article", fakes::html_page("<html><body><nav><a href='/'>Home</a></nav><article><h1>Title</h1>"
                                        "<p>" + std::string(250, 'z') + " <a href='/more'>more</a></p>"
                                        "</article></body></html>", 404));
  auto out = fetch(url("/article"));
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(text(out), fmt::format("Source: {} (HTTP 404)\n\n# Title\n\n{} [more]({})", url("/article"),
                                   std::string(250, 'z'), url("/more")));
  EXPECT_EQ(out.details.dump(), fmt::format(R"({{"url":"{}","status":404,"extracted":true}})", url("/article")));
}

TEST_F(FetchTest, TooLittleTextGoesToTheFallback) {
  // One page on each side of kMinExtracted. With the reader off, 199 characters end in the error
  // that names the setting.
  site.set("/199", fakes::html_page(page_with_text(199)));
  site.set("/200", fakes::html_page(page_with_text(200)));
  auto short_page = fetch(url("/199"));
  EXPECT_TRUE(short_page.is_error);
  EXPECT_EQ(text(short_page),
            fmt::format("could not extract readable content from {} \u2014 the page may be JavaScript-rendered. "
                        "The remote reader fallback is off (agent.remoteReader); turning it on would let "
                        "web_fetch send this URL to a remote reader service.",
                        url("/199")));
  auto enough = fetch(url("/200"));
  EXPECT_FALSE(enough.is_error) << text(enough);
  EXPECT_EQ(enough.details["extracted"], true);
}

TEST_F(FetchTest, RemoteReader) {
  reader_on();
  // An empty div and a script leave nothing to extract, so the fetch moves on to the reader.
  site.set("/app", fakes::html_page("<html><body><div id=app></div><script>boot()</script></body></html>"));
  const std::string app = url("/app");
  // The path is a slash plus the complete page URL, as remote_reader joins them. The spaces and
  // newline around the text show that it is returned untrimmed.
  reader.set("/" + app, typed("text/plain", "  Rendered text of the app.\n"));

  auto out = fetch(app);
  EXPECT_FALSE(out.is_error) << text(out);
  EXPECT_EQ(text(out), fmt::format("Source: {} (HTTP 200) \u2014 via the remote reader\n\n  Rendered text of the "
                                   "app.\n", app));
  EXPECT_EQ(out.details.dump(), fmt::format(R"({{"url":"{}","status":200,"remoteReader":true}})", app));
  ASSERT_EQ(reader.requests().size(), 1u);
  EXPECT_EQ(reader.requests()[0].target, "/" + app);

  // Replaces the reader's answer and fetches again, so each case depends only on the page it
  // passes in.
  auto reason_for = [&](Page answer) {
    reader.set("/" + app, std::move(answer));
    auto o = fetch(app);
    EXPECT_TRUE(o.is_error);
    return text(o);
  };
  auto failure = [&](std::string_view reason) {
    return fmt::format("could not extract readable content from {}, and the remote reader also failed ({}) "
                       "\u2014 the page may be JavaScript-rendered.", app, reason);
  };
  EXPECT_EQ(reason_for(typed("text/plain", " \n\t ")), failure("empty reader response"));
  Page broken = typed("text/plain", "oops");
  broken.status = 500;
  EXPECT_EQ(reason_for(broken), failure("HTTP 500"));
  // One byte over the cap with no declared length, so the excess shows only while reading. The
  // reader path has its own wording for this, different from the page's.
  Page huge = typed("text/plain", std::string(fetch::kPageCap + 1, 'r'));
  huge.declare_length = false;
  EXPECT_EQ(reason_for(huge), failure("the response is larger than the 5 MB cap"));
  // A reader that redirects into the local network is stopped by the guard.
  reader.set("/" + app, fakes::redirect_page(302, "http://192.168.1.1/admin"));
  EXPECT_EQ(text(fetch(app)),
            failure("refusing to fetch http://192.168.1.1/admin: the host address 192.168.1.1 is non-public "
                    "(private (RFC 1918))"));
}

TEST_F(FetchTest, ContentTypes) {
  // The redirect proves that the message and the details name /doc, the final URL, and not the one
  // asked for.
  site.set("/to-pdf", fakes::redirect_page(302, "/doc"));
  site.set("/doc", typed("application/pdf", "%PDF-1.4"));
  auto pdf = fetch(url("/to-pdf"));
  EXPECT_FALSE(pdf.is_error);
  EXPECT_EQ(text(pdf), fmt::format("{} serves a PDF. Call web_fetch_pdf with this URL to download and read it.",
                                   url("/doc")));
  EXPECT_EQ(pdf.details.dump(), fmt::format(R"({{"url":"{}","pdf":true}})", url("/doc")));

  // The capitals need the lowering in content_type_of, and the "; x=1" needs a match that ignores
  // what follows the type.
  for (const char* type : {"IMAGE/PNG", "audio/mpeg", "video/mp4", "application/zip",
                           "application/octet-stream; x=1"}) {
    site.set("/media", typed(type, "bytes"));
    auto out = fetch(url("/media"));
    std::string lower(type);
    // Taking unsigned char keeps the argument within the range tolower is defined for.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(text(out), fmt::format("unsupported content type \"{}\" at {}", lower, url("/media")));
  }
}

TEST_F(FetchTest, PageCap) {
  const std::string cap_error = fmt::format("{} is larger than the 5 MB page cap", url("/big"));
  // The body is five bytes long and only the claimed length is too big, so the refusal must come
  // from the header check.
  Page declared = typed("text/plain", "small");
  declared.claimed_length = fetch::kPageCap + 1;
  site.set("/big", declared);
  EXPECT_EQ(text(fetch(url("/big"))), cap_error);

  // The same message by the other route: nothing is declared, so read_capped has to report the
  // excess.
  Page undeclared = typed("text/plain", std::string(fetch::kPageCap + 1, 'b'));
  undeclared.declare_length = false;
  site.set("/big", undeclared);
  EXPECT_EQ(text(fetch(url("/big"))), cap_error);

  // Exactly 5,242,880 bytes are accepted; the text is then cut by characters, not refused.
  Page exact = typed("text/plain", std::string(fetch::kPageCap, 'b'));
  exact.declare_length = false;
  site.set("/big", exact);
  auto out = fetch(url("/big"));
  EXPECT_FALSE(out.is_error);
  EXPECT_TRUE(text(out).ends_with("\n[content truncated at 40000 characters]"));
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  std::string exact, over;
  // Each step adds one two-byte character, so `exact` is 80,000 bytes but 40,000 characters, and a
  // limit counted in bytes would cut it.
  for (int i = 0; i < 40'000; ++i) exact += "\xC3\xA9";
  over = exact + "x";
  EXPECT_EQ(fetch::truncate_chars(exact), exact);
  EXPECT_EQ(fetch::truncate_chars(over), exact + "\n[content truncated at 40000 characters]");
  EXPECT_EQ(fetch::truncate_chars(""), "");
}

}  // namespace
}  // namespace veltrani::tools
