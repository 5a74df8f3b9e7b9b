// A PdfEngine for what a real file cannot give: exact page texts of a
// chosen length, a page the renderer skips, a call that throws. It records
// the resolutions it was asked to render at.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/pdf/engine.h"
#include "tools/pdf/page_text.h"

namespace veltrani::agents::subagents::testing {

// The interface's methods are const, so the log of resolutions is mutable and has its own mutex.
// `text`, `unrenderable` and `throws` are read without that lock: set them before other threads
// use the engine.
class FakePdfEngine final : public tools::PdfEngine {
 public:
  explicit FakePdfEngine(std::uint32_t pages) : pages_(pages) {}

  // Called anew by both `info` and `extract_pages`, so it should give the same text for the same
  // page, or the two will disagree.
  std::function<std::string(std::uint32_t)> text = [](std::uint32_t p) { return fmt::format("text of page {}", p); };
  std::set<std::uint32_t> unrenderable;
  std::optional<std::string> throws;  // every call throws this

  std::vector<double> dpis() const {
    std::lock_guard lock(mu_);
    return dpis_;
  }

  std::string debug() const override { return "FakePdfEngine"; }
  std::expected<void, std::string> probe(const std::filesystem::path&) const override {
    fail_if_asked();
    return {};
  }
  std::expected<tools::PdfDocInfo, std::string> info(const std::filesystem::path&) const override {
    fail_if_asked();
    tools::PdfDocInfo info;
    info.page_count = pages_;
    for (std::uint32_t p = 1; p <= pages_; ++p) {
      const std::string t = text(p);
      // The count is in bytes: "text of page 1" counts as 14, and a non-ASCII letter counts more
      // than once.
      info.signals.push_back({p, static_cast<std::uint32_t>(t.size()), 0, tools::math_density(t)});
    }
    return info;
  }
  std::expected<std::vector<tools::PageText>, std::string> extract_pages(
      const std::filesystem::path&, std::span<const std::uint32_t> pages) const override {
    fail_if_asked();
    std::vector<tools::PageText> out;
    for (auto p : pages) {
      // Pages are numbered from 1 and strays are dropped without an error: of 0, 2 and 4 in a
      // three-page document, only 2 comes back.
      if (p >= 1 && p <= pages_) out.emplace_back(p, text(p));
    }
    return out;
  }
  std::expected<std::vector<tools::RenderedPage>, std::string> render_pages(const std::filesystem::path&,
                                                                            std::span<const std::uint32_t> pages,
                                                                            double dpi) const override {
    fail_if_asked();
    {
      std::lock_guard lock(mu_);
      // Logged once per call, before any page is skipped; a call that throws logs nothing.
      dpis_.push_back(dpi);
    }
    std::vector<tools::RenderedPage> out;
    for (auto p : pages) {
      // A skipped page leaves no gap, so match results by page number, not by position.
      if (p < 1 || p > pages_ || unrenderable.contains(p)) continue;
      out.push_back({fmt::format("png of page {}", p), p, 1, 1});
    }
    return out;
  }

 private:
  void fail_if_asked() const {
    if (throws) throw std::runtime_error(*throws);
  }

  std::uint32_t pages_;
  mutable std::mutex mu_;
  mutable std::vector<double> dpis_;
};

}  // namespace veltrani::agents::subagents::testing
