/*
 * Builds what a tool call returns. The factories start with null details, and the rvalue-qualified
 * methods rework that temporary and move it on, so calls chain as
 * ToolOutcome::text(...).with_images(...).with_details(...). The error flag set by a factory
 * survives both steps.
 */
#include "tools/framework/tool.h"

#include <utility>

namespace veltrani::tools {

ToolOutcome ToolOutcome::text(std::string text) {
  return ToolOutcome{ToolContent{ToolContent::Text{std::move(text)}}, nullptr, false};
}

ToolOutcome ToolOutcome::json(Json value) {
  return ToolOutcome{ToolContent{ToolContent::Json{std::move(value)}}, nullptr, false};
}

ToolOutcome ToolOutcome::error(std::string text) {
  return ToolOutcome{ToolContent{ToolContent::Text{std::move(text)}}, nullptr, true};
}

ToolOutcome ToolOutcome::with_images(std::vector<ToolImage> images) && {
  std::string text;
  // The text is moved out before content.value is assigned below, because that assignment replaces
  // the alternative these pointers refer to.
  if (auto* t = std::get_if<ToolContent::Text>(&content.value)) {
    text = std::move(t->text);
  } else if (auto* j = std::get_if<ToolContent::Json>(&content.value)) {
    // A value that cannot be written (invalid UTF-8 in a string) leaves no text.
    text = core::dump_compact(j->value).value_or(std::string());
  } else {
    text = std::move(std::get<ToolContent::TextWithImages>(content.value).text);
  }
  content.value = ToolContent::TextWithImages{std::move(text), std::move(images)};
  return std::move(*this);
}

ToolOutcome ToolOutcome::with_details(Json value) && {
  details = std::move(value);
  return std::move(*this);
}

ExecutedTool ExecutedTool::error(std::string_view message) {
  ExecutedTool out;
  out.content.push_back(engine::TextPart{std::string(message)});
  out.is_error = true;
  return out;
}

}  // namespace veltrani::tools
