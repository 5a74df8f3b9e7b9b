/*
 * Pins the exact strings and verdicts the command bridge rests on: origin serialisation, grant
 * lookup, URL scopes, and the script text built by the helpers from shim.h. The tests work on
 * plain strings and a Permissions object filled in place, so they open no window and run no page.
 */
#include "platform/webview/permissions.h"

#include <gtest/gtest.h>

#include "platform/webview/shim.h"

namespace veltrani::webview {
namespace {

// The rows cover case folding, default and zero-padded ports, a custom scheme, and addresses whose
// origin is the text "null".
TEST(OriginOf, SerialisesTheOriginAsTheBrowserDoes) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:8700/", "http://127.0.0.1:8700"},
      {"http://127.0.0.1:8700/a/b?x#y", "http://127.0.0.1:8700"},
      {"HTTP://127.0.0.1:8700", "http://127.0.0.1:8700"},
      {"http://localhost:8700/", "http://localhost:8700"},
      {"http://EXAMPLE.com:80/", "http://example.com"},
      {"https://example.com:443/x", "https://example.com"},
      {"https://example.com:8443/x", "https://example.com:8443"},
      {"http://127.0.0.1:08700/", "http://127.0.0.1:8700"},
      {"velverify://localhost/index.html", "velverify://localhost"},
      {"about:blank", "null"},
      {"blob:http://127.0.0.1:8700/uuid", "null"},
      {"data:text/html,hi", "null"},
      {"file:///etc/passwd", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url).value_or("<none>"), c.origin) << c.url;
  // Text that does not parse gives no value at all, which is distinct from the string "null"
  // above.
  EXPECT_FALSE(origin_of("not a url"));
  EXPECT_FALSE(origin_of(""));
}

// Most rows change one part of a call that would otherwise be allowed. The main window asking for
// verify_report gets NotAllowed, since a grant fits its label and origin and the command is known;
// no_such_command is missing from the known list and gets Unknown.
TEST(Permissions, ChecksLabelOriginAndCommandTogether) {
  Permissions p;
  p.set_known({"set_zoom", "verify_report", "plugin:opener|open_url"});
  p.add({"main-remote", "main", "http://127.0.0.1:9", {"set_zoom", "plugin:opener|open_url"}, {"https://*", "http://*"}});
  p.add({"verify", "verify-*", "velverify://localhost", {"verify_report"}, {}});
  struct Case {
    const char* label;
    const char* origin;
    const char* command;
    Verdict verdict;
  } cases[] = {
      {"main", "http://127.0.0.1:9", "set_zoom", Verdict::Allowed},
      {"main", "http://127.0.0.1:9", "verify_report", Verdict::NotAllowed},
      {"main", "http://127.0.0.1:9", "no_such_command", Verdict::Unknown},
      // Another origin in the main window has no grant at all.
      {"main", "http://localhost:9", "set_zoom", Verdict::Unknown},
      {"main", "null", "set_zoom", Verdict::Unknown},
      {"verify-0", "velverify://localhost", "verify_report", Verdict::Allowed},
      {"verify-12", "velverify://localhost", "set_zoom", Verdict::NotAllowed},
      {"verify-0", "http://127.0.0.1:9", "verify_report", Verdict::Unknown},
      {"verify", "velverify://localhost", "verify_report", Verdict::Unknown},
      {"verifying", "velverify://localhost", "verify_report", Verdict::Unknown},
      {"other", "http://127.0.0.1:9", "set_zoom", Verdict::Unknown},
      {"Main", "http://127.0.0.1:9", "set_zoom", Verdict::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.check(c.label, c.origin, c.command), c.verdict) << c.label << " " << c.origin << " " << c.command;
  }
  // Scopes come back in the order the grant lists them, and the same label under another origin
  // gets none.
  EXPECT_EQ(p.scopes("main", "http://127.0.0.1:9", "plugin:opener|open_url"),
            (std::vector<std::string>{"https://*", "http://*"}));
  EXPECT_TRUE(p.scopes("main", "http://localhost:9", "plugin:opener|open_url").empty());
}

TEST(Permissions, UrlScopesMatchByPrefixOnly) {
  EXPECT_TRUE(Permissions::url_matches("https://*", "https://example.com/"));
  EXPECT_TRUE(Permissions::url_matches("http://*", "http://x"));
  EXPECT_FALSE(Permissions::url_matches("https://*", "HTTPS://example.com/"));
  EXPECT_FALSE(Permissions::url_matches("https://*", "mailto:someone@example.com"));
  EXPECT_FALSE(Permissions::url_matches("https://*", "tel:123"));
  EXPECT_FALSE(Permissions::url_matches("http://*", "javascript:alert(1)"));
}

// Escaping "<" keeps a value holding "</script>" from ending the element around it. U+2028 and
// U+2029 are escaped because older JavaScript treats them as line ends inside a string literal,
// while other UTF-8 such as \xC3\xA9 passes through unchanged. The inputs are split after \xA8
// because a following "b" would be read as another hex digit of the escape.
TEST(JsString, IsAJsonStringSafeInsideAScriptElement) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"</script>", "\"\\u003c/script>\""},
      {"line\nbreak\ttab\x01", "\"line\\nbreak\\ttab\\u0001\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "\"a\\u2028b\\u2029c\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string(c.in), c.out) << c.in;
}

// The nonce must replace its placeholder as a quoted constant, in a script that opens with an
// arrow function, so the constant is not a global of the page.
TEST(BridgeScript, CarriesTheNonceOnlyInsideItsClosure) {
  std::string script = bridge_script("0123abcd");
  EXPECT_NE(script.find("const nonce = \"0123abcd\";"), std::string::npos);
  EXPECT_EQ(script.find("@NONCE@"), std::string::npos);
  EXPECT_TRUE(script.starts_with("(() => {"));
  // The event name is quoted while the payload goes in as raw JSON, so callers must pass valid
  // JSON. The leading && makes the script do nothing in a page that lacks the bridge object.
  EXPECT_EQ(emit_script("veltrani://drag", "{\"kind\":\"over\"}"),
            "window.__VELTRANI_IPC__ && window.__VELTRANI_IPC__.__emit(\"veltrani://drag\", {\"kind\":\"over\"});");
}

}  // namespace
}  // namespace veltrani::webview
