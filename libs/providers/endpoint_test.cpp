#include "providers/endpoint.h"

#include <gtest/gtest.h>

namespace veltrani::providers {
namespace {

TEST(KeyMayTravelTo, PlainHttpOnlyToLoopbackOrPrivate) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example.com/v1", true},
      {"http://api.example.com/v1", false},
      {"http://127.0.0.1:11434/v1", true},
      {"http://localhost:8080/v1", true},
      {"http://LOCALHOST./v1", true},
      {"http://10.1.2.3/v1", true},
      {"http://172.16.0.9/v1", true},
      {"http://172.32.0.9/v1", false},
      {"http://192.168.1.20:1234/v1", true},
      {"http://8.8.8.8/v1", false},
      {"http://[::1]:8000/v1", true},
      {"http://[fd00::5]/v1", true},
      {"http://[2001:db8::1]/v1", false},
      {"http://[::ffff:192.168.0.1]/v1", true},
      {"http://localhost.evil.com/v1", false},
      {"ftp://127.0.0.1/v1", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(key_may_travel_to(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace veltrani::providers
