// "chatgpt-credentials.json" as the ChatGPT account reads it at start: any
// bytes through the JSON reader and the strict record reader, and the
// store's split of the token members from the rest (the keyring's part).
// Properties: a record that reads also validates and writes; what it writes
// reads back as the same record, from its value and from its text; the
// split takes only the three token members (a repeated one with every
// occurrence), leaves none behind, and loses no member.
#include <string>

#include "core/json.h"
#include "fuzz_support.h"
#include "providers/chatgpt/record.h"
#include "store/secrets/chatgpt_credentials.h"

using namespace veltrani;
using providers::chatgpt::CredentialRecord;

namespace {

// How many members the record's "/account/tokens" object has (0 without one).
std::size_t token_object_size(const core::Json& record) {
  if (!record.is_object()) return 0;
  auto account = record.find("account");
  if (account == record.end() || !account->is_object()) return 0;
  auto tokens = account->find("tokens");
  return tokens != account->end() && tokens->is_object() ? tokens->size() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = core::parse_json(fuzz::as_text(data, size));
  if (!doc) return 0;

  core::Json split = *doc;
  const core::Json taken = store::credentials::take_token_secrets(split);
  fuzz::check(taken.is_object(), "the split gave no object");
  for (const auto& member : taken.get_ref<const core::Json::object_t&>()) {
    const std::string& key = member.first;
    fuzz::check(key == "idToken" || key == "accessToken" || key == "refreshToken",
                "the split took a member that is not a token");
  }
  fuzz::check(token_object_size(split) + taken.size() == token_object_size(*doc), "the split lost a member");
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
