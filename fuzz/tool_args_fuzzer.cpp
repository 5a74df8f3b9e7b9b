// A tool call's arguments against its schema (the JSON before the first
// NUL is the schema, the JSON after it the arguments): repair, then
// validation, as the registry runs them.
#include "core/json.h"
#include "fuzz_support.h"
#include "tools/framework/heal.h"
#include "tools/framework/validate.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [schema_text, args_text] = fuzz::split_two(fuzz::as_text(data, size));
  auto schema = core::parse_json(schema_text);
  auto args = core::parse_json(args_text);
  if (!schema || !args) return 0;
  auto healed = tools::heal::heal_arguments(*args, *schema);
  (void)tools::validate::validate_arguments(*schema, healed);
  return 0;
}
