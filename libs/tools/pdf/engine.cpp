/*
 * Sums up page signals for callers, implements the engine that only explains why PDFs cannot be
 * read, and picks the engine to use. default_engine tries the library binding first; on failure it
 * logs the cause and hands it to a stub, together with a longer message. The stub's read
 * operations return that message without touching the file, while unavailable() gives the bare
 * cause, by which user_facing_error tells a missing library from a bad file.
 */
#include "tools/pdf/engine.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "tools/pdf/pdfium_engine.h"
#include "tools/pdf/pdfium_loader.h"

namespace veltrani::tools {

constexpr std::string_view kLogTarget = "veltrani_tools::pdf";

std::uint64_t PdfDocInfo::mean_text_len() const {
  if (signals.empty()) return 0;
  // 64 bits wide, so adding many 32-bit lengths does not overflow. Lengths 10, 20 and 25 give 55 /
  // 3 = 18.
  std::uint64_t sum = 0;
  for (const auto& s : signals) sum += s.text_len;
  return sum / signals.size();
}

std::vector<std::uint32_t> PdfDocInfo::flagged_pages() const {
  std::vector<std::uint32_t> pages;
  for (const auto& s : signals) {
    // Either sign is enough. Without images, 0.03 is flagged and 0.0299 is not. A page that failed
    // to load has no signal and cannot appear.
    if (s.image_count > 0 || s.math >= 0.03) pages.push_back(s.page);
  }
  return pages;
}

std::string_view PdfDocInfo::size_class() const {
  // Uses page_count, so pages that failed to load count too: 10 is short, 11 and 40 are medium, 41
  // is long.
  if (page_count < 11) return "short";
  if (page_count < 41) return "medium";
  return "long";
}

std::string StubPdfEngine::debug() const {
  // Doubled braces print as single ones; {:?} quotes and escapes both strings.
  return fmt::format("StubPdfEngine {{ cause: {:?}, message: {:?} }}", cause_, message_);
}

std::expected<void, std::string> StubPdfEngine::probe(const std::filesystem::path&) const {
  return std::unexpected(message_);
}

std::expected<PdfDocInfo, std::string> StubPdfEngine::info(const std::filesystem::path&) const {
  return std::unexpected(message_);
}

std::expected<std::vector<PageText>, std::string> StubPdfEngine::extract_pages(
    const std::filesystem::path&, std::span<const std::uint32_t>) const {
  return std::unexpected(message_);
}

std::expected<std::vector<RenderedPage>, std::string> StubPdfEngine::render_pages(const std::filesystem::path&,
                                                                                  std::span<const std::uint32_t>,
                                                                                  double) const {
  return std::unexpected(message_);
}

namespace pdf {

std::string unavailable_message(std::string_view cause) {
  return fmt::format(
      "PDF support is unavailable: the pdfium library could not be loaded ({}). Reading this PDF needs the bundled "
      "pdfium; report this limitation instead of retrying.",
      cause);
}

std::shared_ptr<PdfEngine> default_engine() {
  const auto& bound = init_bindings();
  if (bound) return PdfiumEngine::make_bound();
  logging::warn(kLogTarget, "PDF support unavailable: pdfium could not be loaded", {{"cause", bound.error()}});
  return std::make_shared<StubPdfEngine>(bound.error(), unavailable_message(bound.error()));
}

std::string_view user_facing_error(const PdfEngine& engine, std::string_view file, std::string_view error) {
  // Checked before the error, because a stub fails for every file and the file should not get the
  // blame. The returned views point at literals, so they outlive the call.
  if (auto cause = engine.unavailable()) {
    logging::warn(kLogTarget, "PDF support unavailable: pdfium could not be loaded",
                  {{"file", file}, {"cause", *cause}});
    return "Veltrani couldn't open PDFs on this computer.";
  }
  logging::warn(kLogTarget, "PDF could not be read", {{"file", file}, {"error", error}});
  return "Veltrani couldn't read this PDF. It may be damaged or password-protected.";
}

}  // namespace pdf
}  // namespace veltrani::tools
