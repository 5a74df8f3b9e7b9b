// Url::parse, alone or against a base (the part after the first NUL): the
// written form must read back as itself, with the same host.
#include "fuzz_support.h"
#include "tools/web/url.h"

using namespace veltrani;
using tools::Url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [input, base_text] = fuzz::split_two(fuzz::as_text(data, size));
  std::optional<Url> base;
  if (!base_text.empty()) {
    auto b = Url::parse(base_text);
    if (b) base = std::move(*b);
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (!url) return 0;
  auto again = Url::parse(url->href());
  fuzz::check(again.has_value(), "a written URL does not parse");
  fuzz::check(again->href() == url->href(), "a written URL changes when read again");
  fuzz::check(again->host_kind() == url->host_kind() && again->host() == url->host(), "the host reads differently");
  return 0;
}
