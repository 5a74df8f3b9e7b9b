// The read tool: one attached file as a window of text lines with a note on
// how to continue, an image part for images (when the model accepts images
// and the image is small enough to send), or a sentence for PDFs and other
// binary files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/framework/tool.h"
#include "tools/fs/fs_config.h"

namespace veltrani::tools {

enum class ImageHandling { Attach, Omit };

// Images above this many bytes are refused with a sentence: base64 makes
// them larger than providers accept per image (5 MiB encoded).
inline constexpr std::size_t kMaxImageBytes = 3 * 1024 * 1024 + 768 * 1024;
inline constexpr std::size_t kReadMaxLines = 2000;

// "image/jpeg", "image/png", "image/gif", "image/webp", "image/bmp" by magic
// bytes, or none.
std::optional<std::string_view> detect_image(std::string_view head);

struct ReadRequest {
  std::string display;  // the path as the model gave it
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  ImageHandling image_handling = ImageHandling::Attach;
  bool pdf_reader_enabled = false;
};

// The blocking part of the tool.
ToolOutcome read_file(const ResolvedPath& path, const ReadRequest& request);

class ReadTool : public Tool {
 public:
  ReadTool(std::shared_ptr<const FsConfig> fs, ImageHandling image_handling, bool pdf_reader_enabled)
      : fs_(std::move(fs)), image_handling_(image_handling), pdf_reader_enabled_(pdf_reader_enabled) {}

  std::string_view name() const override { return "read"; }
  std::string description() const override;
  Json input_schema() const override;
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<const FsConfig> fs_;
  ImageHandling image_handling_;
  bool pdf_reader_enabled_;
};

}  // namespace veltrani::tools
