// The notes import's form: a multipart body whose "files" parts are the
// learner's notes, each read whole and judged by its bytes as the import
// does before any run (PDF, binary, empty or text). Properties: a member is
// a PDF exactly when it starts with "%PDF-"; text is valid UTF-8 and never
// blank; judging the bytes by view and by taking them agrees; a member that
// is already clean UTF-8 (no mark, no controls) keeps its bytes.
#include <memory>

#include "notes/attach_import/attach_import.h"
#include "core/utf8.h"
#include "fuzz_support.h"
#include "platform/http_server/multipart.h"
#include "platform/rt/runtime.h"

using namespace veltrani;
using http::server::BodyError;
namespace ai = notes::attach_import;

namespace {

constexpr std::string_view kBoundary = "vltrnFORM";

class WholeBody final : public http::server::BodyReader {
 public:
  explicit WholeBody(std::string_view body) : body_(body) {}
  rt::Task<std::expected<std::optional<std::string>, BodyError>> next() override {
    if (done_) co_return std::optional<std::string>();
    done_ = true;
    co_return std::optional<std::string>(std::string(body_));
  }

 private:
  std::string_view body_;
  bool done_ = false;
};

std::size_t variant_of(const ai::Sniffed& s) { return s.value.index(); }

void judge(const std::string& bytes) {
  const ai::Sniffed viewed = ai::sniff(bytes);
  const ai::Sniffed taken = ai::sniff_owned(bytes);
  fuzz::check(variant_of(viewed) == variant_of(taken), "judging by view and by taking disagree");
  fuzz::check(std::holds_alternative<ai::Sniffed::Pdf>(viewed.value) == bytes.starts_with("%PDF-"),
              "a PDF not by its head");
  if (const auto* text = std::get_if<ai::Sniffed::Text>(&viewed.value)) {
    fuzz::check(std::get<ai::Sniffed::Text>(taken.value).text == text->text, "judging by view and by taking disagree");
    fuzz::check(core::utf8::is_valid(text->text), "text that is not UTF-8");
    fuzz::check(!ai::blank(text->text), "blank text accepted");
    if (core::utf8::is_valid(bytes) && !bytes.starts_with("\xEF\xBB\xBF")) {
      fuzz::check(text->text == bytes, "clean UTF-8 was changed");
    }
  }
}

rt::Task<void> read_form(std::string_view body) {
  http::server::MultipartReader reader(std::make_shared<WholeBody>(body), std::string(kBoundary));
  for (;;) {
    auto head = co_await reader.next_part();
    if (!head || !*head) co_return;
    const bool file = (*head)->name == "files";
    std::string bytes;
    for (;;) {
      auto piece = co_await reader.read();
      if (!piece) co_return;
      if (!*piece) break;
      bytes += **piece;
    }
    if (file) judge(bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static rt::Runtime runtime(1, 1);
  runtime.block_on(read_form(fuzz::as_text(data, size)));
  return 0;
}
