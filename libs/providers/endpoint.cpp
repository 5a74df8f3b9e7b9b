#include "providers/endpoint.h"

#include <array>
#include <cstdint>

#include <boost/url/parse.hpp>

namespace veltrani::providers {
namespace {

bool private_v4(const std::array<unsigned char, 4>& a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool private_v6(const std::array<unsigned char, 16>& a) {
  static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kLoopback) return true;
  if ((a[0] & 0xFE) == 0xFC) return true;                 // unique local fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
  bool mapped = a[10] == 0xFF && a[11] == 0xFF;
  for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  return mapped && private_v4({a[12], a[13], a[14], a[15]});
}

}  // namespace

bool key_may_travel_to(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  if (scheme == boost::urls::scheme::https) return true;
  if (scheme != boost::urls::scheme::http) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: return private_v4(parsed->host_ipv4_address().to_bytes());
    case boost::urls::host_type::ipv6: return private_v6(parsed->host_ipv6_address().to_bytes());
    case boost::urls::host_type::name: {
      std::string host = parsed->encoded_host().decode();
      for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (host.ends_with('.')) host.pop_back();
      return host == "localhost" || host.ends_with(".localhost");
    }
    default: return false;
  }
}

}  // namespace veltrani::providers
