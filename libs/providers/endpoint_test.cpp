/*
 * Checks the verdict for each kind of URL, then the lookup step. The first test needs no resolver
 * because key_route works on text alone; the second drives the resolve_private coroutine to its
 * end on a small runtime.
 */
#include "providers/endpoint.h"

#include <gtest/gtest.h>

#include "platform/rt/runtime.h"

namespace veltrani::providers {
namespace {

// The rows sit on the edges of the rules: 172.16 is inside the private range and 172.32 just past
// it, and ftp to loopback is refused because the scheme is judged before the host.
TEST(KeyRouteTest, PlainHttpOnlyToLoopbackOrPrivate) {
  using Kind = KeyRoute::Kind;
  struct Case {
    const char* url;
    Kind kind;
  } cases[] = {
      {"https://api.example.com/v1", Kind::Direct},
      {"http://api.example.com/v1", Kind::ResolveFirst},
      {"http://127.0.0.1:11434/v1", Kind::Direct},
      {"http://localhost:8080/v1", Kind::Direct},
      {"http://LOCALHOST./v1", Kind::Direct},
      {"http://10.1.2.3/v1", Kind::Direct},
      {"http://172.16.0.9/v1", Kind::Direct},
      {"http://172.32.0.9/v1", Kind::Refused},
      {"http://192.168.1.20:1234/v1", Kind::Direct},
      {"http://8.8.8.8/v1", Kind::Refused},
      {"http://[::1]:8000/v1", Kind::Direct},
      {"http://[fd00::5]/v1", Kind::Direct},
      {"http://[2001:db8::1]/v1", Kind::Refused},
      {"http://[::ffff:192.168.0.1]/v1", Kind::Direct},
      {"http://[::ffff:8.8.8.8]/v1", Kind::Refused},
      {"http://localhost.evil.com/v1", Kind::ResolveFirst},
      {"ftp://127.0.0.1/v1", Kind::Refused},
      {"not a url", Kind::Refused},
  };
  for (const auto& c : cases) EXPECT_EQ(key_route(c.url).kind, c.kind) << c.url;
  // A route to resolve must carry the lowercased host and the URL's own port.
  const auto named = key_route("http://Models.LAN:8080/v1");
  EXPECT_EQ(named.host, "models.lan");
  EXPECT_EQ(named.port, 8080);
}

TEST(KeyRouteTest, NamesMustResolveToPrivateAddressesOnly) {
  EXPECT_TRUE(is_private_address("fe80::1%eth0"));
  EXPECT_FALSE(is_private_address("203.0.113.9"));
  rt::Runtime runtime{1, 1};
  // "localhost" resolves through the hosts file, never the network.
  auto local = runtime.block_on(resolve_private("localhost", rt::CancellationToken{}));
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(local->empty());
  // Cancelled before the call, so the aborted error must win over a lookup that would succeed.
  rt::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(runtime.block_on(resolve_private("localhost", cancelled)).error(), ProviderError::aborted());
}

}  // namespace
}  // namespace veltrani::providers
