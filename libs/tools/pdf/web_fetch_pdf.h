// web_fetch_pdf: downloads one PDF through the address guard into the job's
// folder (at most 25 MiB, a new file created exclusively, links refused),
// checks that the engine opens it and answers with a short triage: path,
// pages, size class, mean text per page, math- or image-heavy pages.
#pragma once

#include <memory>

#include "tools/framework/tool.h"
#include "tools/pdf/job_context.h"

namespace veltrani::tools {

class WebFetchPdfTool final : public Tool {
 public:
  explicit WebFetchPdfTool(std::shared_ptr<const PdfJobContext> ctx) : ctx_(std::move(ctx)) {}

  std::string_view name() const override { return "web_fetch_pdf"; }
  std::string description() const override;
  Json input_schema() const override;
  std::chrono::milliseconds timeout() const override { return std::chrono::seconds(75); }
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<const PdfJobContext> ctx_;
};

}  // namespace veltrani::tools
