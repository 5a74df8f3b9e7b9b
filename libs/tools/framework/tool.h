// What a model-callable tool is: the Tool interface, the per-call
// ToolContext, the ToolOutcome a call yields and ExecutedTool, the result
// parts the registry hands back to its caller.
//
// Tools are shared between tasks and threads (std::shared_ptr<Tool>); an
// implementation must be safe to call from several threads at once. A call
// may be abandoned at any await (time-out, or the turn's cancellation after
// its grace): leave nothing half-done that matters when that happens, and
// capture by value whatever blocking work you hand to the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "engine/message.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::tools {

using core::Json;

// How callers treat a tool.
enum class ExecutionClass : std::uint8_t {
  // Run through the registry; the result goes back to the model.
  Direct = 0,
  // Learner-facing: the turn ends after the reply's calls so the learner can answer.
  Interactive = 1,
  // Handed to the job dispatcher instead of the registry.
  Job = 2,
};

struct ToolImage {
  std::string media_type;  // e.g. "image/png"
  std::string data;        // standard base64 with padding
  bool operator==(const ToolImage&) const = default;
};

struct ToolContent {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Json {
    core::Json value;
    bool operator==(const Json&) const = default;
  };
  struct TextWithImages {
    std::string text;
    std::vector<ToolImage> images;
    bool operator==(const TextWithImages&) const = default;
  };
  std::variant<Text, Json, TextWithImages> value;
  bool operator==(const ToolContent&) const = default;
};

// What a tool's execute yields. `details` is stored with the result for the
// user interface; the model sees only the content and the error flag.
struct ToolOutcome {
  ToolContent content;
  Json details = nullptr;
  bool is_error = false;

  static ToolOutcome text(std::string text);
  static ToolOutcome json(Json value);
  // A failure the model can read and correct.
  static ToolOutcome error(std::string text);

  // The content becomes text plus `images`: the text of Text, the compact
  // JSON of Json (a JSON string keeps its quotation marks), or the text of
  // an earlier TextWithImages whose images are replaced, not appended to.
  ToolOutcome with_images(std::vector<ToolImage> images) &&;
  ToolOutcome with_details(Json details) &&;

  bool operator==(const ToolOutcome&) const = default;
};

// The per-call context the registry builds. `cancel` is the caller's token
// (the turn's or job's); a time-out of the call does not cancel it.
struct ToolContext {
  rt::CancellationToken cancel;
};

class Tool {
 public:
  virtual ~Tool() = default;

  // The name the model calls; stable for the tool's life.
  virtual std::string_view name() const = 0;
  virtual std::string description() const = 0;
  // A JSON Schema object for the arguments, built anew on every call.
  virtual Json input_schema() const = 0;
  virtual ExecutionClass execution_class() const { return ExecutionClass::Direct; }
  // The call must not overlap others (declared; every caller runs calls one by one).
  virtual bool sequential() const { return false; }
  virtual std::chrono::milliseconds timeout() const { return std::chrono::seconds(30); }

  // Runs one call with arguments already repaired and validated. The
  // context is passed by value so that an abandoned call never refers to
  // its caller's frame.
  virtual rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) = 0;
};

// One call's result as the caller stores it and shows it to the model.
struct ExecutedTool {
  std::vector<engine::ToolResultPart> content;
  Json details = nullptr;
  bool is_error = false;

  // One text part holding `message`, null details, the error flag set.
  static ExecutedTool error(std::string_view message);

  bool operator==(const ExecutedTool&) const = default;
};

}  // namespace veltrani::tools
