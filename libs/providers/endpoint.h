// Where a configured endpoint may be sent a key: over https anywhere; over
// plain http only to this machine or the private network, where nobody on
// the way can read it. An address literal (or "localhost") is judged as it
// stands; a name is resolved, every address it gives must be loopback or
// private, and the request is then pinned to those addresses so that a
// second lookup cannot lead elsewhere.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "providers/error.h"

namespace veltrani::providers {

struct KeyRoute {
  enum class Kind { Direct, Refused, ResolveFirst };
  Kind kind = Kind::Refused;
  std::string host{};  // for ResolveFirst
  std::uint16_t port = 0;
};

KeyRoute key_route(std::string_view url);

// True for loopback, private and link-local IPv4 and IPv6 address texts.
bool is_private_address(std::string_view numeric);

// The addresses of `host` when every one is loopback or private; the
// refusal otherwise (or when it does not resolve). Cancellation gives the
// aborted error.
rt::Task<std::expected<std::vector<std::string>, ProviderError>> resolve_private(std::string host,
                                                                                 rt::CancellationToken cancel);

// The refusal shown when a key would cross the open network in clear text.
ProviderError plain_http_key_refused();

}  // namespace veltrani::providers
