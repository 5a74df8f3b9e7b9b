// "chatgpt-credentials.json" as the ChatGPT account reads it at start: any
// bytes through the JSON reader and the strict record reader, and the
// store's split of the token members from the rest (the keyring's part).
// Properties: a record that reads also validates and writes; what it writes
// reads back as the same record, from its value and from its text; the
// split takes at most the three token members and leaves none behind.
#include "core/json.h"
#include "fuzz_support.h"
#include "providers/chatgpt/record.h"
#include "store/secrets/chatgpt_credentials.h"

using namespace veltrani;
using providers::chatgpt::CredentialRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = core::parse_json(fuzz::as_text(data, size));
  if (!doc) return 0;

  core::Json split = *doc;
  const core::Json taken = store::credentials::take_token_secrets(split);
  fuzz::check(taken.is_object() && taken.size() <= 3, "more than the three token members were taken");
  fuzz::check(store::credentials::take_token_secrets(split).empty(), "tokens were left behind by their split");

  auto record = CredentialRecord::from_value(*doc);
  if (!record) {
    fuzz::check(!record.error().empty(), "a refusal without its reason");
    return 0;
  }
  fuzz::check(record->validate().has_value(), "a record read that does not validate");
  auto written = record->to_value();
  fuzz::check(written.has_value(), "a record read that cannot be written");
  auto reread = CredentialRecord::from_value(*written);
  fuzz::check(reread.has_value(), "a written record does not read back");
  fuzz::check(*reread == *record, "a written record reads back as another");
  auto text = core::dump_compact(*written);
  fuzz::check(text.has_value(), "a written record has no text");
  auto from_text = core::parse_json(*text);
  fuzz::check(from_text.has_value() && CredentialRecord::from_value(*from_text) == record,
              "a record's text reads back as another");
  return 0;
}
