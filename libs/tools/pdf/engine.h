// PdfEngine: every read of a PDF's content goes through it (whether a file
// opens, page signals, page texts, rendered pages). Two implementations:
// PdfiumEngine binds the PDF library at run time (pdfium_engine.h);
// StubPdfEngine stands in when it cannot be bound and answers every
// operation with one explanation, so the rest of the system runs and says why.
//
// Engines are immutable, shared (std::shared_ptr) and safe to call from
// several threads. Every operation is synchronous, opens the file, reads it
// and closes it before returning: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrani::tools {

struct PageSignal {
  std::uint32_t page = 0;         // 1-based
  std::uint32_t text_len = 0;     // scalar values of the page's text
  std::uint32_t image_count = 0;  // images among the top-level objects
  double math = 0.0;              // math_density of the text, 4 decimals
  bool operator==(const PageSignal&) const = default;
};

struct PdfDocInfo {
  std::uint32_t page_count = 0;
  // One per page read, in page order; fewer than page_count when a page
  // failed to load.
  std::vector<PageSignal> signals;

  // Mean text_len over the signals (not over page_count), rounded down; 0
  // without signals.
  std::uint64_t mean_text_len() const;
  // Pages with an image or a math density of at least 0.03, in order.
  std::vector<std::uint32_t> flagged_pages() const;
  // "short" below 11 pages, "medium" below 41, else "long".
  std::string_view size_class() const;
};

// (page number, the page's text as extracted).
using PageText = std::pair<std::uint32_t, std::string>;

struct RenderedPage {
  std::string png;  // after canonicalize_png
  std::uint32_t page = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class PdfEngine {
 public:
  virtual ~PdfEngine() = default;

  virtual std::string debug() const = 0;
  // Opens without a password and closes again; the error is the reason
  // the document was refused.
  virtual std::expected<void, std::string> probe(const std::filesystem::path& path) const = 0;
  virtual std::expected<PdfDocInfo, std::string> info(const std::filesystem::path& path) const = 0;
  // Pages in the order asked, duplicates kept, numbers out of range skipped.
  virtual std::expected<std::vector<PageText>, std::string> extract_pages(
      const std::filesystem::path& path, std::span<const std::uint32_t> pages) const = 0;
  virtual std::expected<std::vector<RenderedPage>, std::string> render_pages(
      const std::filesystem::path& path, std::span<const std::uint32_t> pages, double dpi) const = 0;
  // Why PDF support is missing, or none when it works.
  virtual std::optional<std::string> unavailable() const { return std::nullopt; }
};

class StubPdfEngine final : public PdfEngine {
 public:
  StubPdfEngine(std::string cause, std::string message) : cause_(std::move(cause)), message_(std::move(message)) {}

  const std::string& cause() const { return cause_; }
  const std::string& message() const { return message_; }

  std::string debug() const override;
  std::expected<void, std::string> probe(const std::filesystem::path&) const override;
  std::expected<PdfDocInfo, std::string> info(const std::filesystem::path&) const override;
  std::expected<std::vector<PageText>, std::string> extract_pages(const std::filesystem::path&,
                                                                  std::span<const std::uint32_t>) const override;
  std::expected<std::vector<RenderedPage>, std::string> render_pages(const std::filesystem::path&,
                                                                     std::span<const std::uint32_t>,
                                                                     double) const override;
  std::optional<std::string> unavailable() const override { return cause_; }

 private:
  std::string cause_;
  std::string message_;
};

namespace pdf {

// A new engine: PdfiumEngine when the library binds (bound once per
// process), else a StubPdfEngine whose message asks the model to report the
// limitation; the warning is logged on every such call.
std::shared_ptr<PdfEngine> default_engine();

// The stub's explanation for a binding failure with `cause`.
std::string unavailable_message(std::string_view cause);

// One fixed sentence for the learner about a PDF that failed to read; the
// detail goes to the log only.
std::string_view user_facing_error(const PdfEngine& engine, std::string_view file, std::string_view error);

}  // namespace pdf
}  // namespace veltrani::tools
