// The conversation as the content of the one user message a fresh program
// receives: the learner's single message as it is, or a replay of the
// whole conversation as framed text with images kept in place. Section
// markers carry a random token, so text inside a message that looks like a
// marker is only content.
//
// The prompt is built in one counting pass and one writing pass. An image
// block shares the image part of its message (which it keeps alive) rather
// than copying it, so the line written to the program copies each image
// once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/random.h"
#include "engine/message_list.h"

namespace veltrani::bridge::transcript {

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
struct ImageBlock {
  std::shared_ptr<const engine::ImagePart> image;  // shares its message
  std::string_view media_type() const { return image->media_type; }
  std::string_view data() const { return image->data; }  // base64
  bool operator==(const ImageBlock& o) const { return *image == *o.image; }
};
using Block = std::variant<TextBlock, ImageBlock>;

struct ReplayPrompt {
  std::vector<Block> blocks;
};

// The builder: text accumulates and becomes a block only when an image
// must follow it, or at the end.
class Blocks {
 public:
  explicit Blocks(std::size_t images_to_omit) : images_to_omit_(images_to_omit) {}

  std::string& text() { return text_; }
  void push_image(std::shared_ptr<const engine::ImagePart> image);
  void flush();
  std::vector<Block> take() { return std::move(blocks_); }

 private:
  std::vector<Block> blocks_;
  std::string text_;
  std::size_t images_to_omit_;
};

// Nothing only when the random source fails while the boundary token is
// drawn (the plain form draws none).
std::optional<ReplayPrompt> serialize(const engine::MessageList& messages,
                                      core::RandomSource& random = core::system_random());

}  // namespace veltrani::bridge::transcript
