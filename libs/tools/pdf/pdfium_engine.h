// PdfiumEngine: the PdfEngine over the bound PDF library. Only
// pdf::default_engine makes one, after the library bound.
#pragma once

#include "tools/pdf/engine.h"

namespace veltrani::tools {

// Holds no state of its own: each call opens the file anew and closes it before returning, so
// threads can share one instance while their library calls take turns on the lock.
class PdfiumEngine final : public PdfEngine {
  // make_shared needs a public constructor; this private tag keeps outside code from naming the
  // argument it takes.
  struct Private {};

 public:
  explicit PdfiumEngine(Private) {}
  static std::shared_ptr<PdfEngine> make_bound();

  std::string debug() const override { return "PdfiumEngine { _private: () }"; }
  std::expected<void, std::string> probe(const std::filesystem::path& path) const override;
  std::expected<PdfDocInfo, std::string> info(const std::filesystem::path& path) const override;
  std::expected<std::vector<PageText>, std::string> extract_pages(
      const std::filesystem::path& path, std::span<const std::uint32_t> pages) const override;
  std::expected<std::vector<RenderedPage>, std::string> render_pages(const std::filesystem::path& path,
                                                                     std::span<const std::uint32_t> pages,
                                                                     double dpi) const override;
};

}  // namespace veltrani::tools
