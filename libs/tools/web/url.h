// Absolute URLs as browsers read them: parsing, resolving a reference
// against a base, and the normalised written form (lower-case scheme and
// host, default port dropped, dot segments removed, unsafe bytes
// percent-encoded).
//
// Hosts of http(s) URLs are classified as they are parsed: a bracketed IPv6
// literal, an IPv4 literal in any numeric form a browser accepts ("127.1",
// "0x7f.0.0.1", "2130706433"), or a domain name (lower case, international
// names in their ASCII form). A literal is stored as its address, so nothing
// downstream can read a numeric host two different ways.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrani::tools {

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque };

struct Ipv6Bytes {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Ipv6Bytes&) const = default;
};

class Url {
 public:
  // Parses `input` as an absolute URL, or as a reference resolved against
  // `base` when one is given. The error is a short reason ("relative URL
  // without a base", "invalid port number", ...).
  static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  // The normalised written form.
  const std::string& href() const { return href_; }

  const std::string& scheme() const { return scheme_; }
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::None; }
  // Domain names in lower case, IPv6 in brackets, empty without a host.
  const std::string& host() const { return host_; }
  std::uint32_t ipv4() const { return ipv4_; }  // for HostKind::Ipv4
  const Ipv6Bytes& ipv6() const { return ipv6_; }  // for HostKind::Ipv6
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else 80 for http and 443 for https (0 otherwise).
  std::uint16_t port_or_default() const;
  // Percent-encoded as written; empty when the URL names none.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // Replaces the query ("" keeps an empty "?"; none removes it). The text
  // must already be encoded.
  void set_query(std::optional<std::string> query);
  // Replaces the path of a URL whose path is not opaque. The text must
  // already be encoded.
  void set_path(std::string path);
  // A path that is no list of segments ("mailto:a@b.test"): nothing can be
  // appended to it.
  bool has_opaque_path() const { return opaque_path_; }

  bool operator==(const Url& o) const { return href_ == o.href_; }

 private:
  // file: URLs keep a host between exactly two slashes ("localhost" means
  // none) and read Windows drive letters as the path's root.
  static std::expected<Url, std::string> parse_file(std::string_view rest, const Url* base);
  void rebuild();

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::uint32_t ipv4_ = 0;
  Ipv6Bytes ipv6_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Dotted decimal.
std::string format_ipv4(std::uint32_t address);
// Lower-case hex groups, the first longest run of two or more zero groups
// shortened to "::". With `mapped_dotted`, an IPv4-mapped address is written
// "::ffff:a.b.c.d" (the usual text form of an address); without it, as a
// URL host is written ("::ffff:a00:1").
std::string format_ipv6(const Ipv6Bytes& address, bool mapped_dotted);

namespace form {
// application/x-www-form-urlencoded: spaces become "+", bytes outside
// A-Z a-z 0-9 * - . _ become %XX.
std::string encode(std::string_view text);
// Name/value pairs of a form-encoded text, "+" and %XX decoded, invalid
// UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> decode(std::string_view text);
}  // namespace form

}  // namespace veltrani::tools
