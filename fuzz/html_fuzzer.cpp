// HTML to Markdown, with and without the readability extractor, over any
// page.
#include "fuzz_support.h"
#include "tools/html/markdown.h"
#include "tools/html/readability.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto page = fuzz::as_text(data, size);
  (void)tools::html::html_to_markdown(page);
  auto article = tools::html::extract_article(page);
  if (article) {
    (void)article->title();
    (void)article->to_markdown([](std::string_view href) { return "https://example.test/" + std::string(href); });
  }
  return 0;
}
