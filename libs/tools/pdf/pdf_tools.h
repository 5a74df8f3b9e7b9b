// The PDF inspection tools over a job's downloads: pdf_info (per-page
// signals), pdf_extract (texts of chosen pages) and pdf_search (a literal,
// case-insensitive phrase with the lines around it). Paths are confined to
// the job's folder; the PDF work runs on the blocking pool. Their texts are
// capped at 40,000 characters so the model's next request stays within its
// limits.
#pragma once

#include <memory>

#include "tools/framework/tool.h"
#include "tools/pdf/job_context.h"

namespace veltrani::tools {

class PdfInfoTool final : public Tool {
 public:
  explicit PdfInfoTool(std::shared_ptr<const PdfJobContext> ctx) : ctx_(std::move(ctx)) {}
  std::string_view name() const override { return "pdf_info"; }
  std::string description() const override;
  Json input_schema() const override;
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<const PdfJobContext> ctx_;
};

class PdfExtractTool final : public Tool {
 public:
  explicit PdfExtractTool(std::shared_ptr<const PdfJobContext> ctx) : ctx_(std::move(ctx)) {}
  std::string_view name() const override { return "pdf_extract"; }
  std::string description() const override;
  Json input_schema() const override;
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<const PdfJobContext> ctx_;
};

class PdfSearchTool final : public Tool {
 public:
  explicit PdfSearchTool(std::shared_ptr<const PdfJobContext> ctx) : ctx_(std::move(ctx)) {}
  std::string_view name() const override { return "pdf_search"; }
  std::string description() const override;
  Json input_schema() const override;
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<const PdfJobContext> ctx_;
};

// The text and details pdf_info answers for `info` (uncapped).
ToolOutcome pdf_info_outcome(const PdfDocInfo& info);

}  // namespace veltrani::tools
